#include "orvik/normalization.hpp"

#include <algorithm>
#include <cmath>

namespace orvik {

namespace {

bool is_finite(double x) { return std::fabs(x) <= kMaxFinite; }

// L2 norm of every row. The sums of squares are accumulated column by column
// (contiguous in memory); a row whose plain result is 0 or not finite is
// recomputed by Armadillo's vector norm, which rescales by the largest
// magnitude so that rows near 1e200 still get a finite norm.
Vector row_norms(const Matrix& m) {
  Vector norms(m.n_rows, arma::fill::zeros);
  if (m.n_cols == 0) return norms;
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    const double* column = m.colptr(j);
    for (arma::uword i = 0; i < m.n_rows; ++i) norms[i] += column[i] * column[i];
  }
  for (arma::uword i = 0; i < m.n_rows; ++i) {
    norms[i] = std::sqrt(norms[i]);
    if (!(norms[i] > 0) || !is_finite(norms[i])) norms[i] = arma::norm(m.row(i), 2);
  }
  return norms;
}

}  // namespace

Matrix normalize_networks(const Matrix& m) {
  Matrix out(m.n_rows, m.n_cols, arma::fill::zeros);
  if (m.is_empty()) return out;
  const Vector norms = row_norms(m);
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    const double* column = m.colptr(j);
    double* result = out.colptr(j);
    for (arma::uword i = 0; i < m.n_rows; ++i) {
      // rows whose norm is 0 or not finite stay zero
      if (is_finite(norms[i]) && norms[i] > 0) result[i] = column[i] / norms[i];
    }
  }
  return out;
}

Matrix scale_networks(const Matrix& m) {
  double largest = 0.0;
  if (!m.is_empty()) {
    for (const double e : row_norms(m)) {
      if (is_finite(e)) largest = std::max(e, largest);
    }
  }
  if (largest > 0) return m / largest;
  return m;
}

}  // namespace orvik
