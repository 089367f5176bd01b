#include "orvik/normalization.hpp"

#include <algorithm>
#include <cmath>

namespace orvik {

namespace {

bool is_finite(double x) { return std::fabs(x) <= kMaxFinite; }

// Armadillo's vector norm rescales by the largest magnitude when the plain sum
// of squares overflows, so rows near 1e200 still get a finite norm.
double row_norm(const Matrix& m, arma::uword i) {
  return m.n_cols == 0 ? 0.0 : arma::norm(m.row(i), 2);
}

}  // namespace

Matrix normalize_networks(const Matrix& m) {
  Matrix out(m.n_rows, m.n_cols, arma::fill::zeros);
  if (m.n_cols == 0) return out;
  for (arma::uword i = 0; i < m.n_rows; ++i) {
    const double d = row_norm(m, i);
    if (is_finite(d) && d > 0) out.row(i) = m.row(i) / d;
  }
  return out;
}

Matrix scale_networks(const Matrix& m) {
  double largest = 0.0;
  for (arma::uword i = 0; i < m.n_rows; ++i) {
    const double e = row_norm(m, i);
    if (is_finite(e)) largest = std::max(e, largest);
  }
  if (largest > 0) return m / largest;
  return m;
}

}  // namespace orvik
