#include <string>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/submodules.hpp"
#include "orvik/ccd.hpp"

namespace orvik::py {

void register_ccd(nb::module_& m) {
  m.def(
      "ccd_window",
      [](const nb::list& conversations, std::int32_t max_window, std::int32_t min_overlap) {
        // Each element converts like a matrix argument (other dtypes, orders and
        // strides allowed); one that cannot fails the call with TypeError.
        std::vector<Matrix> matrices;
        matrices.reserve(nb::len(conversations));
        // Length re-read each step: converting an element may run Python code.
        for (std::size_t i = 0; i < nb::len(conversations); ++i) {
          MArg conversation;
          if (!nb::try_cast(conversations[i], conversation, true)) {
            throw nb::type_error(("ccd_window: conversations[" + std::to_string(i) +
                                  "] cannot be converted to a two-dimensional float64 array")
                                     .c_str());
          }
          matrices.push_back(to_matrix(conversation));
        }
        const CcdWindow w = orvik::ccd_window(matrices, max_window, min_overlap);
        nb::dict out;
        out["window_size"] = w.window_size;
        out["peak_lag"] = w.peak_lag;
        out["lag"] = to_object(w.lag);
        out["frob"] = to_object(w.frob);
        out["frob_sq_unbiased"] = to_object(w.frob_sq_unbiased);
        out["frob_unbiased_signed"] = to_object(w.frob_unbiased_signed);
        out["total_weight"] = to_object(w.total_weight);
        return out;
      },
      nb::arg("conversations"), nb::arg("max_window") = 20, nb::arg("min_overlap") = 10);
}

}  // namespace orvik::py
