#include "bindings/convert.hpp"
#include "bindings/records.hpp"
#include "bindings/submodules.hpp"

namespace orvik::py {

void register_modeling(nb::module_& m) {
  register_node_positions(m);
  register_group_stats(m);
  (void)m;
}

}  // namespace orvik::py
