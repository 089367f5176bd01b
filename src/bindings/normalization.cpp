#include "bindings/convert.hpp"
#include "bindings/submodules.hpp"
#include "orvik/normalization.hpp"

namespace orvik::py {

void register_normalization(nb::module_& m) {
  m.def(
      "normalize_networks", [](const MArg& m) { return to_numpy(orvik::normalize_networks(to_matrix(m))); },
      nb::arg("m"),
      "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left unchanged.");

  m.def(
      "scale_networks", [](const MArg& m) { return to_numpy(orvik::scale_networks(to_matrix(m))); },
      nb::arg("m"),
      "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.");
}

}  // namespace orvik::py
