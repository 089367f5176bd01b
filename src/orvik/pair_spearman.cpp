#include "orvik/pair_spearman.hpp"

#include "orvik/parallel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvik {

namespace {

// Replaces each value, in sorted order, by its midrank (1-based) and returns
// the sum of the squared centred midranks; key picks the side ranked.
template <typename Key>
double to_centred_midranks(std::vector<DifferencePair>& values, Key key) {
  const std::size_t m = values.size();
  const double mean_rank = (static_cast<double>(m) + 1.0) / 2.0;
  double squares = 0.0;
  for (std::size_t start = 0; start < m;) {
    std::size_t end = start + 1;
    while (end < m && key(values[end]) == key(values[start])) ++end;
    // Ranks start + 1 .. end share their mean.
    const double centred = (static_cast<double>(start + 1 + end) / 2.0) - mean_rank;
    for (std::size_t k = start; k < end; ++k) key(values[k]) = centred;
    squares += centred * centred * static_cast<double>(end - start);
    start = end;
  }
  return squares;
}

// Uniform draws from 0 .. n-1 (n >= 1), by rejection: no modulo bias.
class UniformBelow {
 public:
  explicit UniformBelow(std::uint64_t n) : n_(n), limit_(kTop - kTop % n) {}
  std::uint64_t operator()(std::mt19937_64& engine) const {
    std::uint64_t draw = engine();
    while (draw >= limit_) draw = engine();
    return draw % n_;
  }

 private:
  static constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n_, limit_;
};

// The bits of a finite double in an order that, read as unsigned integers, is
// the numeric order (-0 just before +0, which compare equal: ties stay adjacent).
std::uint64_t order_bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Sorts values by key: a stable least-significant-digit radix sort of 8 bits a
// pass through scratch, several times faster than a comparison sort of millions
// of pairs. Each pass counts and moves kWorkParts runs of the values on their
// own threads; being stable, the order is the same on any number of threads.
// Passes whose digit every value shares are skipped.
template <typename Key>
void radix_sort(std::vector<DifferencePair>& values, std::vector<DifferencePair>& scratch, Key key) {
  constexpr unsigned kBits = 8, kPasses = 64 / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  const std::size_t m = values.size();
  scratch.resize(m);
  std::vector<std::size_t> bounds(kWorkParts + 1);
  for (std::size_t part = 0; part <= kWorkParts; ++part) bounds[part] = m * part / kWorkParts;
  const unsigned threads = threads_for(static_cast<double>(m));
  // offsets[part][bucket]: first, then next place in the output of that part's values of that bucket.
  std::vector<std::array<std::size_t, kBuckets>> offsets(kWorkParts);
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    const unsigned shift = pass * kBits;
    const auto digit = [&](const DifferencePair& v) { return (order_bits(key(v)) >> shift) & (kBuckets - 1); };
    run_parts(kWorkParts, threads, [&](std::size_t part) {
      offsets[part].fill(0);
      for (std::size_t k = bounds[part]; k < bounds[part + 1]; ++k) ++offsets[part][digit(values[k])];
    });
    bool shared = false;
    std::size_t next = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
      std::size_t in_bucket = 0;
      for (std::size_t part = 0; part < kWorkParts; ++part) {
        in_bucket += offsets[part][bucket];
        next += std::exchange(offsets[part][bucket], next);
      }
      shared = shared || in_bucket == m;
    }
    if (shared) continue;
    run_parts(kWorkParts, threads, [&](std::size_t part) {
      std::array<std::size_t, kBuckets>& place = offsets[part];
      for (std::size_t k = bounds[part]; k < bounds[part + 1]; ++k) scratch[place[digit(values[k])]++] = values[k];
    });
    values.swap(scratch);
  }
}

std::uint64_t count_pairs(std::uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

// Calls visit(i, j) for `count` pairs i < j drawn as sample_unit_pairs describes.
template <typename Visit>
void for_sampled_pairs(std::uint64_t n, std::uint64_t count, std::uint64_t seed, Visit&& visit) {
  std::mt19937_64 engine(seed);
  const UniformBelow uniform_below(n);
  for (std::uint64_t k = 0; k < count; ++k) {
    // Two distinct units in either order: every unordered pair equally likely.
    const std::uint64_t a = uniform_below(engine);
    std::uint64_t b = uniform_below(engine);
    while (b == a) b = uniform_below(engine);
    visit(static_cast<std::uint32_t>(std::min(a, b)), static_cast<std::uint32_t>(std::max(a, b)));
  }
}

}  // namespace

double spearman_of_pairs(std::vector<DifferencePair>& values) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (values.size() < 2) return nan;
  for (const DifferencePair& v : values) {
    if (!std::isfinite(v.first) || !std::isfinite(v.second)) return nan;
  }
  auto first = [](auto& v) -> auto& { return v.first; };
  auto second = [](auto& v) -> auto& { return v.second; };
  std::vector<DifferencePair> scratch;
  radix_sort(values, scratch, first);
  const double xx = to_centred_midranks(values, first);
  radix_sort(values, scratch, second);
  scratch = std::vector<DifferencePair>();
  const double yy = to_centred_midranks(values, second);
  double xy = 0.0;
  for (const DifferencePair& v : values) xy += v.first * v.second;
  if (!(xx > 0.0 && yy > 0.0)) return nan;
  return xy / std::sqrt(xx * yy);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> sample_unit_pairs(std::uint64_t n, std::uint64_t count,
                                                                       std::uint64_t seed) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(count);
  for_sampled_pairs(n, count, seed, [&](std::uint32_t i, std::uint32_t j) { pairs.emplace_back(i, j); });
  return pairs;
}

PairSpearman pair_spearman(const Matrix& x, const Matrix& y, std::uint64_t max_exact_pairs,
                           std::uint64_t sample_pairs, std::uint64_t seed) {
  if (x.n_rows != y.n_rows || x.n_cols != y.n_cols) {
    throw std::invalid_argument("pair_spearman: x is " + std::to_string(x.n_rows) + "x" + std::to_string(x.n_cols) +
                                " but y is " + std::to_string(y.n_rows) + "x" + std::to_string(y.n_cols));
  }
  const std::uint64_t n = x.n_rows;
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("pair_spearman: at most 2^32 - 1 units, got " + std::to_string(n));
  }
  const std::uint64_t all_pairs = count_pairs(n);
  PairSpearman result;
  result.sampled = all_pairs > max_exact_pairs;
  if (result.sampled && sample_pairs == 0) {
    throw std::invalid_argument("pair_spearman: " + std::to_string(all_pairs) +
                                " unit pairs exceed max_exact_pairs and sample_pairs is 0");
  }
  result.pairs = result.sampled ? sample_pairs : all_pairs;
  result.rho.set_size(x.n_cols);
  std::vector<DifferencePair> values;
  for (arma::uword c = 0; c < x.n_cols; ++c) {
    const double* xc = x.colptr(c);
    const double* yc = y.colptr(c);
    values.clear();
    values.reserve(result.pairs);
    if (result.sampled) {
      // Drawn again for each column rather than kept: the same pairs without their memory.
      for_sampled_pairs(n, sample_pairs, seed,
                        [&](std::uint32_t i, std::uint32_t j) { values.emplace_back(xc[i] - xc[j], yc[i] - yc[j]); });
    } else {
      for (std::uint64_t i = 0; i + 1 < n; ++i) {
        for (std::uint64_t j = i + 1; j < n; ++j) values.emplace_back(xc[i] - xc[j], yc[i] - yc[j]);
      }
    }
    result.rho[c] = spearman_of_pairs(values);
  }
  return result;
}

}  // namespace orvik
