// One registration function per submodule; each lives in its own file.
#pragma once

#include <nanobind/nanobind.h>

namespace orvik::py {

void register_adjacency(nanobind::module_& m);
void register_normalization(nanobind::module_& m);
void register_modeling(nanobind::module_& m);
void register_accumulation(nanobind::module_& m);
void register_rotation(nanobind::module_& m);
void register_door(nanobind::module_& m);
void register_trajectory(nanobind::module_& m);
void register_ccd(nanobind::module_& m);
void register_engine(nanobind::module_& m);

}  // namespace orvik::py
