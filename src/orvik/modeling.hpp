// ENA modeling: centering, goodness of fit, node positions, group intervals
// and two-group comparison.
#pragma once

#include "orvik/types.hpp"

namespace orvik {

// values minus its column means (each column centred to zero). A matrix with
// no rows fails with Armadillo's each_row() size error.
Matrix center_points(const Matrix& values);

}  // namespace orvik
