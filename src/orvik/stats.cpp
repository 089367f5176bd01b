/*
 * Evaluates the scalar distribution functions, ranks and column summaries with the C math library
 * and Armadillo reductions alone. The normal quantile is a closed-form rational approximation. The
 * regularized incomplete beta is a log-space prefactor times a modified-Lentz continued fraction.
 * The t quantile inverts that beta function by Newton steps kept inside a shrinking bisection
 * bracket, starting from a guess built on the normal quantile, and the two-sided p-values reuse
 * the same beta function and erfc.
 */
#include "orvik/stats.hpp"

#include <cmath>
#include <limits>

namespace orvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Acklam's published coefficients: central-region numerator (a) and
// denominator (b), tail numerator (c) and denominator (d).
constexpr double kAcklamA[6] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double kAcklamB[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                6.680131188771972e+01, -1.328068155288572e+01};
constexpr double kAcklamC[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double kAcklamD[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                3.754408661907416e+00};
// Probabilities below kAcklamLowTail use the lower-tail formula, those above kAcklamHighTail the
// mirrored upper one, and the rest the central formula.
constexpr double kAcklamLowTail = 0.02425;
constexpr double kAcklamHighTail = 0.97575;

// Horner's rule, highest power first; `monic_tail` appends the constant 1 the
// denominators carry after their published coefficients.
template <std::size_t N>
double horner(const double (&coef)[N], double x, bool monic_tail) {
  // Example with N = 3 and monic_tail true: ((c0·x + c1)·x + c2)·x + 1, one power more than the
  // listed coefficients.
  double value = coef[0];
  for (std::size_t i = 1; i < N; ++i) value = value * x + coef[i];
  return monic_tail ? value * x + 1.0 : value;
}

// Tail rational function of q = sqrt(-2 log p); the upper tail negates it, using the symmetry of
// the normal distribution.
double acklam_tail(double q) {
  return horner(kAcklamC, q, false) / horner(kAcklamD, q, true);
}

// Lentz's guard against division by (near) zero.
constexpr double kLentzTiny = 1.0020841800044864e-292;  // 2^-970
constexpr double kLentzEps = 2.220446049250313e-16;     // 2^-52

// Any magnitude below kLentzTiny becomes +kLentzTiny, sign dropped, so the reciprocals taken from
// it stay finite.
double lentz_guard(double y) {
  return std::fabs(y) < kLentzTiny ? kLentzTiny : y;
}

}  // namespace

double normal_quantile(double p) {
  if (p < kAcklamLowTail) return acklam_tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= kAcklamHighTail) {
    // Central region: q times a rational function of q², which is odd in q, so results are
    // antisymmetric about p = 0.5.
    const double q = p - 0.5;
    const double r = q * q;
    return horner(kAcklamA, r, false) * q / horner(kAcklamB, r, true);
  }
  // Upper tail: the lower-tail value at 1 - p, negated.
  return -acklam_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

double incomplete_beta_cf(double a, double b, double x) {
  // h starts at the reciprocal of the first partial denominator; each iteration then applies one
  // even and one odd term, with c and d as the running Lentz ratios.
  double c = 1.0;
  double d = 1.0 / lentz_guard(1.0 - (a + b) * x / (a + 1.0));
  double h = d;
  for (int m = 1; m <= 200; ++m) {
    const double m2 = 2.0 * m;
    // Even term: m(b - m)x / ((a + 2m - 1)(a + 2m)).
    double aa = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
    d = 1.0 / lentz_guard(1.0 + aa * d);
    c = lentz_guard(1.0 + aa / c);
    h = h * d * c;  // (h*d)*c: the rounding of the textbook Lentz step
    // Odd term: -(a + m)(a + b + m)x / ((a + 2m)(a + 2m + 1)).
    aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2));
    d = 1.0 / lentz_guard(1.0 + aa * d);
    c = lentz_guard(1.0 + aa / c);
    const double delta = d * c;
    h *= delta;
    // Convergence is tested only after the odd term, on its factor alone.
    if (std::fabs(delta - 1.0) <= kLentzEps) break;
  }
  return h;
}

double regularized_incomplete_beta(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // x^a (1 - x)^b / B(a, b), formed in logs so large a or b do not overflow the gamma functions.
  const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
                                b * std::log(1.0 - x));
  // The continued fraction converges fast only below the mean; use the
  // symmetry I_x(a, b) = 1 - I_{1-x}(b, a) above it.
  if (x < (a + 1.0) / (a + b + 2.0)) return front * incomplete_beta_cf(a, b, x) / a;
  // Example: a = 2, b = 3, x = 0.5 lies above 3/7, so the fraction runs on (3, 2, 0.5) and its
  // complement is returned.
  return 1.0 - front * incomplete_beta_cf(b, a, 1.0 - x) / b;
}

