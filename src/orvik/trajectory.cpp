/*
 * Fits polynomial trajectories in the plane over time and measures distances between point sets
 * and curves. Orthogonal bases come from Gram-Schmidt on the centred times, stored as three-term
 * recurrence coefficients (alpha, norm2). fit_poly_loocv2d sweeps degrees, solves least squares
 * for x and y with one shared Gram inverse, scores each degree by leverage-based leave-one-out
 * error or AIC, and turns the winner's coefficients into power series for poly_value and the
 * derivative routines. A 32-node Gauss-Legendre rule, built once, integrates distances between
 * curves. Turn-lag matching pairs each A point with the B turn reached by scanning up to its
 * shifted time, and dist_dist_correlation correlates pairwise distances, merging per-row moments
 * from parallel parts.
 */
#include "orvik/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/parallel.hpp"

namespace orvik {

namespace {

const char* const kDegreeMessage = "orthogonal polynomial degree must be less than number of unique time points.";
const char* const kBasisMessage = "basis must be 'orthogonal' or 'raw'.";

// Prediction reads alpha[0 .. d-1] and norm2[0 .. d+1]; degree 3 needs 3 alpha and 5 norm2
// entries.
void require_recurrence_coefficients(const char* routine, std::int32_t degree, const Vector& alpha,
                                     const Vector& norm2) {
  const arma::uword d = static_cast<arma::uword>(degree);
  if (alpha.n_elem < d || norm2.n_elem < d + 2) {
    throw std::invalid_argument(std::string(routine) + ": degree " + std::to_string(degree) +
                                " needs at least " + std::to_string(d) + " alpha and " + std::to_string(d + 2) +
                                " norm2 entries, got " + std::to_string(alpha.n_elem) + " and " +
                                std::to_string(norm2.n_elem));
  }
}

// Equally spaced times from 0 to 1, ending on 1 exactly.
Vector unit_grid(arma::uword n) {
  Vector grid(n);
  // Called with n of at least 2, as fit_poly_loocv2d requires two points; n = 4 gives 0, 1/3, 2/3,
  // 1.
  const double step = 1.0 / static_cast<double>(n - 1);
  for (arma::uword i = 0; i + 1 < n; ++i) grid[i] = static_cast<double>(i) * step;
  grid[n - 1] = 1.0;
  return grid;
}

void require_one_time_per_row(const char* routine, const Vector& times, const char* times_name,
                              const Matrix& pts, const char* pts_name) {
  // Times beyond the row count are allowed and ignored.
  if (times.n_elem < pts.n_rows) {
    throw std::invalid_argument(std::string(routine) + ": " + times_name + " has " +
                                std::to_string(times.n_elem) + " entries but " + pts_name + " has " +
                                std::to_string(pts.n_rows) + " rows; one time per row is needed");
  }
}

// Reading B's turns in order, the matching scan passes them while
// target >= times_b[k]: it stops at the first time above the target, or at the
// first NaN. Before the first NaN, "some time up to k lies above the target"
// is "the running maximum at k lies above it", and the running maximum never
// decreases, so a binary search on it stops where the scan stops, whatever the
// order of B's times. Holds the running maximum up to the first NaN.
std::vector<double> running_max_before_nan(const Vector& times_b, arma::uword n_b) {
  std::vector<double> running_max;
  running_max.reserve(n_b);
  double highest = -std::numeric_limits<double>::infinity();
  // Stops at the first NaN, so turns from there on are never matched.
  for (arma::uword k = 0; k < n_b && !std::isnan(times_b[k]); ++k) {
    highest = std::max(highest, times_b[k]);
    running_max.push_back(highest);
  }
  return running_max;
}

// Number of B turns the scan passes for this target; the match is the last.
arma::uword turns_passed(const std::vector<double>& running_max, double target) {
  if (std::isnan(target)) return 0;  // no comparison with NaN holds
  // upper_bound counts entries not above target; B times {1, 3, 2, 5} give running max {1, 3, 3,
  // 5}, and target 3 passes 3 turns, so turn 2 matches, as the scan would.
  return static_cast<arma::uword>(std::upper_bound(running_max.begin(), running_max.end(), target) -
                                  running_max.begin());
}

// The matching itself; the callers have checked the time vector lengths.
TurnLagMatch match_turns(const Matrix& pts_a, const Matrix& pts_b, const Vector& times_a,
                         const std::vector<double>& running_max, double delta) {
  TurnLagMatch match;
  const arma::uword n_a = pts_a.n_rows, n_b = pts_b.n_rows;
  if (n_a == 0 || n_b == 0) return match;
  std::int32_t count = 0;
  double distance_sum = 0.0;
  for (arma::uword j = 0; j < n_a; ++j) {
    // A's time shifted back by delta: a positive delta pairs each A point with an earlier B turn.
    const arma::uword k = turns_passed(running_max, times_a[j] - delta);
    // No B turn was passed, so this A point is neither matched nor counted.
    if (k == 0) continue;
    const arma::uword i = k - 1;
    // Only the first two columns enter the distance.
    const double dx = pts_a(j, 0) - pts_b(i, 0);
    const double dy = pts_a(j, 1) - pts_b(i, 1);
    ++count;
    distance_sum += std::sqrt(dx * dx + dy * dy);
  }
  // With no matches the result keeps TurnLagMatch's defaults.
  if (count > 0) {
    match.valid_count = count;
    match.mean_distance = distance_sum / count;
  }
  return match;
}

}  // namespace

// ---------------------------------------------------------------- bases

OrthogonalPolyBasis orthogonal_poly_basis(const Vector& t, std::int32_t degree) {
  const arma::uword n = t.n_elem;
  OrthogonalPolyBasis result;
  // A non-positive degree gives an n × 0 basis with empty alpha and norm2.
  if (degree <= 0) {
    result.basis.zeros(n, 0);
    return result;
  }
  const Vector distinct_times = arma::unique(t);  // throws on NaN
  const arma::uword d = static_cast<arma::uword>(degree);
  // Three distinct times allow degree at most 2.
  if (d >= distinct_times.n_elem) throw std::invalid_argument(kDegreeMessage);

  const double t_mean = arma::mean(t);
  const Vector centred = t - t_mean;

  // Modified Gram-Schmidt on the centred powers 1, x, x^2, ...; residual_norm
  // is the diagonal of R.
  Matrix orthonormal(n, d + 1);
  Vector residual_norm(d + 1);
  Vector power(n, arma::fill::ones);
  for (arma::uword k = 0; k <= d; ++k) {
    // x^k of the centred times, built by one elementwise multiplication per degree.
    if (k > 0) power %= centred;
    Vector residual = power;
    // Modified form: each projection uses the residual already reduced by the earlier columns, not
    // the original power.
    for (arma::uword j = 0; j < k; ++j) {
      const double projection = arma::dot(orthonormal.col(j), residual);
      residual -= projection * orthonormal.col(j);
    }
    const double rho = arma::norm(residual, 2);
    // A near-zero residual means x^k is numerically in the span of the lower powers, reported like
    // too high a degree.
    if (rho <= 1e-12) throw std::invalid_argument(kDegreeMessage);
    residual_norm[k] = rho;
    orthonormal.col(k) = residual / rho;
  }

  // Column k of Z: the part of x^k orthogonal to all lower powers.
  const Matrix residual_powers = orthonormal.each_row() % residual_norm.t();
  result.alpha.set_size(d);
  result.norm2.set_size(d + 2);
  // norm2[0] is fixed at 1; norm2[k + 1] holds the squared norm of Z's column k.
  result.norm2[0] = 1.0;
  for (arma::uword k = 0; k <= d; ++k) {
    const Vector squared = arma::square(residual_powers.col(k));
    const double squared_norm = arma::accu(squared);
    result.norm2[k + 1] = squared_norm;
    // alpha[k] is the mean of the times weighted by Z_k², formed on centred times and shifted back
    // by t_mean.
    if (k < d) result.alpha[k] = arma::accu(centred % squared) / squared_norm + t_mean;
  }
  // The basis is evaluated through the recurrence, so it is exactly what orthogonal_poly_predict
  // gives for the same times.
  result.basis = orthogonal_poly_predict(t, degree, result.alpha, result.norm2);
  return result;
}

Matrix orthogonal_poly_predict(const Vector& t, std::int32_t degree, const Vector& alpha, const Vector& norm2) {
  const arma::uword m = t.n_elem;
  if (degree <= 0) return Matrix(m, 0);
  require_recurrence_coefficients("orthogonal_poly_predict", degree, alpha, norm2);
  const arma::uword d = static_cast<arma::uword>(degree);

  Vector scale(d + 1);
  // scale[k] = ||Z_k|| makes each recurrence polynomial unit length over the fitting times.
  for (arma::uword k = 0; k <= d; ++k) scale[k] = std::sqrt(norm2[k + 1]);

  Matrix basis(m, d);
  for (arma::uword i = 0; i < m; ++i) {
    double before_previous = 1.0;
    // P_0 = 1, P_1 = t - alpha[0], P_k = (t - alpha[k-1])·P_{k-1} - (norm2[k]/norm2[k-1])·P_{k-2};
    // column k - 1 holds P_k / scale[k], and P_0 itself is left out.
    double previous = t[i] - alpha[0];
    basis(i, 0) = previous / scale[1];
    for (arma::uword k = 2; k <= d; ++k) {
      const double current =
          (t[i] - alpha[k - 1]) * previous - (norm2[k] / norm2[k - 1]) * before_previous;
      basis(i, k - 1) = current / scale[k];
      before_previous = previous;
      previous = current;
    }
  }
  return basis;
}

Matrix orthogonal_poly_monomial_map(std::int32_t degree, const Vector& alpha, const Vector& norm2) {
  const arma::uword d = degree > 0 ? static_cast<arma::uword>(degree) : 0;
  // Column k holds basis polynomial k as power-series coefficients, constant first, so a row of
  // design coefficients times this map gives monomial coefficients; column 0 is the intercept.
  Matrix monomial_map(d + 1, d + 1, arma::fill::zeros);
  monomial_map(0, 0) = 1.0;
  if (d == 0) return monomial_map;
  require_recurrence_coefficients("orthogonal_poly_monomial_map", degree, alpha, norm2);

  // The prediction recurrence carried out on coefficient vectors.
  Vector previous = {1.0};
  Vector current = {-alpha[0], 1.0};
  // Column 1 is (t - alpha[0]) / ||Z_1||: coefficients -alpha[0] and 1.
  monomial_map.submat(0, 1, 1, 1) = current / std::sqrt(norm2[2]);
  for (arma::uword k = 2; k <= d; ++k) {
    Vector shifted(current.n_elem + 1, arma::fill::zeros);  // (t - alpha[k-1]) * current
    for (arma::uword i = 0; i < current.n_elem; ++i) {
      shifted[i] += -alpha[k - 1] * current[i];
      shifted[i + 1] += current[i];
    }
    Vector next = shifted;
    const double ratio = norm2[k] / norm2[k - 1];
    // Only the lower entries subtract the P_{k-2} term; the top coefficient of shifted carries
    // over unchanged.
    for (arma::uword i = 0; i < previous.n_elem; ++i) next[i] = shifted[i] - ratio * previous[i];
    // Rows 0..k of column k, the same P_k / scale[k] that prediction forms.
    monomial_map.submat(0, k, k, k) = next / std::sqrt(norm2[k + 1]);
    previous = std::move(current);
    current = std::move(next);
  }
  return monomial_map;
}

PolyDesign poly_design_matrix(const Vector& t, std::int32_t degree, const std::string& basis) {
  if (degree < 1) {
    throw std::invalid_argument("poly_design_matrix: degree must be at least 1, got " + std::to_string(degree));
  }
  const arma::uword n = t.n_elem, d = static_cast<arma::uword>(degree);
  PolyDesign design;
  design.design.set_size(n, d + 1);
  // Column 0 is the intercept in both bases.
  design.design.col(0).ones();
  if (basis == "orthogonal") {
    OrthogonalPolyBasis orthogonal = orthogonal_poly_basis(t, degree);
    design.design.cols(1, d) = orthogonal.basis;
    // alpha and norm2 are kept so the same basis can be evaluated at new times.
    design.monomial_map = orthogonal_poly_monomial_map(degree, orthogonal.alpha, orthogonal.norm2);
    design.alpha = std::move(orthogonal.alpha);
    design.norm2 = std::move(orthogonal.norm2);
  } else if (basis == "raw") {
    for (arma::uword i = 0; i < n; ++i) {
      double power = 1.0;
      for (arma::uword k = 0; k <= d; ++k) {
        design.design(i, k) = power;
        power *= t[i];
      }
    }
    // Raw powers are already monomials, so the map is the identity and alpha and norm2 stay empty.
    design.monomial_map.eye(d + 1, d + 1);
  } else {
    throw std::invalid_argument(kBasisMessage);
  }
  return design;
}

// ---------------------------------------------------------------- fitting

PolyFit fit_poly_loocv2d(const Matrix& points, const Vector& t, std::int32_t max_degree,
                         std::int32_t fixed_degree, const std::string& criterion, const std::string& basis) {
  if (points.n_rows < 2 || points.n_cols < 2) {
    throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");
  }
  const arma::uword n = points.n_rows;
  // Times whose count differs from the row count are replaced by an even grid on [0, 1].
  const Vector time = t.n_elem == n ? t : unit_grid(n);
  const Vector x = points.col(0), y = points.col(1);
  const std::int64_t n_points = static_cast<std::int64_t>(n);

  std::int64_t lowest, highest;
  // A fixed degree is tried alone, capped at n - 1; otherwise degrees 1 .. min(max_degree, max(1,
  // n - 2)), so n = 5 with max_degree 6 tries 1 to 3. When highest < lowest no degree is tried and
  // the default PolyFit is returned.
  if (fixed_degree > 0) {
    lowest = fixed_degree;
    highest = std::min<std::int64_t>(fixed_degree, n_points - 1);
  } else {
    lowest = 1;
    highest = std::min<std::int64_t>(max_degree, std::max<std::int64_t>(1, n_points - 2));
  }
  // Any criterion other than "aic" scores by leave-one-out error.
  const bool by_aic = criterion == "aic";

  PolyFit fit;
  double best_score = std::numeric_limits<double>::infinity();
  for (std::int64_t candidate = lowest; candidate <= highest; ++candidate) {
    const std::int32_t degree = static_cast<std::int32_t>(candidate);
    const PolyDesign design = poly_design_matrix(time, degree, basis);
    const Matrix& X = design.design;

    const Matrix gram = X.t() * X;
    Matrix gram_inverse;
    // One Gram inverse serves both coordinates; the pseudo-inverse is used when the explicit
    // inverse fails.
    if (!arma::inv(gram_inverse, gram)) {
      if (!arma::pinv(gram_inverse, gram)) throw std::runtime_error("pinv(): svd failed");
    }
    const Vector beta_x = gram_inverse * (X.t() * x);
    const Vector beta_y = gram_inverse * (X.t() * y);
    const Vector fitted_x = X * beta_x, fitted_y = X * beta_y;
    const Vector residual_x = x - fitted_x, residual_y = y - fitted_y;

    // Leave-one-out residuals through the leverage shortcut: r_i / (1 - h_i).
    const Matrix leverage_terms = X * gram_inverse;
    double loocv = 0.0, rss_x = 0.0, rss_y = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
      double leverage = arma::dot(leverage_terms.row(i), X.row(i));
      // Leverage is clamped to [0, 0.9999]; NaN or negative becomes 0, and the cap keeps 1 - h
      // from zero, so h = 1 scales the residual by 10⁴ instead of dividing by zero.
      if (!(leverage > 0.0)) leverage = 0.0;
      if (leverage > 0.9999) leverage = 0.9999;
      const double loo_x = residual_x[i] / (1.0 - leverage);
      const double loo_y = residual_y[i] / (1.0 - leverage);
      loocv += loo_x * loo_x + loo_y * loo_y;
      rss_x += residual_x[i] * residual_x[i];
      rss_y += residual_y[i] * residual_y[i];
    }
    const double rss = rss_x + rss_y;
    const double n_real = static_cast<double>(n);
    // n·log(RSS / 2n) + 4(d + 1): x and y pool 2n residuals and each has d + 1 coefficients; the
    // 1e-12 floor keeps the log finite for an exact fit.
    const double aic = n_real * std::log(std::max(rss / (2.0 * n_real), 1e-12)) + 4.0 * (degree + 1);

    const double score = by_aic ? aic : loocv;
    // The first candidate is always stored, so a non-empty range never returns an empty fit; the
    // strict comparison keeps the lower degree on ties.
    if (score < best_score || candidate == lowest) {
      fit.degree = degree;
      // Stored in monomial form, constant first, for poly_value and the derivative routines.
      fit.coeffs_x = design.monomial_map * beta_x;
      fit.coeffs_y = design.monomial_map * beta_y;
      fit.basis = basis;
      fit.basis_alpha = design.alpha;
      fit.basis_norm2 = design.norm2;
      fit.cv_error = loocv;
      fit.aic = aic;
      fit.t = time;
      fit.fitted_points = arma::join_rows(fitted_x, fitted_y);
      best_score = score;
    }
  }
  return fit;
}

