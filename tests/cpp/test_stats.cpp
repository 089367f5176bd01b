/*
 * Google Test checks for the statistics routines in orvik/stats.hpp. Each test calls a routine
 * with fixed inputs and compares the result with reference numbers, either through the relative
 * tolerance of expect_rel_near or an absolute one. It also pins down exact results on edge inputs:
 * NaN, 0, 1, infinities or a thrown std::logic_error. Tests share no state beyond kInf and that
 * helper, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvik/stats.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

void expect_rel_near(double actual, double expected, double rel_tol) {
  // The allowed error scales with |expected|, e.g. 1e-15 around 1.96 permits about 2e-15; at an
  // expected 0 it would demand exact equality, so zero results are checked with EXPECT_EQ instead.
  EXPECT_NEAR(actual, expected, rel_tol * std::fabs(expected)) << "expected " << expected;
}

TEST(NormalQuantile, UnrefinedAcklamValues) {
  // Acklam's approximation without the refinement step, not the exact 1.959963984540054.
  expect_rel_near(orvik::normal_quantile(0.975), 1.959963986120195, 1e-15);
  // 0.01 lies below the lower boundary 0.02425, so it is the only case here taken by the tail
  // formula.
  expect_rel_near(orvik::normal_quantile(0.01), -2.326347874388028, 1e-15);
  EXPECT_EQ(orvik::normal_quantile(0.5), 0.0);
  // Both region boundaries belong to the central formula and mirror each other.
  expect_rel_near(orvik::normal_quantile(0.02425), -1.9729610490848712, 1e-15);
  expect_rel_near(orvik::normal_quantile(0.97575), 1.9729610490848712, 1e-15);
}

TEST(NormalQuantile, OutOfDomainIsNaN) {
  // NaN at and beyond both ends, whereas t_quantile returns signed infinities for the same p.
  EXPECT_TRUE(std::isnan(orvik::normal_quantile(0.0)));
  EXPECT_TRUE(std::isnan(orvik::normal_quantile(1.0)));
  EXPECT_TRUE(std::isnan(orvik::normal_quantile(-0.1)));
  EXPECT_TRUE(std::isnan(orvik::normal_quantile(1.5)));
}

TEST(IncompleteBeta, EndpointsAndKnownValue) {
  // I_0.4(2, 3) = 1 - (1-x)^4 - 4x(1-x)^3 = 0.5248.
  expect_rel_near(orvik::regularized_incomplete_beta(2, 3, 0.4), 0.5248, 1e-13);
  // On or outside the ends of [0, 1] the result is exactly 0 or 1 for every tested a and b.
  for (double a : {0.5, 2.0, 37.5}) {
    for (double b : {0.5, 3.0}) {
      EXPECT_EQ(orvik::regularized_incomplete_beta(a, b, 0.0), 0.0);
      EXPECT_EQ(orvik::regularized_incomplete_beta(a, b, 1.0), 1.0);
      EXPECT_EQ(orvik::regularized_incomplete_beta(a, b, -0.2), 0.0);
      EXPECT_EQ(orvik::regularized_incomplete_beta(a, b, 1.2), 1.0);
    }
  }
}

TEST(IncompleteBeta, SymmetryBranchesAgree) {
  // I_x(a, b) + I_{1-x}(b, a) = 1, with the two sides taking different branches.
  for (double x : {0.05, 0.3, 0.62, 0.9}) {
    const double lower = orvik::regularized_incomplete_beta(3.5, 1.25, x);
    const double upper = orvik::regularized_incomplete_beta(1.25, 3.5, 1.0 - x);
    EXPECT_NEAR(lower + upper, 1.0, 1e-14);
  }
  // I_x(1, b) = 1 - (1 - x)^b in closed form.
  EXPECT_NEAR(orvik::regularized_incomplete_beta(1.0, 4.0, 0.3), 1.0 - std::pow(0.7, 4), 1e-15);
}

// One reference point: p, df (fractional allowed), expected quantile and the relative tolerance.
struct TQuantileCase {
  double p, df, expected, rel_tol;
};

TEST(TQuantile, WorkedValues) {
  // df = 1 is the Cauchy case, whose 0.975 quantile is tan(0.475 pi) = 12.7062; the 0.025 row
  // mirrors the 0.975 row at df 10.
  const TQuantileCase cases[] = {
      {0.975, 1, 12.706204736, 1e-10},   {0.975, 2, 4.3026527297, 1e-10}, {0.975, 10, 2.2281388520, 1e-10},
      {0.025, 10, -2.2281388520, 1e-10}, {0.9, 4.5, 1.5008853175, 1e-10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " df=" << c.df);
    expect_rel_near(orvik::t_quantile(c.p, c.df), c.expected, c.rel_tol);
  }
}

TEST(TQuantile, AgreesWithRToFullPrecision) {
  // R 4.2.2 qt(). Once the Newton step converges the search must stop there;
  // wandering off into bisection afterwards costs digits.
  const TQuantileCase cases[] = {
      {0.95, 30, 1.6972608865939569, 1e-12},     {0.975, 4, 2.7764451051977934, 1e-12},
      {0.99, 1000, 2.3300826747555128, 1e-11},   {0.9, 10000, 1.2816362297304777, 1e-11},
      {0.995, 2.5, 7.1637281389488026, 1e-12},   {0.025, 7, -2.3646242515927844, 1e-12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " df=" << c.df);
    expect_rel_near(orvik::t_quantile(c.p, c.df), c.expected, c.rel_tol);
  }
}

TEST(TQuantile, StopsAtConvergenceNearTheCentre) {
  // Near p = 0.5 a search that rejects its converged Newton step ends wherever
  // its last bisection lands (errors of 2e-7 to 4e-4 here). Expected values:
  // series of the t density integrated in 60-digit decimals (the same method
  // reproduces qt(0.9, 10000) and qt(0.95, 30) to 1e-15). The tolerance allows
  // for the cancellation in 1 - x of the beta form.
  const TQuantileCase cases[] = {
      {0.5005, 10000, 0.0012533457987350229886, 1e-7}, {0.5005, 30, 0.0012638004606975658617, 1e-8},
      {0.501, 100, 0.0025129052515195331324, 1e-8},    {0.51, 10000, 0.025069535383140807503, 1e-8},
      {0.5005, 5, 0.0013171532190938211571, 1e-8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " df=" << c.df);
    const double t = orvik::t_quantile(c.p, c.df);
    expect_rel_near(t, c.expected, c.rel_tol);
    // Also checks odd symmetry, t(1 - p) = -t(p), so both sides of the centre are held to the
    // tolerance.
    expect_rel_near(-orvik::t_quantile(1.0 - c.p, c.df), t, c.rel_tol);
  }
}

TEST(TQuantile, SpecialArguments) {
  for (double df : {0.5, 1.0, 7.0, 1e5}) EXPECT_EQ(orvik::t_quantile(0.5, df), 0.0);
  // df at or below 0 gives +infinity whichever side of 0.5 p lies on.
  for (double p : {0.01, 0.3, 0.7, 0.99}) EXPECT_EQ(orvik::t_quantile(p, 0.0), kInf);
  EXPECT_EQ(orvik::t_quantile(0.3, -2.0), kInf);
  // p at or below 0 gives -infinity and p at or above 1 gives +infinity.
  EXPECT_EQ(orvik::t_quantile(0.0, 5.0), -kInf);
  EXPECT_EQ(orvik::t_quantile(-1.0, 5.0), -kInf);
  EXPECT_EQ(orvik::t_quantile(1.0, 5.0), kInf);
}

TEST(TTwoSidedP, WorkedValues) {
  EXPECT_EQ(orvik::t_two_sided_p(0.0, 10.0), 1.0);
  expect_rel_near(orvik::t_two_sided_p(2.0, 10.0), 0.0733880348, 1e-9);
  // Exact equality: t and -t must give bit-identical results, not merely close ones.
  EXPECT_EQ(orvik::t_two_sided_p(-2.0, 10.0), orvik::t_two_sided_p(2.0, 10.0));
  // Cauchy: P(|T| >= 1) = 1/2.
  EXPECT_NEAR(orvik::t_two_sided_p(1.0, 1.0), 0.5, 1e-15);
}

TEST(NormalTwoSidedP, ValuesAndClamp) {
  expect_rel_near(orvik::normal_two_sided_p(1.959963984540054), 0.05, 1e-14);
  // Negative z returns 1, not the value for |z|, and z = 0 also gives exactly 1.
  EXPECT_EQ(orvik::normal_two_sided_p(-1.0), 1.0);
  EXPECT_EQ(orvik::normal_two_sided_p(0.0), 1.0);
}

TEST(QuantileType7, WorkedValues) {
  const orvik::Vector x = {1, 2, 3, 4};
  // Type 7 interpolates at h = (n - 1) p: for n = 4 and p = 0.25, h = 0.75, giving 1 + 0.75 * (2 -
  // 1) = 1.75; p = 0.75 gives h = 2.25 and 3.25.
  EXPECT_DOUBLE_EQ(orvik::quantile_type7(x, 0.25), 1.75);
  EXPECT_DOUBLE_EQ(orvik::quantile_type7(x, 0.75), 3.25);
  EXPECT_EQ(orvik::quantile_type7(x, 1.0), 4.0);
  EXPECT_EQ(orvik::quantile_type7(x, 0.0), 1.0);
  const orvik::Vector single = {7.5};
  for (double p : {0.0, 0.3, 1.0}) EXPECT_EQ(orvik::quantile_type7(single, p), 7.5);
  // Empty input yields NaN, while column_median throws.
  EXPECT_TRUE(std::isnan(orvik::quantile_type7(orvik::Vector(), 0.5)));
}

TEST(Midranks, TiesShareTheirMeanPosition) {
  // The two 3s hold sorted positions 3 and 4 and share 3.5; tie_sum adds t^3 - t per tie group,
  // here 8 - 2 = 6.
  const orvik::Midranks r = orvik::midranks(orvik::Vector{3, 1, 3, 2});
  EXPECT_TRUE(arma::approx_equal(r.ranks, orvik::Vector{3.5, 1, 3.5, 2}, "absdiff", 0.0));
  EXPECT_EQ(r.tie_sum, 6.0);

  const orvik::Midranks none = orvik::midranks(orvik::Vector{0.5, -2, 9, 4});
  EXPECT_TRUE(arma::approx_equal(none.ranks, orvik::Vector{2, 1, 4, 3}, "absdiff", 0.0));
  EXPECT_EQ(none.tie_sum, 0.0);
}

TEST(Midranks, LongRunsDoNotOverflowTheTieSum) {
  // t (t^2 - 1) exceeds 2^31 from t = 1291 on.
  for (arma::uword n : {5u, 1291u, 3000u}) {
    const orvik::Midranks r = orvik::midranks(orvik::Vector(n, arma::fill::value(2.5)));
    const double t = static_cast<double>(n);
    // A run of n equal values has tie_sum n^3 - n and every rank at (n + 1) / 2; in doubles 3000^3
    // - 3000 stays exact.
    EXPECT_EQ(r.tie_sum, t * t * t - t);
    EXPECT_TRUE(arma::all(r.ranks == (t + 1.0) / 2.0));
  }
  // Two long runs and a singleton.
  orvik::Vector v(2 * 1500 + 1);
  v.head(1500).fill(1.0);
  v.subvec(1500, 2999).fill(-1.0);
  v(3000) = 0.0;
  const orvik::Midranks r = orvik::midranks(v);
  EXPECT_EQ(r.tie_sum, 2.0 * (1500.0 * 1500.0 * 1500.0 - 1500.0));
  EXPECT_EQ(r.ranks(0), 1502.0 + 749.5);
  EXPECT_EQ(r.ranks(1500), 750.5);
  EXPECT_EQ(r.ranks(3000), 1501.0);
}

TEST(Midranks, NaNIsRefused) {
  EXPECT_THROW(orvik::midranks(orvik::Vector{1, arma::datum::nan, 2}), std::logic_error);
}

TEST(ColumnSummaries, Conventions) {
  const orvik::Vector x = {2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_DOUBLE_EQ(orvik::column_mean(x), 5.0);
  // Sample sd with n - 1: the deviations from 5 square to 32, divided by 7; a single value gives
  // 0.
  EXPECT_DOUBLE_EQ(orvik::column_sd(x), std::sqrt(32.0 / 7.0));
  EXPECT_DOUBLE_EQ(orvik::column_median(x), 4.5);
  EXPECT_EQ(orvik::column_sd(orvik::Vector{3.0}), 0.0);
  EXPECT_THROW(orvik::column_median(orvik::Vector{1, arma::datum::nan}), std::logic_error);
  EXPECT_THROW(orvik::column_median(orvik::Vector()), std::logic_error);
}

}  // namespace