double t_quantile(double p, double df) {
  if (p <= 0.0) return -kInf;
  if (p >= 1.0) return kInf;
  if (p == 0.5) return 0.0;
  if (df <= 0.0) return kInf;

  // Solve I_x(df/2, 1/2) = P(|T| > t) for x = df / (df + t^2).
  const double upper_p = p >= 0.5 ? p : 1.0 - p;
  // I_x(df/2, 1/2) at x = df / (df + t²) is the two-sided tail beyond |t|, so p = 0.975 targets a
  // mass of 0.05.
  const double two_sided_mass = 2.0 * (1.0 - upper_p);
  const double a = 0.5 * df;

  const double z = normal_quantile(upper_p);
  // Starting t: the normal quantile with a first correction in 1/df, then mapped to x.
  const double t_start = z + (z * z * z + z) / (4.0 * df);
  double x = df / (t_start * t_start + df);
  // Clamped inside (0, 1) so the logs of x and 1 - x below stay finite.
  if (x >= 0.999999999999) x = 0.999999999999;
  if (x < 1e-12) x = 1e-12;

  // Log of 1 / B(a, 1/2), the normaliser of the beta(a, 1/2) density.
  const double log_beta_norm = std::lgamma(a + 0.5) - std::lgamma(a) - std::lgamma(0.5);
  double lo = 0.0, hi = 1.0;
  for (int iter = 0; iter < 100; ++iter) {
    const double residual = regularized_incomplete_beta(a, 0.5, x) - two_sided_mass;
    // I_x grows with x, so a negative residual puts the root above x.
    if (residual < 0.0) {
      lo = x;
    } else {
      hi = x;
    }
    // Log of the beta(a, 1/2) density at x, the derivative of the residual in x, used as the
    // Newton slope.
    const double log_density = (a - 1.0) * std::log(x) + log_beta_norm - 0.5 * std::log(1.0 - x);
    // Bisection is the fallback when the density underflows or the Newton step leaves the bracket.
    double next = 0.5 * (lo + hi);
    if (log_density > -700.0 && std::exp(log_density) > 0.0) {
      const double newton = x - residual / std::exp(log_density);
      // Closed bracket: a converged step lands on x itself, which has just
      // become one end of the bracket, and must be accepted so the loop stops.
      if (lo <= newton && newton <= hi) next = newton;
    }
    if (std::fabs(next - x) < 1e-13 * x) break;
    x = next;
  }
  // Inverts x = df / (df + t²); the sign follows the side of 0.5 that p lies on.
  const double t = std::sqrt((1.0 - x) * df / x);
  return p < 0.5 ? -t : t;
}

double t_two_sided_p(double t, double df) {
  // t = 0 gives x = 1, which the beta function maps to exactly 1.
  return regularized_incomplete_beta(0.5 * df, 0.5, df / (df + t * t));
}

double normal_two_sided_p(double z) {
  if (z < 0.0) z = 0.0;
  // erfc(z/√2) is 2(1 - Φ(z)); z = 0 gives 1, and the cap keeps the result at most 1.
  return std::fmin(1.0, std::erfc(z / 1.4142135623730951));
}

double quantile_type7(const Vector& sorted, double p) {
  const auto n = static_cast<std::int32_t>(sorted.n_elem);
  if (n == 0) return kNaN;
  if (n == 1) return sorted(0);
  // Example: n = 5, p = 0.3 gives h = 1.2, i = 1 and 0.8·sorted(1) + 0.2·sorted(2).
  const double h = (n - 1) * p;
  const auto i = static_cast<std::int32_t>(std::floor(h));
  // p = 1 or more lands on the last element instead of reading past the end.
  if (i + 1 >= n) return sorted(n - 1);
  const double frac = h - i;
  return (1.0 - frac) * sorted(i) + frac * sorted(i + 1);
}

Midranks midranks(const Vector& v) {
  const arma::uvec order = arma::sort_index(v, "ascend");
  const arma::uword n = v.n_elem;
  Midranks result;
  result.ranks.set_size(n);
  arma::uword first = 0;
  while (first < n) {
    arma::uword last = first;
    while (last + 1 < n && v(order(last + 1)) == v(order(first))) ++last;
    // Sorted positions first..last (0-based) share the 1-based mean rank; a tie at positions 2 and
    // 3 gets 3.5.
    const double rank = 0.5 * static_cast<double>(first + last) + 1.0;
    for (arma::uword k = first; k <= last; ++k) result.ranks(order(k)) = rank;
    // In floating point: t (t^2 - 1) outgrows 32-bit integers from t = 1291.
    const double run = static_cast<double>(last - first + 1);
    // A run of t equal values adds t³ - t: a singleton adds 0, a pair 6.
    result.tie_sum += run * (run * run - 1.0);
    first = last + 1;
  }
  return result;
}

double column_mean(const Vector& x) {
  return arma::mean(x);
}

double column_sd(const Vector& x) {
  // arma::stddev with norm type 0 divides by n - 1, so one value or none returns 0 instead.
  return x.n_elem < 2 ? 0.0 : arma::stddev(x, 0);
}

double column_median(const Vector& x) {
  return arma::median(x);
}

}  // namespace orvik
