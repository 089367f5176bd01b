#include "bindings/convert.hpp"
#include "bindings/records.hpp"
#include "bindings/submodules.hpp"

namespace orvik::py {

void register_accumulation(nb::module_& m) {
  register_unit_networks(m);
  register_tensor_networks(m);
  (void)m;
}

}  // namespace orvik::py
