// Parametric polynomial trajectories through 2-D point sequences: polynomial
// bases (R's poly() conventions), least-squares fitting with degree selection,
// evaluation and derivatives, distances between curves, turn lags between
// time-stamped point sequences and the correlation of pairwise distances.
//
// Curves are pairs of monomial coefficient vectors in ascending powers of t:
// p(t) = sum_k c[k] t^k; an empty vector is the zero polynomial.
#pragma once

#include <string>

#include "orvik/types.hpp"

namespace orvik {

// ---------------------------------------------------------------- bases

struct OrthogonalPolyBasis {
  Matrix basis;  // n x d: column k-1 is the orthonormal polynomial of degree k at t
  Vector alpha;  // d recurrence centres
  Vector norm2;  // d + 2 squared norms: (1, n, ...)
};

// R's poly(t, d) in fitting form. d <= 0 gives an n x 0 basis and empty
// alpha/norm2. Throws std::logic_error "unique(): detected NaN" for a NaN in t,
// std::invalid_argument when d is not below the number of distinct times or
// the centred powers are numerically dependent.
OrthogonalPolyBasis orthogonal_poly_basis(const Vector& t, std::int32_t degree);

// R's poly() prediction form: the m x d basis at times t from the recurrence
// coefficients of a fit (alpha: >= d entries, norm2: >= d + 2 entries; throws
// std::invalid_argument otherwise). d <= 0 gives m x 0.
Matrix orthogonal_poly_predict(const Vector& t, std::int32_t degree, const Vector& alpha, const Vector& norm2);

// (d + 1) x (d + 1) upper-triangular map T whose column k holds the monomial
// coefficients of design column k (column 0 is the constant 1), so that
// design = vandermonde(t) * T. Same coefficient requirements as above.
Matrix orthogonal_poly_monomial_map(std::int32_t degree, const Vector& alpha, const Vector& norm2);

struct PolyDesign {
  Matrix design;         // n x (d + 1): ones, then the basis columns
  Vector alpha;          // empty for the raw basis
  Vector norm2;          // empty for the raw basis
  Matrix monomial_map;   // (d + 1) x (d + 1); identity for the raw basis
};

// Least-squares design matrix of degree d >= 1 on the "orthogonal" or "raw"
// basis (exact names). Throws std::invalid_argument
// "basis must be 'orthogonal' or 'raw'." for any other name, and whatever
// orthogonal_poly_basis throws.
PolyDesign poly_design_matrix(const Vector& t, std::int32_t degree, const std::string& basis);

// ---------------------------------------------------------------- fitting

struct PolyFit {
  std::int32_t degree = 1;
  Vector coeffs_x;
  Vector coeffs_y;
  std::string basis = "orthogonal";
  Vector basis_alpha;
  Vector basis_norm2;
  double cv_error = 0.0;
  double aic = 0.0;
  Vector t;
  Matrix fitted_points;  // n x 2: fitted x, fitted y
};

// Fits x = points.col(0) and y = points.col(1) by polynomials of one shared
// degree in t. t is used when it has one entry per row, otherwise the grid
// 0 .. 1 is. fixed_degree > 0 fits that degree (if at most n - 1); otherwise
// degrees 1 .. min(max_degree, max(1, n - 2)) are scored by leave-one-out
// error (leverage shortcut) or, with criterion "aic", by AIC, ties keeping the
// lower degree. No candidate returns the default PolyFit.
// Throws std::invalid_argument for fewer than 2 rows or columns, plus the
// errors of poly_design_matrix, and std::runtime_error "pinv(): svd failed".
PolyFit fit_poly_loocv2d(const Matrix& points, const Vector& t, std::int32_t max_degree,
                         std::int32_t fixed_degree, const std::string& criterion, const std::string& basis);

// ---------------------------------------------------------------- curves

// p(t), p'(t), p''(t), summed in ascending powers with powers built by
// repeated multiplication.
double poly_value(const Vector& coeffs, double t);
double poly_first_derivative(const Vector& coeffs, double t);
double poly_second_derivative(const Vector& coeffs, double t);

// m x 2: (x(t_i), y(t_i)).
Matrix eval_curve(const Vector& coeffs_x, const Vector& coeffs_y, const Vector& t_eval);

struct CurveDerivatives {
  Vector t, vx, vy, speed, ax, ay, heading_rate, curvature;
};

// Velocity, speed, acceleration, heading rate vx*ay - vy*ax and curvature
// (heading rate / speed^3, 0 where speed^3 <= 1e-12) at each t_eval.
CurveDerivatives eval_derivatives(const Vector& coeffs_x, const Vector& coeffs_y, const Vector& t_eval);

struct GaussLegendreRule {
  Vector nodes;    // 32 ascending nodes in (-1, 1)
  Vector weights;  // 32 positive weights summing to 2
};

// The 32-node Gauss-Legendre rule (Golub-Welsch), built once per process on
// first use (thread-safe) and read-only afterwards.
const GaussLegendreRule& gauss_legendre_32();

// Integral of |A(t) - B(t)| over [t_start, t_end]; 0 when t_start >= t_end.
double integrated_distance(const Vector& coeffs_ax, const Vector& coeffs_ay, const Vector& coeffs_bx,
                           const Vector& coeffs_by, double t_start = 0.0, double t_end = 1.0);

// Mean over t in [lag, 1] of |F(t) - L(t - lag)| for follower F and leader L;
// 0 for lag < 0, lag >= 0.999 or NaN lag.
double lagged_distance(const Vector& coeffs_fol_x, const Vector& coeffs_fol_y, const Vector& coeffs_ldr_x,
                       const Vector& coeffs_ldr_y, double lag = 0.0);

// ---------------------------------------------------------------- turn lags

struct TurnLagMatch {
  std::int32_t valid_count = 0;
  double mean_distance = 0.0;
};

// Mean distance between each A turn j and the latest B turn at or before
// times_a[j] - delta. times_b should be ascending; when it is not, the match is
// the B turn just before the first time above the target (or the first NaN),
// as a scan from B's first turn finds it. Rows without a match are left out;
// no match gives (0, 0.0). O(n_b + n_a log n_b).
// Uses columns 0 and 1 of the position matrices. Throws std::invalid_argument
// when a time vector has fewer entries than its position matrix has rows,
// std::out_of_range when a position matrix has fewer than 2 columns and a
// match is found.
TurnLagMatch turn_lag_mean_distance(const Matrix& pts_a, const Matrix& pts_b, const Vector& times_a,
                                    const Vector& times_b, std::int32_t delta);

struct TurnLagSweep {
  std::int32_t best_lag = 0;
  double min_mean_distance = 0.0;
  Vector lags;            // -L .. L, L = max(max_lag, 1)
  Vector mean_distances;  // per lag
  Vector valid_counts;    // per lag
};

// turn_lag_mean_distance at every lag -L .. L; the best lag is the one with
// the smallest mean distance among lags with a match (ties keep the more
// negative lag); none gives best lag 0 and distance 0. Throws as
// turn_lag_mean_distance.
TurnLagSweep sweep_signed_turn_lags(const Matrix& pts_a, const Matrix& pts_b, const Vector& times_a,
                                    const Vector& times_b, std::int32_t max_lag = 15);

// Pearson correlation between the pairwise row distances within X and those
// within Y (column counts may differ). 0 when the row counts differ, there are
// fewer than 3 rows, or either distance set is (numerically) constant.
// Runs of rows are done on up to `threads` threads (0: as many as the work is
// worth); the result does not depend on the number.
double dist_dist_correlation(const Matrix& X, const Matrix& Y, unsigned threads = 0);

}  // namespace orvik
