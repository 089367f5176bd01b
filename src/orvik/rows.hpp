// Row-major kernels. A C-ordered n x p block (a NumPy array) is, to Armadillo,
// the column-major p x n matrix whose column i is row i, so a kernel that
// streams over rows takes such a "rows" matrix and fills a preallocated one:
// each row is then one contiguous column, read and written in memory order,
// and the Python bindings pass views over NumPy buffers without copying.
#pragma once

#include "orvik/types.hpp"

namespace orvik {

// Runs a row-major kernel for the Matrix API: kernel(rows, out) with rows the
// transpose of m and out a result of width out_cols (as rows x out_cols),
// handed back column-major.
template <typename Kernel>
Matrix through_rows(const Matrix& m, arma::uword out_cols, Kernel&& kernel) {
  const Matrix rows = m.t();
  Matrix out(out_cols, m.n_rows);
  kernel(rows, out);
  return out.t();
}

}  // namespace orvik