// ---------------------------------------------------------------- curves

double poly_value(const Vector& coeffs, double t) {
  // Sums coeffs[k]·t^k with the constant first; empty coefficients give 0.
  double sum = 0.0, power = 1.0;
  for (arma::uword k = 0; k < coeffs.n_elem; ++k) {
    sum += coeffs[k] * power;
    power *= t;
  }
  return sum;
}

double poly_first_derivative(const Vector& coeffs, double t) {
  double sum = 0.0, power = 1.0;
  for (arma::uword k = 1; k < coeffs.n_elem; ++k) {
    // Term k adds k·c_k·t^(k-1), so power starts at t^0 for k = 1.
    sum += static_cast<double>(k) * coeffs[k] * power;
    power *= t;
  }
  return sum;
}

double poly_second_derivative(const Vector& coeffs, double t) {
  double sum = 0.0, power = 1.0;
  for (arma::uword k = 2; k < coeffs.n_elem; ++k) {
    // Term k adds k(k - 1)·c_k·t^(k-2), so power starts at t^0 for k = 2.
    sum += static_cast<double>(k) * static_cast<double>(k - 1) * coeffs[k] * power;
    power *= t;
  }
  return sum;
}

Matrix eval_curve(const Vector& coeffs_x, const Vector& coeffs_y, const Vector& t_eval) {
  Matrix curve(t_eval.n_elem, 2);
  for (arma::uword i = 0; i < t_eval.n_elem; ++i) {
    curve(i, 0) = poly_value(coeffs_x, t_eval[i]);
    curve(i, 1) = poly_value(coeffs_y, t_eval[i]);
  }
  return curve;
}

