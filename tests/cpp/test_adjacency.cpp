/*
 * Tests the pair-indexing helpers. It checks the column order of connection_indices against a
 * closed form, that folding a symmetric directed network gives twice its upper triangle, and the
 * argument limits of choose_two and connection_indices.
 */
#include <gtest/gtest.h>

#include "orvik/adjacency.hpp"

namespace {

TEST(Adjacency, PairOrderMatchesClosedForm) {
  // k(r, c) = c(c-1)/2 + r for every pair of a 7-code network.
  const orvik::IndexMatrix pairs = orvik::connection_indices(7);
  // Seven codes give 7·6/2 = 21 unordered pairs.
  ASSERT_EQ(pairs.n_cols, 21u);
  for (arma::uword k = 0; k < pairs.n_cols; ++k) {
    const auto r = pairs(0, k), c = pairs(1, k);
    EXPECT_LT(r, c);
    // For example r = 1, c = 3 gives 3·2/2 + 1 = 4, after (0,1), (0,2), (1,2) and (0,3).
    EXPECT_EQ(static_cast<arma::uword>(c * (c - 1) / 2 + r), k);
  }
}

TEST(Adjacency, FoldOfSymmetricDirectedEqualsTwiceUpperTriangle) {
  orvik::Matrix x = {{0, 1, 2}, {1, 0, 3}, {2, 3, 0}};
  const orvik::RowVector folded = orvik::fold_directed_network(arma::vectorise(x));
  const orvik::RowVector upper = orvik::network_to_vector(x, false);
  // A tolerance of 0.0 demands exact equality, element by element.
  EXPECT_TRUE(arma::approx_equal(folded, 2 * upper, "absdiff", 0.0));
}

TEST(Adjacency, PairCountLimits) {
  // 46341 · 46340 = 2,147,441,940 still fits in a 32-bit int, so the expected value on the right
  // is computed here without overflow.
  EXPECT_EQ(orvik::choose_two(46341), 46341 * 46340 / 2);
  EXPECT_THROW(orvik::choose_two(46342), std::invalid_argument);
  EXPECT_THROW(orvik::choose_two(-1), std::invalid_argument);
  EXPECT_THROW(orvik::connection_indices(-2), std::invalid_argument);
}

}  // namespace
