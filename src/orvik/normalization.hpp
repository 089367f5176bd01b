// Row-wise L2 normalization and scaling of connection-vector matrices.
#pragma once

#include "orvik/types.hpp"

namespace orvik {

// Each row divided by its own L2 norm; rows whose norm is 0 or not finite come
// back as zeros. Same shape as m.
Matrix normalize_networks(const Matrix& m);

// All entries divided by the largest finite row L2 norm; unchanged when that
// norm is 0 (or no row has a finite norm). Same shape as m.
Matrix scale_networks(const Matrix& m);

// The same on row-major blocks (rows.hpp): out has the shape of rows and is
// overwritten.
void normalize_networks_rows(const Matrix& rows, Matrix& out);
void scale_networks_rows(const Matrix& rows, Matrix& out);

}  // namespace orvik