CurveDerivatives eval_derivatives(const Vector& coeffs_x, const Vector& coeffs_y, const Vector& t_eval) {
  const arma::uword m = t_eval.n_elem;
  CurveDerivatives out;
  out.t = t_eval;
  out.vx.set_size(m);
  out.vy.set_size(m);
  out.speed.set_size(m);
  out.ax.set_size(m);
  out.ay.set_size(m);
  out.heading_rate.set_size(m);
  out.curvature.set_size(m);
  for (arma::uword i = 0; i < m; ++i) {
    const double vx = poly_first_derivative(coeffs_x, t_eval[i]);
    const double vy = poly_first_derivative(coeffs_y, t_eval[i]);
    const double ax = poly_second_derivative(coeffs_x, t_eval[i]);
    const double ay = poly_second_derivative(coeffs_y, t_eval[i]);
    const double speed = std::sqrt(vx * vx + vy * vy);
    // Equals speed² times dθ/dt for heading θ = atan2(vy, vx); positive when turning
    // counter-clockwise.
    const double heading_rate = vx * ay - vy * ax;
    const double speed_cubed = speed * speed * speed;
    out.vx[i] = vx;
    out.vy[i] = vy;
    out.speed[i] = speed;
    out.ax[i] = ax;
    out.ay[i] = ay;
    out.heading_rate[i] = heading_rate;
    // Signed curvature (vx·ay - vy·ax) / speed³; near-stationary points, where speed³ is at most
    // 1e-12, get 0 instead of a huge value.
    out.curvature[i] = speed_cubed > 1e-12 ? heading_rate / speed_cubed : 0.0;
  }
  return out;
}

