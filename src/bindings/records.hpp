// Result records returned to Python: plain structs holding the NumPy arrays a
// binding created, exposed as read-only classes without constructors.
#pragma once

#include <nanobind/nanobind.h>

#include "orvik/types.hpp"

namespace orvik::py {

namespace nb = nanobind;

struct PyNodePositions {
  nb::object nodes, centroids, weights, points;
};

struct PyGroupStats {
  std::int32_t n1 = 0, n2 = 0;
  nb::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

struct PyUnitNetworks {
  nb::object networks, row_networks;
};

struct PyTensorNetworks {
  nb::object connection_counts, row_connection_counts;
};

struct PyRotationResult {
  nb::object rotation, eigenvalues;
  LabelList column_names;
};

// Each registers its class (properties in field order, then __repr__) in m.
void register_node_positions(nb::module_& m);
void register_group_stats(nb::module_& m);
void register_unit_networks(nb::module_& m);
void register_tensor_networks(nb::module_& m);
void register_rotation_result(nb::module_& m);

}  // namespace orvik::py
