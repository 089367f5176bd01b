/*
 * Tests the modeling core directly. It checks that node_positions and directed_node_positions
 * reject NaN or Inf in either input matrix with an invalid_argument naming the routine. It also
 * checks that an adjacency with no connection columns yields a zero-row node table and zero
 * centroids, and that center_points matches Armadillo's column-mean subtraction exactly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "orvik/modeling.hpp"

namespace {

// The Python entry points guard their arguments first; called directly the
// core routines refuse non-finite input with their own message.
template <typename Call>
std::string invalid_argument_message(Call call) {
  // Only std::invalid_argument is caught here; any other exception type escapes and fails the
  // test.
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(NodePositions, CoreRefusesNonFiniteInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Two units: adjacency rows and point rows must agree in count.
  orvik::Matrix adj(2, 3, arma::fill::ones), points(2, 1, arma::fill::ones);
  orvik::Matrix bad_adj = adj, bad_points = points;
  bad_adj(1, 2) = nan;
  bad_points(0, 0) = -inf;
  EXPECT_EQ(invalid_argument_message([&] { orvik::node_positions(bad_adj, points, 1); }),
            "node_positions: input matrices must not contain NaN or Inf");
  EXPECT_EQ(invalid_argument_message([&] { orvik::node_positions(adj, bad_points, 1); }),
            "node_positions: input matrices must not contain NaN or Inf");

  // Four columns per unit for the directed routine; a single Inf in row 0 is enough to be refused.
  orvik::Matrix lw(2, 4, arma::fill::ones), bad_lw = lw;
  bad_lw(0, 3) = inf;
  // The check fires with either setting of the combine flag.
  for (bool combine : {false, true}) {
    EXPECT_EQ(invalid_argument_message([&] { orvik::directed_node_positions(bad_lw, points, 1, combine); }),
              "directed_node_positions: input matrices must not contain NaN or Inf");
    EXPECT_EQ(invalid_argument_message([&] { orvik::directed_node_positions(lw, bad_points, 1, combine); }),
              "directed_node_positions: input matrices must not contain NaN or Inf");
  }
}

TEST(NodePositions, EmptyNetworkLayout) {
  // No connection columns means no codes: empty nodes, zero centroids.
  const orvik::NodePositions r = orvik::node_positions(orvik::Matrix(3, 0), orvik::Matrix(3, 2, arma::fill::ones), 2);
  EXPECT_EQ(r.nodes.n_rows, 0u);
  EXPECT_EQ(r.nodes.n_cols, 2u);
  ASSERT_EQ(r.centroids.n_rows, 3u);
  ASSERT_EQ(r.centroids.n_cols, 2u);
  EXPECT_TRUE(arma::all(arma::vectorise(r.centroids) == 0.0));
}

}  // namespace

TEST(CenterPoints, MatchesArmadillosColumnMeansBitForBit) {
  arma::arma_rng::set_seed(5);
  // Row counts from 1 to 2001. The zero tolerance below turns approx_equal into a bit-for-bit
  // comparison.
  for (const arma::uword n : {1u, 2u, 7u, 1000u, 2001u}) {
    const orvik::Matrix values = arma::randn<orvik::Matrix>(n, 13) * 1e3 + 7.3;
    orvik::Matrix expected = values;
    expected.each_row() -= arma::mean(values, 0);
    EXPECT_TRUE(arma::approx_equal(orvik::center_points(values), expected, "absdiff", 0.0)) << n << " rows";
  }
}