namespace {

// Golub-Welsch: the nodes are the eigenvalues of the Jacobi matrix of the
// Legendre recurrence, the weights 2 * (first eigenvector component)^2.
GaussLegendreRule build_gauss_legendre_32() {
  const arma::uword order = 32;
  Matrix jacobi(order, order, arma::fill::zeros);
  for (arma::uword i = 1; i < order; ++i) {
    const double k = static_cast<double>(i);
    // Off-diagonal entries k / sqrt(4k² - 1); the diagonal stays zero.
    const double beta = k / std::sqrt(4.0 * k * k - 1.0);
    jacobi(i, i - 1) = beta;
    jacobi(i - 1, i) = beta;
  }
  Vector eigenvalues;
  Matrix eigenvectors;
  if (!arma::eig_sym(eigenvalues, eigenvectors, jacobi, "dc")) {
    throw std::runtime_error("gauss_legendre_32: eigen-decomposition failed");
  }
  GaussLegendreRule rule;
  rule.nodes = eigenvalues;
  // Squaring the first eigenvector components makes the weights independent of eigenvector signs,
  // and since the eigenvectors are orthonormal they sum to 2, the length of [-1, 1].
  rule.weights = 2.0 * arma::square(eigenvectors.row(0).t());
  return rule;
}

}  // namespace

