// Spearman's rank correlation between the differences of two sets of unit
// values over unit pairs: x_i - x_j against y_i - y_j for pairs i < j, one
// column at a time; every pair, or a uniform random sample of pairs.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "orvik/types.hpp"

namespace orvik {

// A pair's two differences: x's (later its midrank) and y's.
using DifferencePair = std::pair<double, double>;

// Spearman's rho of the (first, second) values: Pearson's r of their midranks
// (ties share the mean of their ranks). Reorders values. NaN for fewer than
// two values, a constant side or a non-finite value.
double spearman_of_pairs(std::vector<DifferencePair>& values);

// `count` unit pairs i < j of n >= 2 units drawn uniformly and independently
// (with replacement) by a 64-bit Mersenne Twister started from seed: the same
// pairs on every platform.
std::vector<std::pair<std::uint32_t, std::uint32_t>> sample_unit_pairs(std::uint64_t n, std::uint64_t count,
                                                                       std::uint64_t seed);

struct PairSpearman {
  Vector rho;                 // per column
  std::uint64_t pairs = 0;    // unit pairs ranked: all n(n-1)/2, or the sample
  bool sampled = false;
};

// Rho per column of x and y (same shape, units as rows) over every unit pair
// when there are at most max_exact_pairs of them, else over sample_pairs pairs
// drawn with the seed (the same pairs for every column). Throws
// std::invalid_argument when the shapes differ, there are more than 2^32 - 1
// units, or a sample is needed and sample_pairs is 0.
PairSpearman pair_spearman(const Matrix& x, const Matrix& y, std::uint64_t max_exact_pairs,
                           std::uint64_t sample_pairs, std::uint64_t seed);

}  // namespace orvik
