/*
 * Google Test checks for the polynomial time bases, design matrices, Gauss-Legendre rule and
 * distance-distance correlation in orvik/trajectory.hpp. Orthogonal bases are compared with
 * reference alpha, norm2 and basis values. Those same alpha and norm2 are then passed back into
 * orthogonal_poly_monomial_map and orthogonal_poly_predict, so the three functions must agree on
 * one representation. Errors are checked by exception type and exact message. The last group
 * compares dist_dist_correlation with a plain two-pass loop and requires identical results on any
 * thread count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/trajectory.hpp"

namespace {

using orvik::Matrix;
using orvik::Vector;

// A shape mismatch returns from the helper before any element is read; elements are then compared
// by flat column-major index, so a failure names that position.
void expect_near(const Matrix& actual, const Matrix& expected, double tol) {
  ASSERT_EQ(actual.n_rows, expected.n_rows);
  ASSERT_EQ(actual.n_cols, expected.n_cols);
  for (arma::uword i = 0; i < actual.n_elem; ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "element " << i;
}

template <typename F>
void expect_invalid_argument(F&& call, const std::string& message) {
  try {
    call();
    FAIL() << "expected std::invalid_argument: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Same text whether the degree fails for too few distinct times or for numerically dependent
// powers.
const std::string kDegreeMessage = "orthogonal polynomial degree must be less than number of unique time points.";

// R: poly(c(0, 0.5, 1), 1) and poly(0:3, 2), with the monomial forms of their
// columns worked by hand from the recurrence.
TEST(PolyBasis, ThreePointLinearMatchesR) {
  const Vector t = {0.0, 0.5, 1.0};
  const orvik::OrthogonalPolyBasis b = orvik::orthogonal_poly_basis(t, 1);
  expect_near(b.alpha, Vector{0.5}, 1e-15);
  // norm2 holds degree + 2 entries: a leading 1, then squared norms of the centred polynomials,
  // here n = 3 and 0.25 + 0 + 0.25 = 0.5 about alpha = 0.5.
  expect_near(b.norm2, Vector{1.0, 3.0, 0.5}, 1e-14);
  const double r = std::sqrt(0.5);
  expect_near(b.basis, Matrix(Vector{-r, 0.0, r}), 1e-14);
  // Column k gives the power coefficients, constant first, of design column k: the intercept 1,
  // and (t - 0.5) / sqrt(0.5) = -r + sqrt(2) t.
  const Matrix map = orvik::orthogonal_poly_monomial_map(1, b.alpha, b.norm2);
  expect_near(map, Matrix{{1.0, -r}, {0.0, std::sqrt(2.0)}}, 1e-14);
}

TEST(PolyBasis, FourPointQuadraticMatchesR) {
  const Vector t = {0.0, 1.0, 2.0, 3.0};
  const orvik::OrthogonalPolyBasis b = orvik::orthogonal_poly_basis(t, 2);
  expect_near(b.alpha, Vector{1.5, 1.5}, 1e-14);
  expect_near(b.norm2, Vector{1.0, 4.0, 5.0, 4.0}, 1e-13);
  const double a = 3.0 / std::sqrt(20.0), c = 1.0 / std::sqrt(20.0);
  expect_near(b.basis, Matrix{{-a, 0.5}, {-c, -0.5}, {c, -0.5}, {a, 0.5}}, 1e-14);
  const Matrix map = orvik::orthogonal_poly_monomial_map(2, b.alpha, b.norm2);
  expect_near(map, Matrix{{1.0, -a, 0.5}, {0.0, 1.0 / std::sqrt(5.0), -1.5}, {0.0, 0.0, 0.5}}, 1e-14);

  // Bases are nested: the degree-1 basis is the first column of the degree-2 one.
  const orvik::OrthogonalPolyBasis linear = orvik::orthogonal_poly_basis(t, 1);
  expect_near(linear.basis, Matrix(b.basis.col(0)), 1e-15);
}

// Values computed with base R 4.2.2: poly(t, 3) on uneven times.
TEST(PolyBasis, UnevenTimesCubicMatchesR) {
  const Vector t = {0.0, 0.1, 0.35, 0.5, 0.8, 1.0};
  const orvik::OrthogonalPolyBasis b = orvik::orthogonal_poly_basis(t, 3);
  expect_near(b.alpha, Vector{0.45833333333333337, 0.530923090942227, 0.49406064198823263}, 1e-13);
  expect_near(b.norm2, Vector{1.0, 6.0, 0.7620833333333331, 0.0596589119737562, 0.0032376184460320544}, 1e-13);
  const Matrix expected = {
      {-0.5250252755855143, 0.4762539731858165, -0.3794700639964379},
      {-0.4104743063668564, 0.112180240017894, 0.3032405471004437},
      {-0.1240968833202125, -0.43976713466857237, 0.4209990543841355},
      {0.04772957050777394, -0.5252873595490202, -0.07071811255659255},
      {0.3913824781637468, -0.14361935946419413, -0.6586837873267668},
      {0.620484416601062, 0.5202396404780764, 0.3846323623952179}};
  expect_near(b.basis, expected, 1e-12);
}

TEST(PolyBasis, IntegerTimesQuadraticMatchesR) {
  const Vector t = {2.0, 3.0, 5.0, 7.0, 11.0, 13.0, 17.0};
  const orvik::OrthogonalPolyBasis b = orvik::orthogonal_poly_basis(t, 2);
  expect_near(b.alpha, Vector{8.285714285714285, 10.188861985472155}, 1e-12);
  // The absolute tolerance is loose because entries reach the thousands; 1e-9 on 3192 is about
  // 3e-13 relative.
  expect_near(b.norm2, Vector{1.0, 7.000000000000001, 185.42857142857147, 3192.237288135593}, 1e-9);
  const Matrix expected = {{-0.46160054217113705, 0.4421787715067574},  {-0.3881640922802743, 0.20369022106722443},
                           {-0.24129119249854886, -0.1670919781066921}, {-0.09441829271682343, -0.39628097500707404},
                           {0.1993275068466274, -0.42987936198723464},  {0.3462004066283528, -0.23428875206701352},
                           {0.6399462061918035, 0.581672074594032}};
  expect_near(b.basis, expected, 1e-12);
}

TEST(PolyBasis, PredictionAtNewTimesFollowsTheFittedPolynomials) {
  // poly(0:3, 2) columns are -3/sqrt(20) + 2/sqrt(20) t and (t - 1.5)^2 / 2 - 5/8.
  const Vector t = {0.0, 1.0, 2.0, 3.0};
  const orvik::OrthogonalPolyBasis b = orvik::orthogonal_poly_basis(t, 2);
  // New times lie outside and between the fitting times; prediction reuses alpha and norm2, so it
  // evaluates the fitted polynomials rather than orthogonalising on t_new.
  const Vector t_new = {-1.0, 0.25, 10.0};
  const Matrix predicted = orvik::orthogonal_poly_predict(t_new, 2, b.alpha, b.norm2);
  for (arma::uword i = 0; i < t_new.n_elem; ++i) {
    const double s = t_new[i];
    EXPECT_NEAR(predicted(i, 0), (2.0 * s - 3.0) / std::sqrt(20.0), 1e-13);
    EXPECT_NEAR(predicted(i, 1), (s - 1.5) * (s - 1.5) / 2.0 - 0.625, 1e-12);
  }
}

TEST(PolyBasis, DegreeLimitsFollowDistinctTimes) {
  const Vector five = arma::linspace<Vector>(0.0, 1.0, 5);
  // Five distinct times allow degree 4 at most; degree 5 is refused.
  EXPECT_EQ(orvik::orthogonal_poly_basis(five, 4).basis.n_cols, 4u);
  expect_invalid_argument([&] { orvik::orthogonal_poly_basis(five, 5); }, kDegreeMessage);

  // Repeated times count once, so two distinct values permit degree 1 only.
  const Vector repeated = {0.0, 0.0, 1.0, 1.0};
  EXPECT_EQ(orvik::orthogonal_poly_basis(repeated, 1).basis.n_cols, 1u);
  expect_invalid_argument([&] { orvik::orthogonal_poly_basis(repeated, 2); }, kDegreeMessage);

  // Distinct but numerically coincident times leave dependent powers.
  const Vector crowded = {1.0, 1.0 + 1e-15, 1.0 + 2e-15, 2.0};
  expect_invalid_argument([&] { orvik::orthogonal_poly_basis(crowded, 3); }, kDegreeMessage);

  // Degree 0 is allowed and yields one row per time with no columns.
  EXPECT_EQ(orvik::orthogonal_poly_basis(five, 0).basis.n_rows, 5u);
  EXPECT_EQ(orvik::orthogonal_poly_basis(five, 0).basis.n_cols, 0u);
}

TEST(PolyBasis, NaNTimeIsRefusedByUnique) {
  const Vector t = {0.0, arma::datum::nan, 1.0};
  try {
    orvik::orthogonal_poly_basis(t, 1);
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    // The NaN is reported by Armadillo's unique() as std::logic_error, not by the degree check's
    // invalid_argument.
    EXPECT_EQ(std::string(e.what()), "unique(): detected NaN");
  }
}

TEST(PolyDesign, OrthogonalDesignEqualsVandermondeTimesMap) {
  const Vector t = {0.0, 0.1, 0.35, 0.5, 0.8, 1.0, 1.7};
  const orvik::PolyDesign design = orvik::poly_design_matrix(t, 4, "orthogonal");
  ASSERT_EQ(design.design.n_cols, 5u);
  expect_near(Matrix(design.design.col(0)), Matrix(t.n_elem, 1, arma::fill::ones), 0.0);
  Matrix vandermonde(t.n_elem, 5);
  for (arma::uword i = 0; i < t.n_elem; ++i) {
    for (arma::uword k = 0; k < 5; ++k) vandermonde(i, k) = std::pow(t[i], static_cast<double>(k));
  }
  const Vector beta = {0.3, -1.2, 2.5, 0.7, -0.4};
  // For any coefficients, design * beta equals powers of t times monomial_map * beta, so the map
  // turns orthogonal-basis coefficients into power coefficients; it is upper triangular because
  // column k uses powers up to k only.
  expect_near(design.design * beta, vandermonde * (design.monomial_map * beta), 1e-10);
  EXPECT_TRUE(design.monomial_map.is_trimatu());
}

TEST(PolyDesign, RawDesignIsVandermonde) {
  const Vector t = {-1.0, 0.5, 2.0, 3.0};
  // Raw columns are t^0..t^3, with an identity map and empty alpha and norm2 since no recurrence
  // is used.
  const orvik::PolyDesign design = orvik::poly_design_matrix(t, 3, "raw");
  const Matrix expected = {{1, -1, 1, -1}, {1, 0.5, 0.25, 0.125}, {1, 2, 4, 8}, {1, 3, 9, 27}};
  expect_near(design.design, expected, 0.0);
  expect_near(design.monomial_map, Matrix(4, 4, arma::fill::eye), 0.0);
  EXPECT_TRUE(design.alpha.is_empty());
  EXPECT_TRUE(design.norm2.is_empty());
}

TEST(PolyDesign, BasisNameIsExact) {
  const Vector t = {0.0, 1.0, 2.0};
  // Matching is case-sensitive; empty and other names get the same message.
  for (const char* name : {"Orthogonal", "RAW", "", "poly"}) {
    expect_invalid_argument([&] { orvik::poly_design_matrix(t, 1, name); }, "basis must be 'orthogonal' or 'raw'.");
  }
}

TEST(GaussLegendre, RuleIntegratesPolynomialsExactly) {
  const orvik::GaussLegendreRule& rule = orvik::gauss_legendre_32();
  ASSERT_EQ(rule.nodes.n_elem, 32u);
  ASSERT_EQ(rule.weights.n_elem, 32u);
  // Weights sum to 2, the length of [-1, 1], so constants integrate exactly.
  EXPECT_NEAR(arma::accu(rule.weights), 2.0, 1e-14);
  EXPECT_TRUE(rule.nodes.is_sorted("ascend"));
  for (arma::uword j = 0; j < 32; ++j) {
    EXPECT_GT(rule.weights[j], 0.0);
    EXPECT_NEAR(rule.nodes[j], -rule.nodes[31 - j], 1e-14);
    EXPECT_NEAR(rule.weights[j], rule.weights[31 - j], 1e-14);
  }
  // Standard tabulated outermost and innermost node/weight of the 32-point rule.
  EXPECT_NEAR(rule.nodes[31], 0.9972638618494816, 1e-14);
  EXPECT_NEAR(rule.weights[31], 0.0070186100094701, 1e-14);
  EXPECT_NEAR(rule.nodes[16], 0.0483076656877383, 1e-14);
  EXPECT_NEAR(rule.weights[16], 0.0965400885147278, 1e-14);
  // Exact up to degree 63: the integral of x^62 over [-1, 1] is 2/63.
  double integral = 0.0;
  // A 32-point Gauss rule is exact to degree 2 * 32 - 1 = 63; x^62 is the highest even power in
  // that range, so its integral is nonzero.
  for (arma::uword j = 0; j < 32; ++j) integral += rule.weights[j] * std::pow(rule.nodes[j], 62.0);
  EXPECT_NEAR(integral, 2.0 / 63.0, 1e-14);
  // One rule per process.
  EXPECT_EQ(&orvik::gauss_legendre_32(), &rule);
}

}  // namespace

namespace {

// Pearson's r of the stored pair distances, two passes, as a plain loop.
double plain_dist_dist(const Matrix& X, const Matrix& Y) {
  // Each pair i < j of rows gives one distance in X and the matching one in Y, n(n - 1)/2 pairs in
  // all, e.g. 3 for n = 3.
  std::vector<double> dx, dy;
  for (arma::uword i = 0; i < X.n_rows; ++i) {
    for (arma::uword j = i + 1; j < X.n_rows; ++j) {
      dx.push_back(arma::norm(X.row(i) - X.row(j)));
      dy.push_back(arma::norm(Y.row(i) - Y.row(j)));
    }
  }
  double mx = 0, my = 0;
  for (std::size_t k = 0; k < dx.size(); ++k) mx += dx[k], my += dy[k];
  // Means first, then centred sums in a second pass, avoiding the cancellation in raw sums of
  // squares.
  mx /= dx.size(), my /= dy.size();
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t k = 0; k < dx.size(); ++k) {
    sxx += (dx[k] - mx) * (dx[k] - mx), syy += (dy[k] - my) * (dy[k] - my), sxy += (dx[k] - mx) * (dy[k] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

TEST(DistDistCorrelation, MatchesStoredDistancesAndIsTheSameOnAnyNumberOfThreads) {
  arma::arma_rng::set_seed(11);
  for (arma::uword n : {3u, 4u, 9u, 700u}) {
    const Matrix X(n, 3, arma::fill::randn);
    // Y appends two random columns to X, doubles it and shifts it by 1e3; the shift leaves
    // distances unchanged, so Y's distances differ from twice X's only through the added columns.
    const Matrix Y = arma::join_rows(X, Matrix(n, 2, arma::fill::randn)) * 2.0 + 1e3;
    const double expected = plain_dist_dist(X, Y);
    const double one = orvik::dist_dist_correlation(X, Y, 1);
    EXPECT_NEAR(one, expected, 1e-12) << n;
    // Exact equality: 2, 3 and 5 threads must reproduce the single-thread result bit for bit, so
    // the sum cannot depend on how pairs are split.
    for (unsigned threads : {2u, 3u, 5u}) EXPECT_EQ(orvik::dist_dist_correlation(X, Y, threads), one) << n;
  }
}

TEST(DistDistCorrelation, ConstantDistancesGiveZero) {
  // Every pair of a regular simplex is at one distance, large enough that raw
  // sums of squares would leave rounding noise above the threshold.
  const Matrix simplex = arma::eye(4, 4) * 1e6;
  arma::arma_rng::set_seed(12);
  const Matrix other(4, 2, arma::fill::randn);
  // Constant distances on either side must give exactly 0 rather than NaN, on one thread or two.
  EXPECT_EQ(orvik::dist_dist_correlation(simplex, other, 2), 0.0);
  EXPECT_EQ(orvik::dist_dist_correlation(other, simplex, 1), 0.0);
}

}  // namespace
