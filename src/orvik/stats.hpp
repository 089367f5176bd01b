// Scalar distribution functions and order statistics used by the modeling
// routines, built on the C math library alone, plus the column summary
// conventions (mean, sample standard deviation, median) they share.
//
// None of these throw except where stated; out-of-domain arguments give
// +-Inf or NaN.
#pragma once

#include "orvik/types.hpp"

namespace orvik {

// Inverse standard normal distribution function by Acklam's rational
// approximation, without a refinement step (about 1e-9 relative accuracy).
// p = 0 or 1 and p outside [0, 1] give NaN.
double normal_quantile(double p);

// Continued-fraction factor of the incomplete beta function (modified Lentz,
// at most 200 iterations; the current value is returned if it has not
// converged by then).
double incomplete_beta_cf(double a, double b, double x);

// Regularized incomplete beta function I_x(a, b); 0 for x <= 0, 1 for x >= 1.
double regularized_incomplete_beta(double a, double b, double x);

// Quantile of Student's t distribution with df degrees of freedom (df may be
// fractional). p <= 0 gives -Inf, p >= 1 gives +Inf, p = 0.5 gives 0, and
// df <= 0 gives +Inf otherwise.
double t_quantile(double p, double df);

// P(|T_df| >= |t|) for finite t and df > 0; 1 for t = 0.
double t_two_sided_p(double t, double df);

// Two-sided standard normal tail probability of z (negative z counts as 0),
// capped at 1.
double normal_two_sided_p(double z);

// Hyndman-Fan type 7 quantile (R's default, NumPy's 'linear') of a vector
// already sorted ascending. NaN for an empty vector.
double quantile_type7(const Vector& sorted, double p);

// Average ranks (1-based, ties share the mean of their positions) and the tie
// sum over runs of equal values, sum of t^3 - t.
struct Midranks {
  Vector ranks;
  double tie_sum = 0.0;
};

// Ranks of v in input order. Throws std::logic_error ("sort_index(): detected
// NaN") when v holds a NaN.
Midranks midranks(const Vector& v);

// Arithmetic mean; only called on non-empty columns.
double column_mean(const Vector& x);

// Sample standard deviation (denominator n - 1); 0 for fewer than two values.
double column_sd(const Vector& x);

// Median, the mean of the two middle values for an even count. Throws
// Armadillo's "median(): detected NaN" / "median(): object has no elements".
double column_median(const Vector& x);

}  // namespace orvik
