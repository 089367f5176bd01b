#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvik/door.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Window sums (or means) of one column recomputed row by row, NaN skipped,
// windows cut at segment starts.
double direct_window(const orvik::Matrix& block, const orvik::IndexList& ids, arma::uword i, arma::uword c,
                     arma::uword window, bool mean) {
  arma::uword start = i + 1 > window ? i + 1 - window : 0;
  for (arma::uword j = i + 1; j-- > start;) {
    if (!ids.empty() && ids[j] != ids[i]) {
      start = j + 1;
      break;
    }
  }
  double sum = 0.0, count = 0.0;
  for (arma::uword j = start; j <= i; ++j) {
    if (std::isnan(block(j, c))) continue;
    sum += block(j, c);
    count += 1.0;
  }
  if (!mean) return sum;
  return count > 0.0 ? sum / count : kNaN;
}

TEST(Lookback, WindowSumsMatchDirectSumsAcrossSegmentsAndMissingValues) {
  arma::arma_rng::set_seed(3);
  orvik::Matrix block = arma::randu<orvik::Matrix>(500, 3);
  block(7, 1) = kNaN;
  for (arma::uword k = 40; k < 60; ++k) block(k, 2) = kNaN;  // a run longer than the window
  orvik::IndexList ids(block.n_rows);
  for (arma::uword k = 0; k < ids.size(); ++k) ids[k] = static_cast<std::int32_t>(k < 130 ? 0 : k < 131 ? 1 : 2);
  for (const bool mean : {false, true}) {
    for (const orvik::IndexList& segments : {orvik::IndexList{}, ids}) {
      const orvik::Matrix pooled = orvik::lookback_block(block, 9, mean, false, segments);
      for (arma::uword i = 0; i < block.n_rows; ++i) {
        for (arma::uword c = 0; c < block.n_cols; ++c) {
          const double expected = direct_window(block, segments, i, c, 9, mean);
          if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(pooled(i, c))) << i << "," << c;
          } else {
            EXPECT_NEAR(pooled(i, c), expected, 1e-13) << i << "," << c << (mean ? " mean" : " sum");
          }
        }
      }
    }
  }
}

TEST(Lookback, SmallValuesStayExactAfterALargeOneLeavesTheWindow) {
  // Window sums are never running totals: once 1e17 has left the window, the
  // sums of the small values are exact again.
  orvik::Matrix block(60, 1);
  for (arma::uword k = 0; k < block.n_rows; ++k) block(k, 0) = static_cast<double>(k % 4);
  block(10, 0) = 1e17;
  const orvik::Matrix pooled = orvik::lookback_block(block, 5);
  for (arma::uword i = 15; i < block.n_rows; ++i) EXPECT_EQ(pooled(i, 0), direct_window(block, {}, i, 0, 5, false));
}

}  // namespace
