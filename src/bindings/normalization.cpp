/*
 * Binds two row-wise rescalings of a matrix, each passing the input, its column count and the
 * matching library routine to rows_call.
 */
#include "bindings/convert.hpp"
#include "bindings/submodules.hpp"
#include "orvik/normalization.hpp"

namespace orvik::py {

void register_normalization(nb::module_& m) {
  // The lambda's parameter m shadows the module m, so m.shape(1) here is the input's column count.
  m.def(
      "normalize_networks", [](const MArg& m) { return rows_call(m, m.shape(1), orvik::normalize_networks_rows); },
      nb::arg("m"),
      "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left unchanged.");

  m.def(
      "scale_networks", [](const MArg& m) { return rows_call(m, m.shape(1), orvik::scale_networks_rows); },
      nb::arg("m"),
      "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.");
}

}  // namespace orvik::py
