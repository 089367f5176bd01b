#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/ccd.hpp"

namespace {

using orvik::Matrix;
using orvik::Vector;

// Lag by lag, conversation by conversation: centred cross-covariances and
// variances from Armadillo, as a plain transcription of the pooled estimate.
struct Reference {
  Vector frob, unbiased, weight;
};

Reference reference(const std::vector<Matrix>& conversations, arma::uword max_lag, std::int64_t min_overlap) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Reference out{Vector(max_lag + 1).fill(nan), Vector(max_lag + 1).fill(nan), Vector(max_lag + 1).zeros()};
  for (arma::uword j = 0; j <= max_lag; ++j) {
    Matrix pooled;
    double variance = 0.0, weight = 0.0;
    for (const Matrix& c : conversations) {
      const std::int64_t m = static_cast<std::int64_t>(c.n_rows) - static_cast<std::int64_t>(j);
      if (m < min_overlap) continue;
      const Matrix later = c.rows(j, c.n_rows - 1), earlier = c.rows(0, c.n_rows - 1 - j);
      const Matrix later_c = later.each_row() - arma::mean(later, 0);
      const Matrix earlier_c = earlier.each_row() - arma::mean(earlier, 0);
      const Matrix cross = earlier_c.t() * later_c;  // m times the cross-covariance
      pooled = pooled.is_empty() ? cross : Matrix(pooled + cross);
      variance += static_cast<double>(m) * arma::accu(arma::var(later, 0, 0)) * arma::accu(arma::var(earlier, 0, 0));
      weight += static_cast<double>(m);
    }
    if (weight == 0.0) continue;
    const double frob_sq = arma::accu(arma::square(pooled / weight));
    out.frob[j] = std::sqrt(frob_sq);
    out.unbiased[j] = frob_sq - variance / (weight * weight);
    out.weight[j] = weight;
  }
  return out;
}

// Conversations of the given lengths whose turns depend on the turn before.
std::vector<Matrix> dependent_conversations(const std::vector<arma::uword>& lengths, arma::uword p,
                                            double offset) {
  arma::arma_rng::set_seed(7);
  std::vector<Matrix> out;
  for (arma::uword T : lengths) {
    Matrix noise(T + 1, p, arma::fill::randn);
    out.push_back(noise.rows(1, T) + 0.7 * noise.rows(0, T - 1) + offset);
  }
  return out;
}

void expect_same_bits(const Vector& a, const Vector& b) {
  ASSERT_EQ(a.n_elem, b.n_elem);
  EXPECT_EQ(std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)), 0);
}

void expect_matches_reference(const std::vector<Matrix>& conversations, std::int32_t max_window,
                              std::int32_t min_overlap, double tolerance) {
  const orvik::CcdWindow got = orvik::ccd_window(conversations, max_window, min_overlap);
  const Reference expected = reference(conversations, static_cast<arma::uword>(max_window), min_overlap);
  for (arma::uword j = 0; j < expected.frob.n_elem; ++j) {
    if (std::isnan(expected.frob[j])) {
      EXPECT_TRUE(std::isnan(got.frob[j]) && std::isnan(got.frob_sq_unbiased[j])) << "lag " << j;
    } else {
      EXPECT_NEAR(got.frob[j], expected.frob[j], tolerance * expected.frob[j]) << "lag " << j;
      // The unbiased value is a difference of two terms of like size: the tolerance scales with both.
      const double frob_sq = expected.frob[j] * expected.frob[j];
      const double scale = frob_sq + std::fabs(frob_sq - expected.unbiased[j]);
      EXPECT_NEAR(got.frob_sq_unbiased[j], expected.unbiased[j], tolerance * scale) << "lag " << j;
    }
    EXPECT_EQ(got.total_weight[j], expected.weight[j]) << "lag " << j;
  }
}

// Feature counts around the kernel's tiles of 4 and 8; lengths that leave
// some conversations out at the later lags; an offset far from zero.
TEST(CcdWindow, MatchesPlainPoolingForAnyFeatureCount) {
  for (arma::uword p : {1u, 3u, 4u, 7u, 8u, 13u}) {
    SCOPED_TRACE(p);
    expect_matches_reference(dependent_conversations({40, 15, 8, 60, 25, 11}, p, 0.0), 12, 10, 1e-11);
    expect_matches_reference(dependent_conversations({30, 22}, p, 1e4), 6, 5, 1e-8);
  }
}

TEST(CcdWindow, ManyFeaturesArePooledInSeveralPassesOverTheLags) {
  // 400 features: the sums of 21 lags exceed one pass's memory.
  expect_matches_reference(dependent_conversations({30, 26, 12}, 400, 0.0), 20, 5, 1e-11);
}

TEST(CcdWindow, SameBitsOnAnyNumberOfThreads) {
  const std::vector<Matrix> conversations = dependent_conversations(std::vector<arma::uword>(37, 90), 12, 0.5);
  const orvik::CcdWindow one = orvik::ccd_window(conversations, 20, 10, 1);
  for (unsigned threads : {2u, 3u, 8u}) {
    const orvik::CcdWindow many = orvik::ccd_window(conversations, 20, 10, threads);
    expect_same_bits(many.frob, one.frob);
    expect_same_bits(many.frob_sq_unbiased, one.frob_sq_unbiased);
    expect_same_bits(many.total_weight, one.total_weight);
    EXPECT_EQ(many.window_size, one.window_size);
    EXPECT_EQ(many.peak_lag, one.peak_lag);
  }
}

std::string failure_of(const std::vector<Matrix>& conversations, std::int32_t max_window, std::int32_t min_overlap) {
  try {
    orvik::ccd_window(conversations, max_window, min_overlap);
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  }
  return "none";
}

// The first failure in lag order, then conversation order, as pooling lag by
// lag meets it.
TEST(CcdWindow, RefusesAtTheFirstLagAndConversationThatFails) {
  const Matrix wide(20, 3, arma::fill::ones), narrow(20, 2, arma::fill::ones), short_one(3, 2, arma::fill::ones);
  const std::string rows = "out_of_range: Mat::rows(): indices out of bounds or incorrectly used";
  const std::string sizes = "logic_error: addition: incompatible matrix dimensions: 2x2 and 3x3";
  EXPECT_EQ(failure_of({narrow, short_one, wide}, 5, 0), sizes);  // the width fails at lag 0, the rows at lag 3
  EXPECT_EQ(failure_of({narrow, short_one}, 5, 0), rows);
  EXPECT_EQ(failure_of({narrow, Matrix(0, 2)}, 5, 0), rows);
  EXPECT_EQ(failure_of({narrow, short_one}, 2, 0), "none");  // lag 3 is not asked for
  EXPECT_EQ(failure_of({narrow, Matrix(5, 3)}, 5, 10), "none");  // too short to take part
  EXPECT_EQ(failure_of({narrow, Matrix(20, 0)}, 5, 10),
            "logic_error: addition: incompatible matrix dimensions: 2x2 and 0x0");
}

}  // namespace