const GaussLegendreRule& gauss_legendre_32() {
  static const GaussLegendreRule rule = build_gauss_legendre_32();  // thread-safe one-time build
  return rule;
}

double integrated_distance(const Vector& coeffs_ax, const Vector& coeffs_ay, const Vector& coeffs_bx,
                           const Vector& coeffs_by, double t_start, double t_end) {
  // An empty or reversed interval gives 0.
  if (t_start >= t_end) return 0.0;
  const GaussLegendreRule& rule = gauss_legendre_32();
  // Nodes on [-1, 1] map to tau = half·node + mid, and half is the Jacobian; [0, 1] gives mid =
  // half = 0.5.
  const double mid = (t_end + t_start) * 0.5;
  const double half = (t_end - t_start) * 0.5;
  double weighted_sum = 0.0;
  for (arma::uword j = 0; j < rule.nodes.n_elem; ++j) {
    const double tau = half * rule.nodes[j] + mid;
    const double dx = poly_value(coeffs_ax, tau) - poly_value(coeffs_bx, tau);
    const double dy = poly_value(coeffs_ay, tau) - poly_value(coeffs_by, tau);
    weighted_sum += rule.weights[j] * std::sqrt(dx * dx + dy * dy);
  }
  return half * weighted_sum;
}

double lagged_distance(const Vector& coeffs_fol_x, const Vector& coeffs_fol_y, const Vector& coeffs_ldr_x,
                       const Vector& coeffs_ldr_y, double lag) {
  // Lags outside [0, 0.999) give 0.
  if (lag < 0.0 || lag >= 0.999) return 0.0;
  const GaussLegendreRule& rule = gauss_legendre_32();
  // The follower on [lag, 1] is compared with the leader at tau - lag; lag 0.25 integrates tau
  // from 0.25 to 1, and dividing by the span makes the result the mean distance over that window.
  const double span = 1.0 - lag;
  double weighted_sum = 0.0;
  for (arma::uword j = 0; j < rule.nodes.n_elem; ++j) {
    const double tau = 0.5 * span * rule.nodes[j] + (lag + 1.0) * 0.5;
    const double dx = poly_value(coeffs_fol_x, tau) - poly_value(coeffs_ldr_x, tau - lag);
    const double dy = poly_value(coeffs_fol_y, tau) - poly_value(coeffs_ldr_y, tau - lag);
    weighted_sum += rule.weights[j] * std::sqrt(dx * dx + dy * dy);
  }
  // A NaN lag lands here and gives 0.
  return span > 1e-6 ? (weighted_sum * 0.5 * span) / span : 0.0;
}

