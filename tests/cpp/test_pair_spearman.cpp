#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "orvik/pair_spearman.hpp"

namespace {

using orvik::Matrix;

// Midrank of v[k] by counting: 1 + values below + (equal values - 1) / 2.
std::vector<double> counted_midranks(const std::vector<double>& v) {
  std::vector<double> ranks;
  for (double a : v) {
    double below = 0, equal = 0;
    for (double b : v) below += b < a, equal += b == a;
    ranks.push_back(1.0 + below + (equal - 1.0) / 2.0);
  }
  return ranks;
}

double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) ma += a[k], mb += b[k];
  ma /= a.size(), mb /= b.size();
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    ab += (a[k] - ma) * (b[k] - mb), aa += (a[k] - ma) * (a[k] - ma), bb += (b[k] - mb) * (b[k] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

// Rho over every pair i < j of column c, by counting ranks.
double counted_pair_rho(const Matrix& x, const Matrix& y, arma::uword c) {
  std::vector<double> dx, dy;
  for (arma::uword i = 0; i < x.n_rows; ++i) {
    for (arma::uword j = i + 1; j < x.n_rows; ++j) dx.push_back(x(i, c) - x(j, c)), dy.push_back(y(i, c) - y(j, c));
  }
  return pearson(counted_midranks(dx), counted_midranks(dy));
}

TEST(PairSpearman, EveryPairMatchesCountedRanksWithTies) {
  arma::arma_rng::set_seed(3);
  Matrix x(14, 2, arma::fill::randn), y = x + 0.6 * Matrix(14, 2, arma::fill::randn);
  // Ties on both sides: equal units and values on a coarse grid.
  y.col(1) = arma::round(y.col(1));
  x.row(4) = x.row(2);
  const orvik::PairSpearman got = orvik::pair_spearman(x, y, 91, 5, 0);
  EXPECT_FALSE(got.sampled);
  EXPECT_EQ(got.pairs, 91u);
  for (arma::uword c = 0; c < 2; ++c) EXPECT_NEAR(got.rho[c], counted_pair_rho(x, y, c), 1e-14) << c;
}

// Midranks by a comparison sort of positions: ties (equal values, -0 with +0) share their mean.
std::vector<double> sorted_midranks(const std::vector<double>& v) {
  std::vector<std::size_t> order(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  std::vector<double> ranks(v.size());
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && v[order[end]] == v[order[start]]) ++end;
    for (std::size_t k = start; k < end; ++k) ranks[order[k]] = (start + 1 + end) / 2.0;
    start = end;
  }
  return ranks;
}

TEST(PairSpearman, ManyValuesOfEverySignAndScaleMatchAComparisonSort) {
  // Values spread over many binary exponents, both signs, both zeros and ties, so that
  // every digit of their bits varies; tens of thousands of them, so that buckets fill unevenly.
  std::mt19937_64 engine(12);
  std::normal_distribution<double> normal;
  std::vector<orvik::DifferencePair> values;
  std::vector<double> xs, ys;
  for (int k = 0; k < 50000; ++k) {
    double x = normal(engine) * std::ldexp(1.0, static_cast<int>(engine() % 60) - 30);
    double y = x + normal(engine);
    if (k % 7 == 0) x = std::round(x);  // ties, many of them zeros
    if (k % 11 == 0) x = -0.0;
    if (k % 13 == 0) y = std::round(y * 4) / 4;
    values.emplace_back(x, y);
    xs.push_back(x), ys.push_back(y);
  }
  EXPECT_NEAR(orvik::spearman_of_pairs(values), pearson(sorted_midranks(xs), sorted_midranks(ys)), 1e-12);
}

TEST(PairSpearman, UndefinedCasesAreNaN) {
  const Matrix one(1, 1, arma::fill::ones), flat(5, 1, arma::fill::ones);
  Matrix varied = arma::regspace<Matrix>(0, 4), broken = varied;
  broken(2, 0) = std::nan("");
  EXPECT_TRUE(std::isnan(orvik::pair_spearman(one, one, 10, 10, 0).rho[0]));  // no pair
  EXPECT_TRUE(std::isnan(orvik::pair_spearman(flat, varied, 10, 10, 0).rho[0]));
  EXPECT_TRUE(std::isnan(orvik::pair_spearman(broken, varied, 10, 10, 0).rho[0]));
  EXPECT_DOUBLE_EQ(orvik::pair_spearman(varied, 2.0 * varied, 10, 10, 0).rho[0], 1.0);
}

TEST(PairSpearman, SampledPairsAreUniformAndReproducible) {
  // Four units make six pairs; 60,000 draws put about 10,000 on each.
  const auto pairs = orvik::sample_unit_pairs(4, 60000, 9);
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> counts;
  for (const auto& pair : pairs) {
    ASSERT_LT(pair.first, pair.second);
    ASSERT_LT(pair.second, 4u);
    counts[pair] += 1;
  }
  ASSERT_EQ(counts.size(), 6u);
  // 5 standard deviations of a binomial(60000, 1/6) count: sqrt(60000 * 5/36) = 91.
  for (const auto& [pair, count] : counts) EXPECT_NEAR(count, 10000, 5 * 91);
  EXPECT_EQ(orvik::sample_unit_pairs(4, 60000, 9), pairs);
  EXPECT_NE(orvik::sample_unit_pairs(4, 60000, 10), pairs);
}

TEST(PairSpearman, SampleEstimatesTheExactValueWithinItsError) {
  arma::arma_rng::set_seed(4);
  const Matrix x(600, 2, arma::fill::randn);
  const Matrix y = x + Matrix(600, 2, arma::fill::randn);
  const orvik::PairSpearman exact = orvik::pair_spearman(x, y, 179700, 0, 0);
  const orvik::PairSpearman sampled = orvik::pair_spearman(x, y, 1000, 40000, 5);
  EXPECT_TRUE(sampled.sampled);
  EXPECT_EQ(sampled.pairs, 40000u);
  for (arma::uword c = 0; c < 2; ++c) {
    // Fieller, Hartley and Pearson's standard error of rho from m pairs.
    const double error = (1 - exact.rho[c] * exact.rho[c]) * std::sqrt(1.06 / (40000 - 3));
    EXPECT_NEAR(sampled.rho[c], exact.rho[c], 4 * error) << c;
    EXPECT_GT(std::fabs(sampled.rho[c] - exact.rho[c]), 0.0) << c;
  }
  const orvik::PairSpearman again = orvik::pair_spearman(x, y, 1000, 40000, 5);
  EXPECT_EQ(again.rho[0], sampled.rho[0]);
  EXPECT_EQ(again.rho[1], sampled.rho[1]);
}

TEST(PairSpearman, RefusesMismatchedShapesAndAMissingSample) {
  const Matrix a(5, 2, arma::fill::randn), b(5, 3, arma::fill::randn);
  EXPECT_THROW(orvik::pair_spearman(a, b, 10, 10, 0), std::invalid_argument);
  EXPECT_THROW(orvik::pair_spearman(a, a, 9, 0, 0), std::invalid_argument);  // 10 pairs, none sampled
  EXPECT_NO_THROW(orvik::pair_spearman(a, a, 10, 0, 0));
}

}  // namespace
