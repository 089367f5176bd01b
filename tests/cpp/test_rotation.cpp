/*
 * Tests the rotation routines. It checks that right_singular_vectors reproduces Armadillo's full
 * divide-and-conquer SVD bit for bit across shapes and ranks, and the eigenvalue scaling and
 * finite-input check of ena_svd. It also checks label truncation, between-group scatter computed
 * by hand, the error messages and direction of gmr_direction, and gmr_axis with row subsets and
 * out-of-range indices. Exact-bit comparisons go through bit_identical, and sample_points gives
 * each case fixed data from a seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "orvik/rotation.hpp"

namespace {

using orvik::IndexVector;
using orvik::Matrix;
using orvik::Vector;

// Same shape and same bytes. The n_elem check keeps memcmp from being handed the pointers of empty
// matrices.
bool bit_identical(const Matrix& a, const Matrix& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
         (a.n_elem == 0 || std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0);
}

// Deterministic pseudo-random test data.
Matrix sample_points(arma::uword n, arma::uword p, int seed) {
  arma::arma_rng::set_seed(seed);
  return Matrix(n, p, arma::fill::randn);
}

// A named matrix, so SCOPED_TRACE can report which shape failed.
struct Shape {
  const char* name;
  Matrix points;
};

// Tall matrices take both of dgesdd's tall routes (QR first when n >= 11p/6,
// direct bidiagonalisation below that); 150 columns reach the blocked
// bidiagonalisation; rank-deficient ones have exact null spaces.
std::vector<Shape> svd_shapes() {
  std::vector<Shape> shapes;
  shapes.push_back({"tall, QR route", sample_points(200, 6, 1)});
  shapes.push_back({"tall, direct route", sample_points(15, 10, 2)});
  shapes.push_back({"tall, units x 66 dims", sample_points(2000, 66, 3)});
  shapes.push_back({"tall, blocked", sample_points(400, 150, 4)});
  shapes.push_back({"tall, blocked direct", sample_points(200, 150, 5)});
  shapes.push_back({"square", sample_points(12, 12, 6)});
  shapes.push_back({"square, large", sample_points(140, 140, 7)});
  shapes.push_back({"wide", sample_points(4, 9, 8)});
  shapes.push_back({"single row", sample_points(1, 5, 9)});
  shapes.push_back({"single column", sample_points(30, 1, 10)});
  // Magnitudes LAPACK rescales before decomposing.
  shapes.push_back({"tall, tiny values", sample_points(300, 10, 15) * 1e-140});
  shapes.push_back({"tall, huge values", sample_points(300, 10, 16) * 1e140});

  Matrix tall_deficient = sample_points(60, 8, 11);
  tall_deficient.col(3).zeros();
  // Column 5 is a linear combination of columns 1 and 2, so with the zero column 3 the rank drops
  // by two.
  tall_deficient.col(5) = tall_deficient.col(1) - 2 * tall_deficient.col(2);
  shapes.push_back({"tall, rank-deficient", tall_deficient});

  Matrix square_deficient = sample_points(7, 7, 12);
  // Row 6 is the sum of rows 0 and 1, giving an exact null direction in the square case.
  square_deficient.row(6) = square_deficient.row(0) + square_deficient.row(1);
  shapes.push_back({"square, rank-deficient", square_deficient});

  Matrix wide_deficient = sample_points(5, 12, 13);
  wide_deficient.row(4) = wide_deficient.row(3);
  shapes.push_back({"wide, rank-deficient", wide_deficient});

  Matrix centred = sample_points(40, 5, 14);
  centred.each_row() -= arma::mean(centred, 0);  // centred columns are rank-deficient by one
  shapes.push_back({"centred, n = p + 35", centred});
  return shapes;
}

TEST(RightSingularVectors, MatchFullDivideAndConquerSvdBitForBit) {
  for (const Shape& shape : svd_shapes()) {
    SCOPED_TRACE(shape.name);
    Matrix U, V;
    Vector s;
    // The reference is Armadillo's full divide-and-conquer SVD, whose U, s and V the economy
    // routine must match in V and s exactly.
    ASSERT_TRUE(arma::svd(U, s, V, shape.points, "dc"));
    const orvik::RightSingularVectors economy = orvik::right_singular_vectors(shape.points);
    EXPECT_TRUE(bit_identical(economy.singular_values, s));
    EXPECT_TRUE(bit_identical(economy.right_vectors, V));
    // V is square in the column count even for wide input: the 4 × 9 shape gives a 9 × 9 V.
    EXPECT_EQ(economy.right_vectors.n_rows, shape.points.n_cols);
    EXPECT_EQ(economy.right_vectors.n_cols, shape.points.n_cols);
  }
}

TEST(RightSingularVectors, EmptyInputGivesIdentity) {
  // No units: the singular values are empty and the right vectors are the 3 × 3 identity.
  const auto no_units = orvik::right_singular_vectors(Matrix(0, 3));
  EXPECT_TRUE(no_units.singular_values.is_empty());
  EXPECT_TRUE(bit_identical(no_units.right_vectors, arma::eye<Matrix>(3, 3)));
  const auto no_dims = orvik::right_singular_vectors(Matrix(4, 0));
  EXPECT_TRUE(no_dims.right_vectors.is_empty());
}

TEST(EnaSvd, EigenvaluesAreSquaredSingularValuesOverMaxOneNMinusOne) {
  const Matrix tall = sample_points(10, 3, 21);
  const Vector s = arma::svd(tall);
  const orvik::RotationResult r = orvik::ena_svd(tall);
  // Ten rows divide the squared singular values by 10 - 1 = 9.
  EXPECT_TRUE(arma::approx_equal(r.eigenvalues, arma::square(s) / 9.0, "reldiff", 1e-14));
  const orvik::LabelList expected_names = {"SVD1", "SVD2", "SVD3"};
  EXPECT_EQ(r.column_names, expected_names);

  // n = 1 divides by 1; n = 2 by 1; trailing eigenvalues are zero.
  const Matrix one_row = {{1.0, -2.0, 2.0}};
  // One row gives one singular value, the row's norm 3, so 3² / max(1, 0) = 9.
  EXPECT_NEAR(orvik::ena_svd(one_row).eigenvalues(0), 9.0, 1e-13);
  const Matrix two_rows = sample_points(2, 5, 22);
  const Vector s2 = arma::svd(two_rows);
  const Vector eig2 = orvik::ena_svd(two_rows).eigenvalues;
  ASSERT_EQ(eig2.n_elem, 5u);
  EXPECT_NEAR(eig2(0), s2(0) * s2(0), 1e-12);
  EXPECT_NEAR(eig2(1), s2(1) * s2(1), 1e-12);
  // Two rows have rank at most 2, so eigenvalues 3 to 5 are exactly zero.
  EXPECT_EQ(eig2(2), 0.0);
  EXPECT_EQ(eig2(4), 0.0);
}

TEST(EnaSvd, RefusesNonFiniteInput) {
  Matrix points = sample_points(4, 3, 23);
  points(2, 1) = std::numeric_limits<double>::quiet_NaN();
  try {
    orvik::ena_svd(points);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ena_svd: input matrix must not contain NaN or Inf");
  }
  // Infinity is refused as NaN is.
  points(2, 1) = -std::numeric_limits<double>::infinity();
  EXPECT_THROW(orvik::ena_svd(points), std::invalid_argument);
}

TEST(GroupLabels, TruncateTowardZeroAndSendInvalidValuesToZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const Vector target = {0.7, 1.9, -3.0, std::nan(""), inf, -inf, 2.0, -0.5, 1e30};
  const IndexVector labels = orvik::group_labels(target);
  // Truncation sends 0.7 to 0 and 1.9 to 1, and -0.5 truncates to zero. 1e30 saturates at the
  // largest uword instead of being sent to 0.
  const IndexVector expected = {0, 1, 0, 0, 0, 0, 2, 0, std::numeric_limits<arma::uword>::max()};
  EXPECT_TRUE(arma::all(labels == expected));
}

TEST(GroupScatter, HandComputedScatterWithUngroupedRows) {
  // Overall mean 4 includes the row labelled 5; group 0 mean 1, group 1 mean 4.
  const Matrix S = Vector{0.0, 2.0, 4.0, 10.0};
  const IndexVector labels = {0, 0, 1, 5};
  // Labels below the count of 2 form groups: 2·(1 - 4)² + 1·(4 - 4)² = 18.
  EXPECT_DOUBLE_EQ(orvik::group_scatter(S, labels, 2)(0, 0), 2 * 9.0 + 0.0);
  // With six groups the row labelled 5 forms its own group: + 1 · 6².
  EXPECT_DOUBLE_EQ(orvik::group_scatter(S, labels, 6)(0, 0), 18.0 + 36.0);
  // A huge count visits only the labels present.
  EXPECT_DOUBLE_EQ(orvik::group_scatter(S, labels, std::numeric_limits<arma::uword>::max())(0, 0), 54.0);
}

TEST(GroupScatter, TwoDimensionalMatchesOuterProducts) {
  const Matrix S = {{1.0, 0.0}, {3.0, 2.0}, {-1.0, 4.0}, {5.0, -2.0}, {0.0, 1.0}};
  const IndexVector labels = {1, 0, 1, 0, 2};
  // Overall mean (1.6, 1); group 0 mean (4, 0), group 1 mean (0, 2), group 2 (0, 1).
  const Vector d0 = {2.4, -1.0}, d1 = {-1.6, 1.0}, d2 = {-1.6, 0.0};
  // Each outer product is weighted by its group size, 2, 2 and 1.
  const Matrix expected = 2 * d0 * d0.t() + 2 * d1 * d1.t() + d2 * d2.t();
  EXPECT_TRUE(arma::approx_equal(orvik::group_scatter(S, labels, 3), expected, "absdiff", 1e-12));
}

TEST(GmrDirection, ErrorMessages) {
  const Matrix S = sample_points(6, 3, 31);
  const Vector target = {0, 1, 0, 1, 0, 1};
  // Returns the runtime_error message, or "no error" when the call succeeds.
  auto message_of = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  };
  // A categorical target needs at least two groups.
  EXPECT_EQ(message_of([&] { orvik::gmr_direction(S, target, true, 1); }),
            "gmr_direction: x_n_groups must be >= 2 for categorical target");
  // A constant target centres to all zeros.
  EXPECT_EQ(message_of([&] { orvik::gmr_direction(S, Vector(6, arma::fill::value(3.0)), false, 0); }),
            "gmr_direction: target has zero variance after centering");
  // All-zero points make S' · target zero whatever the target.
  EXPECT_EQ(message_of([&] { orvik::gmr_direction(Matrix(6, 3, arma::fill::zeros), target, false, 0); }),
            "gmr_direction: resulting direction has zero norm");
}

TEST(GmrDirection, ContinuousPointsTowardLargerTargets) {
  const Matrix S = sample_points(20, 4, 32);
  const Vector target = arma::linspace<Vector>(-1.0, 3.0, 20) + 0.3 * S.col(2);
  const Vector direction = orvik::gmr_direction(S, target, false, 0);
  // The direction comes back with unit length.
  EXPECT_NEAR(arma::norm(direction), 1.0, 1e-14);
  const Vector projected = S * direction;
  // Its sign is such that projections rise with the target.
  EXPECT_GT(arma::as_scalar(arma::cov(projected, target)), 0.0);
  // The direction is S's regression on the centred target, normalised.
  const Vector centred = target - arma::mean(target);
  const Vector expected = arma::normalise(S.t() * centred);
  EXPECT_TRUE(arma::approx_equal(direction, expected, "absdiff", 1e-13));
}

TEST(GmrDirection, TwoGroupsGiveTheMeanDifference) {
  const Matrix S = sample_points(9, 3, 33);
  const Vector target = {0, 1, 1, 0, 1, 0, 0, 1, 1};
  const Vector direction = orvik::gmr_direction(S, target, true, 2);
  const Vector difference = (arma::mean(S.rows(arma::find(target == 0)), 0) -
                             arma::mean(S.rows(arma::find(target == 1)), 0)).t();
  // The direction's sign is not pinned against the mean difference, so only the absolute cosine is
  // compared with 1.
  EXPECT_NEAR(std::abs(arma::dot(direction, arma::normalise(difference))), 1.0, 1e-12);
}

TEST(GmrAxis, NoCovariatesProjectsOnTheTarget) {
  const Matrix V = sample_points(12, 3, 41);
  const Vector target = arma::regspace<Vector>(1, 12);
  const Matrix model(0, 0);  // never read: no covariate columns
  const IndexVector cols, all_rows;
  const orvik::LassoSettings lasso;
  // The braced argument gives, in order, the model, the target, the column list, the categorical
  // flag, the group count and the row subset. An empty subset means every row.
  const Vector x = orvik::gmr_axis(V, {model, target, cols, false, 0, all_rows}, lasso);
  const Vector expected = arma::normalise(V.t() * (target - arma::mean(target)));
  EXPECT_TRUE(arma::approx_equal(x, expected, "absdiff", 1e-13));

  // A subset listing every row in order is the same as no subset, bit for bit.
  const IndexVector every_row = arma::regspace<IndexVector>(0, 11);
  const Vector x_subset = orvik::gmr_axis(V, {model, target, cols, false, 0, every_row}, lasso);
  // Listing all rows in order must not change a single bit of the axis.
  EXPECT_TRUE(bit_identical(x, x_subset));

  // A subset uses only its rows (duplicates count twice).
  const IndexVector some_rows = {0, 3, 3, 7, 10};
  const Vector x_some = orvik::gmr_axis(V, {model, target, cols, false, 0, some_rows}, lasso);
  const Vector t_some = target.elem(some_rows);
  // Row 3 appears twice, so it enters both the mean and the projection twice.
  const Vector expected_some = arma::normalise(Matrix(V.rows(some_rows)).t() * (t_some - arma::mean(t_some)));
  EXPECT_TRUE(arma::approx_equal(x_some, expected_some, "absdiff", 1e-13));
}

TEST(GmrAxis, OutOfRangeIndicesFailWithBoundsErrors) {
  const Matrix V = sample_points(6, 2, 42);
  const Vector target = {1, 2, 3, 4, 5, 6};
  const Matrix model = arma::join_rows(target, Vector{1, 0, 1, 1, 0, 0});
  const orvik::LassoSettings lasso;
  const IndexVector no_subset, bad_subset = {0, 6};
  const IndexVector target_col = {0}, bad_col = {2};
  // Row index 6 is past the last of six rows.
  EXPECT_THROW(orvik::gmr_axis(V, {model, target, target_col, false, 0, bad_subset}, lasso), std::out_of_range);
  // Column 2 is past the last of the model's two columns.
  EXPECT_THROW(orvik::gmr_axis(V, {model, target, bad_col, false, 0, no_subset}, lasso), std::out_of_range);
  // A target shorter than the points.
  const Vector short_target = {1, 2, 3};
  // A target of three entries against six rows of points also fails with out_of_range.
  EXPECT_THROW(orvik::gmr_axis(V, {model, short_target, target_col, false, 0, no_subset}, lasso),
               std::out_of_range);
}

}  // namespace