// ---------------------------------------------------------------- turn lags

TurnLagMatch turn_lag_mean_distance(const Matrix& pts_a, const Matrix& pts_b, const Vector& times_a,
                                    const Vector& times_b, std::int32_t delta) {
  // Each point set needs at least one time per row.
  require_one_time_per_row("turn_lag_mean_distance", times_a, "times_a", pts_a, "pts_a");
  require_one_time_per_row("turn_lag_mean_distance", times_b, "times_b", pts_b, "pts_b");
  return match_turns(pts_a, pts_b, times_a, running_max_before_nan(times_b, pts_b.n_rows),
                     static_cast<double>(delta));
}

TurnLagSweep sweep_signed_turn_lags(const Matrix& pts_a, const Matrix& pts_b, const Vector& times_a,
                                    const Vector& times_b, std::int32_t max_lag) {
  require_one_time_per_row("sweep_signed_turn_lags", times_a, "times_a", pts_a, "pts_a");
  require_one_time_per_row("sweep_signed_turn_lags", times_b, "times_b", pts_b, "pts_b");
  // max_lag below 1 counts as 1, so at least lags -1, 0 and 1 are swept; max_lag 3 sweeps 7 lags
  // from -3 to 3.
  const std::int64_t widest = std::max<std::int32_t>(max_lag, 1);
  const arma::uword n_lags = static_cast<arma::uword>(2 * widest + 1);

  // B's running maximum depends on no lag, so it is built once and shared by every lag.
  const std::vector<double> running_max = running_max_before_nan(times_b, pts_b.n_rows);
  TurnLagSweep sweep;
  sweep.lags.set_size(n_lags);
  sweep.mean_distances.set_size(n_lags);
  sweep.valid_counts.set_size(n_lags);
  double best = std::numeric_limits<double>::infinity();
  for (arma::uword position = 0; position < n_lags; ++position) {
    const std::int64_t lag = static_cast<std::int64_t>(position) - widest;
    const TurnLagMatch match = match_turns(pts_a, pts_b, times_a, running_max, static_cast<double>(lag));
    sweep.lags[position] = static_cast<double>(lag);
    sweep.mean_distances[position] = match.mean_distance;
    sweep.valid_counts[position] = match.valid_count;
    // Strict comparison: ties keep the more negative lag.
    if (match.valid_count > 0 && match.mean_distance < best) {
      best = match.mean_distance;
      sweep.best_lag = static_cast<std::int32_t>(lag);
    }
  }
  // With no lag matching any point, best stays infinite, the minimum is reported as 0 and best_lag
  // keeps its default.
  sweep.min_mean_distance = std::isfinite(best) ? best : 0.0;
  return sweep;
}

