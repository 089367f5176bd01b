/*
 * Tests the lasso routines. It checks the coordinate-descent solver against hand-worked one-column
 * answers and the subgradient optimality conditions. It checks fold counting and labelling by row
 * position, the log-spaced penalty grid and first-minimum penalty selection. Last, it runs the
 * cross-validated adjustment on designs whose answer is known: an orthogonal covariate, points
 * uncorrelated with any covariate, a single row, and a repeatable random case. Each case pins
 * either a value or the exact error message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "orvik/lasso.hpp"

namespace {

using orvik::IndexVector;
using orvik::Matrix;
using orvik::Vector;

// Reseeding before each draw makes every call with the same seed return the same matrix, so every
// test sees fixed data.
Matrix sample_points(arma::uword n, arma::uword p, int seed) {
  arma::arma_rng::set_seed(seed);
  return Matrix(n, p, arma::fill::randn);
}

TEST(LassoCd, SingleColumnIsSoftThresholdedLeastSquares) {
  // One column: beta = S(x·y / m, lambda) / (x·x / m).
  const Matrix X = Vector{1.0, 2.0, -1.0, 0.0};  // x·x / m = 6 / 4
  const Vector y = {2.0, 3.0, -1.0, 1.0};          // x·y / m = 9 / 4
  const Vector pf = {1.0};
  const Vector none;
  // With lambda 0.5 the soft threshold shrinks 2.25 to 1.75, and dividing by 1.5 gives about
  // 1.1667.
  EXPECT_NEAR(orvik::lasso_cd(X, y, pf, none, 1000, 0.5, 1e-12)(0), (2.25 - 0.5) / 1.5, 1e-12);
  // Lambda 3.0 exceeds |x·y / m| = 2.25, so the soft threshold gives an exact zero rather than a
  // small value.
  EXPECT_EQ(orvik::lasso_cd(X, y, pf, none, 1000, 3.0, 1e-12)(0), 0.0);
  // Unpenalised: plain least squares whatever lambda.
  EXPECT_NEAR(orvik::lasso_cd(X, y, Vector{0.0}, none, 1000, 100.0, 1e-12)(0), 1.5, 1e-12);
}

TEST(LassoCd, SolutionSatisfiesTheOptimalityConditions) {
  const Matrix X = sample_points(40, 6, 1);
  const Vector y = X * Vector{1.5, 0.0, -2.0, 0.3, 0.0, 0.8} + 0.5 * sample_points(40, 1, 2);
  const Vector pf = {0.0, 1.0, 1.0, 2.0, 1.0, 0.5};
  const double lambda = 0.2;
  const Vector beta = orvik::lasso_cd(X, y, pf, Vector(), 1000, lambda, 1e-12);
  // The gradient of the mean squared loss, one entry per column. It is compared with each column's
  // bound lambda · pf(k).
  const Vector gradient = X.t() * (y - X * beta) / 40.0;
  for (arma::uword k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const double bound = lambda * pf(k);
    if (beta(k) != 0.0) {
      // A nonzero coefficient must sit exactly on its bound, with the coefficient's sign.
      EXPECT_NEAR(gradient(k), bound * (beta(k) > 0 ? 1.0 : -1.0), 1e-9);
    } else {
      // A zero coefficient needs only a gradient inside the bound.
      EXPECT_LE(std::abs(gradient(k)), bound + 1e-9);
    }
  }
  EXPECT_NE(beta(0), 0.0);  // unpenalised
}

TEST(LassoCd, FlatColumnsKeepTheirWarmStartAndZeroSweepsReturnIt) {
  Matrix X = sample_points(10, 3, 3);
  X.col(1).zeros();
  const Vector y = sample_points(10, 1, 4);
  const Vector pf = {1.0, 1.0, 1.0};
  const Vector warm = {0.25, 7.0, -0.5};
  // Column 1 is all zeros, so its coefficient comes back as the warm start 7.0 bit for bit.
  EXPECT_EQ(orvik::lasso_cd(X, y, pf, warm, 1000, 0.01, 1e-7)(1), 7.0);
  // A sweep limit of zero or below returns the warm start unchanged.
  EXPECT_TRUE(arma::all(orvik::lasso_cd(X, y, pf, warm, 0, 0.01, 1e-7) == warm));
  EXPECT_TRUE(arma::all(orvik::lasso_cd(X, y, pf, warm, -3, 0.01, 1e-7) == warm));
}

TEST(LassoFolds, FoldCountAndAssignmentByRowPosition) {
  // Nine rows with five folds asked for give four folds. Labels then cycle by row position, 0, 1,
  // 2, 3, 0, …
  EXPECT_EQ(orvik::lasso_fold_count(9, 5), 4);
  EXPECT_TRUE(arma::all(orvik::lasso_fold_labels(9, 5) == IndexVector{0, 1, 2, 3, 0, 1, 2, 3, 0}));
  // Requests of -4, 0 and 1 all end up as two folds for six rows.
  for (const std::int32_t k : {-4, 0, 1}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(orvik::lasso_fold_count(6, k), 2);
    EXPECT_TRUE(arma::all(orvik::lasso_fold_labels(6, k) == IndexVector{0, 1, 0, 1, 0, 1}));
  }
  // Three rows cap the count at two; 100 rows keep the five or ten asked for.
  EXPECT_EQ(orvik::lasso_fold_count(3, 5), 2);
  EXPECT_EQ(orvik::lasso_fold_count(100, 5), 5);
  EXPECT_EQ(orvik::lasso_fold_count(100, 10), 10);
}

TEST(LassoPenalty, GridIsLogEvenlySpacedAndDecreasing) {
  // From 2.0 down to 2.0 · 0.01 = 0.02 in three points, so each step divides by 10.
  const Vector grid = orvik::lasso_penalty_grid(2.0, 3, 0.01);
  ASSERT_EQ(grid.n_elem, 3u);
  EXPECT_NEAR(grid(0), 2.0, 1e-14);
  EXPECT_NEAR(grid(1), 0.2, 1e-14);
  EXPECT_NEAR(grid(2), 0.02, 1e-15);
  // A single point is the smallest penalty, 0.02, not the largest.
  const Vector single = orvik::lasso_penalty_grid(2.0, 1, 0.01);
  ASSERT_EQ(single.n_elem, 1u);
  EXPECT_NEAR(single(0), 0.02, 1e-15);
  EXPECT_TRUE(orvik::lasso_penalty_grid(2.0, 0, 0.01).is_empty());
  // A negative count is read as an enormous one; Armadillo refuses the allocation.
  try {
    orvik::lasso_penalty_grid(2.0, -1, 0.01);
    FAIL() << "expected an allocation error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "arma::memory::acquire(): requested size is too large");
  }
}

TEST(LassoPenalty, SelectionTakesTheFirstMinimumAndSkipsNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Indices 1 and 2 tie at 1.0; the earlier index wins.
  EXPECT_EQ(orvik::lasso_select_penalty(Vector{3.0, 1.0, 1.0, 2.0}), 1u);
  // NaN entries are passed over; the first 2.0 is at index 1.
  EXPECT_EQ(orvik::lasso_select_penalty(Vector{nan, 2.0, nan, 2.0, 5.0}), 1u);
  // All entries are NaN, so the result falls back to index 0.
  EXPECT_EQ(orvik::lasso_select_penalty(Vector{nan, nan}), 0u);
  EXPECT_EQ(orvik::lasso_select_penalty(Vector{4.0}), 0u);
  try {
    orvik::lasso_select_penalty(Vector());
    FAIL() << "expected an error for an empty error vector";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "index_min(): object has no elements");
  }
}

// Target column t and covariate c whose centred versions are orthogonal
// (c has mean 0 and is antisymmetric about the middle of t).
struct OrthogonalDesign {
  Vector target{1, 2, 3, 4, 5, 6, 7, 8};
  // Centred, the target runs -3.5 … 3.5. Its dot product with this covariate is -3.5 + 2.5 + 1.5 -
  // 0.5 + 0.5 - 1.5 - 2.5 + 3.5 = 0.
  Vector covariate{1, -1, -1, 1, 1, -1, -1, 1};
  Matrix model() const { return arma::join_rows(target, covariate); }
};

TEST(LassoCvAdjust, OrthogonalTargetIsFittedByPlainLeastSquares) {
  // With orthogonal standardised columns the unpenalised target coefficient is
  // the least-squares slope at every penalty, so S = t · slope on the raw scale.
  const OrthogonalDesign design;
  // Each column of V is noise plus a multiple of the covariate. A penalty factor of 0 leaves the
  // target unpenalised and 1 penalises the covariate.
  const Matrix V = sample_points(8, 3, 11) + design.covariate * Matrix{{1.0, -0.5, 2.0}};
  const IndexVector cols = {0};
  const Vector pf = {0.0, 1.0};
  const Matrix S = orvik::lasso_cv_adjust(design.model(), V, cols, pf, 20, 0.01, 5);
  const Vector centred_target = design.target - arma::mean(design.target);
  // One least-squares slope per column of V, of that column on the centred target.
  const arma::rowvec slope = centred_target.t() * V / arma::dot(centred_target, centred_target);
  EXPECT_TRUE(arma::approx_equal(S, design.target * slope, "absdiff", 1e-9));
}

TEST(LassoCvAdjust, ZeroWhenNoCovariateCorrelatesWithThePoints) {
  const OrthogonalDesign design;
  const IndexVector cols = {0};
  const Vector pf = {0.0, 1.0};
  // Points correlated with the target only: lambda_max is 0, and the target
  // contributes nothing (no fit is made).
  const Matrix V = design.target * Matrix{{1.0, 2.0}};
  // S keeps the shape of V, 8 rows by 2 columns, even when nothing is fitted.
  const Matrix S = orvik::lasso_cv_adjust(design.model(), V, cols, pf, 10, 0.01, 5);
  EXPECT_TRUE(arma::all(arma::vectorise(S) == 0.0));
  EXPECT_EQ(S.n_rows, 8u);
  EXPECT_EQ(S.n_cols, 2u);

  // A constant covariate never raises lambda_max either.
  const Matrix constant_model = arma::join_rows(design.target, Vector(8, arma::fill::value(4.0)));
  // The constant covariate is paired with random points, which still give an all-zero result.
  const Matrix S_const = orvik::lasso_cv_adjust(constant_model, sample_points(8, 2, 12), cols, pf, 10, 0.01, 5);
  EXPECT_TRUE(arma::all(arma::vectorise(S_const) == 0.0));

  // One row: every deviation is zero.
  const Matrix S_one = orvik::lasso_cv_adjust(Matrix{{1.0, 2.0}}, Matrix{{3.0, 4.0, 5.0}}, cols, pf, 10, 0.01, 5);
  EXPECT_TRUE(arma::all(arma::vectorise(S_one) == 0.0));
}

TEST(LassoCvAdjust, DeterministicAndSizeChecked) {
  const Matrix M = sample_points(23, 4, 13);
  const Matrix V = M.cols(0, 1) * Matrix{{1.0, 0.5, 0.0}, {-1.0, 0.0, 2.0}} + 0.3 * sample_points(23, 3, 14);
  const IndexVector cols = {0};
  const Vector pf = {0.0, 1.0, 1.0, 1.0};
  // The same inputs run twice. The memcmp below demands identical bits, not merely close values.
  const Matrix first = orvik::lasso_cv_adjust(M, V, cols, pf, 30, 0.01, 5);
  const Matrix second = orvik::lasso_cv_adjust(M, V, cols, pf, 30, 0.01, 5);
  ASSERT_EQ(first.n_rows, 23u);
  ASSERT_EQ(first.n_cols, 3u);
  EXPECT_EQ(std::memcmp(first.memptr(), second.memptr(), first.n_elem * sizeof(double)), 0);
  // The result lies in the span of the raw target column.
  for (arma::uword l = 0; l < 3; ++l) {
    // The ratio is read from row 0. Every other row must then follow the raw target column by the
    // same factor.
    const double scale = first(0, l) / M(0, 0);
    EXPECT_TRUE(arma::approx_equal(first.col(l), M.col(0) * scale, "absdiff", 1e-10));
  }
  // A count argument of 0, in place of 30, raises std::logic_error.
  EXPECT_THROW(orvik::lasso_cv_adjust(M, V, cols, pf, 0, 0.01, 5), std::logic_error);
  // Only two penalty factors for a four-column model raises std::out_of_range.
  EXPECT_THROW(orvik::lasso_cv_adjust(M, V, cols, Vector{0.0, 1.0}, 30, 0.01, 5), std::out_of_range);
}

}  // namespace
