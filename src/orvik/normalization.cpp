#include "orvik/normalization.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvik/rows.hpp"

namespace orvik {

namespace {

bool is_finite(double x) { return std::fabs(x) <= kMaxFinite; }

// L2 norm of one row of k values. The plain sum of squares is taken first; a
// result of 0 or not finite is recomputed by Armadillo's vector norm, which
// rescales by the largest magnitude so that rows near 1e200 still get a finite
// norm.
double row_norm(const double* row, arma::uword k) {
  double sum = 0.0;
  for (arma::uword c = 0; c < k; ++c) sum += row[c] * row[c];
  const double norm = std::sqrt(sum);
  if (norm > 0 && is_finite(norm)) return norm;
  // A one-row view, so that the fallback takes the same path as a row of a matrix.
  const Matrix one_row(const_cast<double*>(row), 1, k, false, true);
  return arma::norm(one_row.row(0), 2);
}

}  // namespace

void normalize_networks_rows(const Matrix& rows, Matrix& out) {
  const arma::uword k = rows.n_rows;
  if (k == 0) return;
  for (arma::uword i = 0; i < rows.n_cols; ++i) {
    const double* row = rows.colptr(i);
    double* result = out.colptr(i);
    const double norm = row_norm(row, k);
    // rows whose norm is 0 or not finite stay zero
    if (is_finite(norm) && norm > 0) {
      for (arma::uword c = 0; c < k; ++c) result[c] = row[c] / norm;
    } else {
      std::fill(result, result + k, 0.0);
    }
  }
}

void scale_networks_rows(const Matrix& rows, Matrix& out) {
  const arma::uword k = rows.n_rows;
  if (rows.is_empty()) return;
  double largest = 0.0;
  for (arma::uword i = 0; i < rows.n_cols; ++i) {
    const double e = row_norm(rows.colptr(i), k);
    if (is_finite(e)) largest = std::max(e, largest);
  }
  const double* values = rows.memptr();
  double* result = out.memptr();
  if (largest > 0) {
    for (arma::uword e = 0; e < rows.n_elem; ++e) result[e] = values[e] / largest;
  } else {
    std::memcpy(result, values, rows.n_elem * sizeof(double));
  }
}

Matrix normalize_networks(const Matrix& m) { return through_rows(m, m.n_cols, normalize_networks_rows); }

Matrix scale_networks(const Matrix& m) { return through_rows(m, m.n_cols, scale_networks_rows); }

}  // namespace orvik