namespace {

// Count, means and sums of centred products of a run of (x, y) distance pairs.
struct PairMoments {
  // xx, yy and xy are sums of centred squares and products, not divided by the count.
  double count = 0.0, mean_x = 0.0, mean_y = 0.0, xx = 0.0, yy = 0.0, xy = 0.0;
};

// Adds run b to run a by Chan, Golub and LeVeque's update: centred sums merge
// without a pass over the data and without the cancellation of raw sums.
void merge_moments(PairMoments& a, const PairMoments& b) {
  // An empty run changes nothing, and merging into an empty run copies b.
  if (b.count == 0.0) return;
  if (a.count == 0.0) {
    a = b;
    return;
  }
  // Example: counts 2 and 2, mean_x 1 and 3: dx = 2, weight = 1, xx gains b.xx + 4 and mean_x
  // becomes 2.
  const double count = a.count + b.count, dx = b.mean_x - a.mean_x, dy = b.mean_y - a.mean_y;
  const double weight = a.count * b.count / count;
  a.xx += b.xx + dx * dx * weight;
  a.yy += b.yy + dy * dy * weight;
  a.xy += b.xy + dx * dy * weight;
  a.mean_x += dx * (b.count / count);
  a.mean_y += dy * (b.count / count);
  a.count = count;
}

// Lanes of the sums over one row's distances: independent running sums keep
// the additions from waiting on each other, and are added up in a fixed order.
constexpr std::size_t kLanes = 4;

// The fixed pairing order gives the same rounding on every call.
double lane_total(const double (&lanes)[kLanes]) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }

// Distances from row i of points to rows i+1 .. n-1, into out; returns their
// sum. Column by column, so that the inner loops run over contiguous memory.
double distances_from_row(const Matrix& points, arma::uword i, double* out) {
  // Row i has m = n - 1 - i later rows; with no columns every distance is 0.
  const arma::uword m = points.n_rows - 1 - i;
  if (points.n_cols == 0) std::fill(out, out + m, 0.0);
  for (arma::uword c = 0; c < points.n_cols; ++c) {
    const double* later = points.colptr(c) + i + 1;
    const double at = later[-1];  // row i's own value
    if (c == 0) {
      // The first column assigns and later ones add, so out needs no clearing beforehand.
      for (arma::uword j = 0; j < m; ++j) out[j] = (later[j] - at) * (later[j] - at);
    } else {
      for (arma::uword j = 0; j < m; ++j) out[j] += (later[j] - at) * (later[j] - at);
    }
  }
  double sums[kLanes] = {};
  arma::uword j = 0;
  for (; j + kLanes <= m; j += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      out[j + lane] = std::sqrt(out[j + lane]);
      sums[lane] += out[j + lane];
    }
  }
  // The leftover m mod 4 distances go to lane 0.
  for (; j < m; ++j) {
    out[j] = std::sqrt(out[j]);
    sums[0] += out[j];
  }
  return lane_total(sums);
}

