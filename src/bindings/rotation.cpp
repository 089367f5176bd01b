#include "bindings/convert.hpp"
#include "bindings/records.hpp"
#include "bindings/submodules.hpp"

namespace orvik::py {

void register_rotation(nb::module_& m) {
  register_rotation_result(m);
  (void)m;
}

}  // namespace orvik::py
