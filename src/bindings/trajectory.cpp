#include "bindings/convert.hpp"
#include "bindings/records.hpp"
#include "bindings/submodules.hpp"

namespace orvik::py {

void register_trajectory(nb::module_& m) {

  (void)m;
}

}  // namespace orvik::py