// Moments of m distance pairs given their sums: the centred products in one pass.
PairMoments pair_moments(const double* x, const double* y, arma::uword m, double sum_x, double sum_y) {
  PairMoments moments;
  if (m == 0) return moments;
  moments.count = static_cast<double>(m);
  moments.mean_x = sum_x / moments.count;
  moments.mean_y = sum_y / moments.count;
  // Centring on the mean before multiplying avoids the cancellation of raw sum-of-products
  // formulas.
  const double mean_x = moments.mean_x, mean_y = moments.mean_y;
  double xx[kLanes] = {}, yy[kLanes] = {}, xy[kLanes] = {};
  arma::uword j = 0;
  for (; j + kLanes <= m; j += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const double centred_x = x[j + lane] - mean_x, centred_y = y[j + lane] - mean_y;
      xx[lane] += centred_x * centred_x;
      yy[lane] += centred_y * centred_y;
      xy[lane] += centred_x * centred_y;
    }
  }
  for (; j < m; ++j) {
    const double centred_x = x[j] - mean_x, centred_y = y[j] - mean_y;
    xx[0] += centred_x * centred_x;
    yy[0] += centred_y * centred_y;
    xy[0] += centred_x * centred_y;
  }
  moments.xx = lane_total(xx);
  moments.yy = lane_total(yy);
  moments.xy = lane_total(xy);
  return moments;
}

// Moments of the pairs (i, j > i) of the rows first .. last - 1, row by row.
PairMoments rows_moments(const Matrix& X, const Matrix& Y, arma::uword first, arma::uword last) {
  // Buffers of n are reused for every row; row i fills only its first n - 1 - i entries.
  std::vector<double> distances_x(X.n_rows), distances_y(X.n_rows);
  PairMoments moments;
  for (arma::uword i = first; i < last; ++i) {
    const double sum_x = distances_from_row(X, i, distances_x.data());
    const double sum_y = distances_from_row(Y, i, distances_y.data());
    // Rows merge in increasing order, so a part's result depends only on its row range.
    merge_moments(moments, pair_moments(distances_x.data(), distances_y.data(), X.n_rows - 1 - i, sum_x, sum_y));
  }
  return moments;
}

}  // namespace

double dist_dist_correlation(const Matrix& X, const Matrix& Y, unsigned threads) {
  const arma::uword n = X.n_rows;
  // Differing row counts or fewer than three points give 0.
  if (Y.n_rows != n || n < 3) return 0.0;

  // Each row's distances to the rows after it are formed once, in a buffer of
  // n, so memory stays linear in the input. Runs of rows with about equal pair
  // counts are the parts of the work, merged in order.
  std::vector<double> cumulative(n + 1, 0.0);
  // cumulative[i] counts the pairs owned by rows before i, row i owning n - 1 - i; n = 4 gives 0,
  // 3, 5, 6, 6.
  for (arma::uword i = 0; i < n; ++i) cumulative[i + 1] = cumulative[i] + static_cast<double>(n - 1 - i);
  // bounds[part] .. bounds[part + 1] is the row range of each part.
  const std::vector<std::size_t> bounds = balanced_bounds(cumulative, kWorkParts);
  std::vector<PairMoments> parts(kWorkParts);
  // Pairs times the columns of both sets plus 2, used to choose a thread count when threads is 0.
  const double work = cumulative[n] * static_cast<double>(X.n_cols + Y.n_cols + 2);
  // Each task writes only its own slot of parts, so the tasks share no mutable state.
  run_parts(kWorkParts, threads != 0 ? threads : threads_for(work), [&](std::size_t part) {
    parts[part] = rows_moments(X, Y, bounds[part], bounds[part + 1]);
  });
  PairMoments moments;
  // The part count does not depend on the thread count and parts merge in order, so the result is
  // the same for any thread count.
  for (const PairMoments& part : parts) merge_moments(moments, part);
  // A near-constant set of distances gives 0 instead of dividing by zero.
  if (moments.xx <= 1e-12 || moments.yy <= 1e-12) return 0.0;
  // Pearson correlation: the centred cross-product over the root of the two centred sums of
  // squares.
  return moments.xy / std::sqrt(moments.xx * moments.yy);
}

}  // namespace orvik
