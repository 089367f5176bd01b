#include "orvik/ccd.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "orvik/parallel.hpp"

namespace orvik {

namespace {

// Memory the per-lag sums of all parts may take at once; more lags than fit
// are pooled in groups, one pass over the conversations each.
constexpr double kLagSumsBytes = 64.0 * 1024 * 1024;

// Sums over the conversations of one part of the work at the lags first ..
// first + n_lags - 1; column or entry k is lag first + k.
struct LagSums {
  Matrix cross;               // p x p per lag, column-major: sum of m times the lag-j cross-covariance
  Vector variance_products;   // sum of m * var(later turns) * var(earlier turns)
  Vector pairs;               // sum of m, the turn pairs
};

LagSums zero_lag_sums(arma::uword n_features, arma::uword n_lags) {
  return LagSums{Matrix(n_features * n_features, n_lags, arma::fill::zeros), Vector(n_lags, arma::fill::zeros),
                 Vector(n_lags, arma::fill::zeros)};
}

// Adds sum_r turn_r[a] * turn_{r+lag}[b] over r < n_pairs to g(a, b) for the
// NA x NB tile at (a0, b0); turns are the columns of a p-row block. The tile's
// sums stay in registers for the whole pass over the turns.
template <std::size_t NA, std::size_t NB>
void add_lag_tile(const double* turns, std::size_t p, std::size_t n_pairs, std::size_t lag, std::size_t a0,
                  std::size_t b0, double* g) {
  double sums[NA][NB] = {};
  const double* earlier = turns + a0;
  const double* later = turns + lag * p + b0;
  for (std::size_t r = 0; r < n_pairs; ++r, earlier += p, later += p) {
    for (std::size_t a = 0; a < NA; ++a) {
      for (std::size_t b = 0; b < NB; ++b) sums[a][b] += earlier[a] * later[b];
    }
  }
  for (std::size_t a = 0; a < NA; ++a) {
    for (std::size_t b = 0; b < NB; ++b) g[(a0 + a) + (b0 + b) * p] += sums[a][b];
  }
}

template <std::size_t NA>
void add_lag_rows(const double* turns, std::size_t p, std::size_t n_pairs, std::size_t lag, std::size_t a0,
                  double* g) {
  std::size_t b0 = 0;
  for (; b0 + 8 <= p; b0 += 8) add_lag_tile<NA, 8>(turns, p, n_pairs, lag, a0, b0, g);
  for (; b0 + 4 <= p; b0 += 4) add_lag_tile<NA, 4>(turns, p, n_pairs, lag, a0, b0, g);
  for (; b0 < p; ++b0) add_lag_tile<NA, 1>(turns, p, n_pairs, lag, a0, b0, g);
}

// g(a, b) += sum over the n_pairs turn pairs (r, r + lag) of turn_r[a] * turn_{r+lag}[b].
void add_lag_products(const double* turns, std::size_t p, std::size_t n_pairs, std::size_t lag, double* g) {
  std::size_t a0 = 0;
  for (; a0 + 4 <= p; a0 += 4) add_lag_rows<4>(turns, p, n_pairs, lag, a0, g);
  for (; a0 < p; ++a0) add_lag_rows<1>(turns, p, n_pairs, lag, a0, g);
}

// Sample variance summed over the features of m turns from their sums; a
// single turn has none (0/0, NaN).
double summed_variance(double sum_of_squares, const Vector& sums, double m) {
  if (m < 2.0) return std::numeric_limits<double>::quiet_NaN();
  return (sum_of_squares - arma::dot(sums, sums) / m) / (m - 1.0);
}

// Adds one conversation's sums at lags first_lag .. last_lag (each with a pair
// or more) to the sums of the lags from first_lag on.
void add_conversation(const Matrix& conversation, arma::uword first_lag, arma::uword last_lag, LagSums& sums) {
  const arma::uword p = conversation.n_cols, n_turns = conversation.n_rows;
  // Turns as contiguous columns, less the conversation's mean: covariances do
  // not change with the shift, and the sums below lose less to cancellation.
  const Matrix turns = (conversation.each_row() - arma::mean(conversation, 0)).t();
  // Running sums of the turns and of their squared norms: any run's sums in O(p).
  Matrix running(p, n_turns + 1);
  Vector squares(n_turns + 1);
  running.col(0).zeros();
  squares[0] = 0.0;
  for (arma::uword r = 0; r < n_turns; ++r) {
    running.col(r + 1) = running.col(r) + turns.col(r);
    squares[r + 1] = squares[r] + arma::dot(turns.col(r), turns.col(r));
  }
  for (arma::uword j = first_lag; j <= last_lag; ++j) {
    const arma::uword n_pairs = n_turns - j, k = j - first_lag;
    const double m = static_cast<double>(n_pairs);
    double* cross = sums.cross.colptr(k);
    add_lag_products(turns.memptr(), p, n_pairs, j, cross);
    // Earlier turns are 0 .. T-1-j, later ones j .. T-1.
    const Vector earlier = running.col(n_pairs);
    const Vector later = running.col(n_turns) - running.col(j);
    for (arma::uword b = 0; b < p; ++b) {
      const double later_mean = later[b] / m;
      for (arma::uword a = 0; a < p; ++a) cross[a + b * p] -= earlier[a] * later_mean;
    }
    const double earlier_variance = summed_variance(squares[n_pairs], earlier, m);
    const double later_variance = summed_variance(squares[n_turns] - squares[j], later, m);
    sums.variance_products[k] += m * later_variance * earlier_variance;
    sums.pairs[k] += m;
  }
}

// The last lag at which a conversation has min_overlap pairs (negative: none),
// up to last_lag.
std::int64_t last_lag_taking_part(const Matrix& conversation, std::int64_t last_lag, std::int32_t min_overlap) {
  return std::min(static_cast<std::int64_t>(conversation.n_rows) - min_overlap, last_lag);
}

// Refuses what pooling lag by lag, conversation by conversation, refuses, with
// the same error at the same first place: a lag a conversation takes part in
// without a pair (min_overlap <= 0), or a feature count other than n_features.
void check_taking_part(const std::vector<Matrix>& conversations, arma::uword n_features, std::int64_t last_lag,
                       std::int32_t min_overlap) {
  for (std::int64_t lag = 0; lag <= last_lag; ++lag) {
    for (const Matrix& conversation : conversations) {
      if (last_lag_taking_part(conversation, last_lag, min_overlap) < lag) continue;
      // Armadillo's own refusal of an empty row range.
      (void)conversation.rows(static_cast<arma::uword>(lag), conversation.n_rows - 1);
      if (conversation.n_cols != n_features) {
        const std::string pooled = std::to_string(n_features), own = std::to_string(conversation.n_cols);
        throw std::logic_error("addition: incompatible matrix dimensions: " + pooled + "x" + pooled + " and " +
                               own + "x" + own);
      }
    }
  }
}

// Lags pooled in one pass: as many as fit kLagSumsBytes for every part, at least one.
std::int64_t lags_per_pass(arma::uword n_features) {
  const double bytes_per_lag = static_cast<double>(n_features) * static_cast<double>(n_features) *
                               sizeof(double) * static_cast<double>(kWorkParts);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(kLagSumsBytes / bytes_per_lag));
}

// The pooled sums of every conversation at lags first_lag .. last_lag, in
// kWorkParts runs of conversations added up in order.
LagSums pooled_lag_sums(const std::vector<Matrix>& conversations, arma::uword n_features, std::int64_t first_lag,
                        std::int64_t last_lag, std::int32_t min_overlap, unsigned threads) {
  std::vector<double> cumulative(conversations.size() + 1, 0.0);
  for (std::size_t c = 0; c < conversations.size(); ++c) {
    const std::int64_t lags = last_lag_taking_part(conversations[c], last_lag, min_overlap) - first_lag + 1;
    const double work = lags > 0 ? static_cast<double>(conversations[c].n_rows) * static_cast<double>(lags) : 0.0;
    cumulative[c + 1] = cumulative[c] + work;
  }
  const std::vector<std::size_t> bounds = balanced_bounds(cumulative, kWorkParts);
  std::vector<LagSums> parts(kWorkParts,
                             zero_lag_sums(n_features, static_cast<arma::uword>(last_lag - first_lag + 1)));
  const double products = cumulative.back() * static_cast<double>(n_features) * static_cast<double>(n_features);
  run_parts(kWorkParts, threads != 0 ? threads : threads_for(products), [&](std::size_t part) {
    for (std::size_t c = bounds[part]; c < bounds[part + 1]; ++c) {
      const std::int64_t last = last_lag_taking_part(conversations[c], last_lag, min_overlap);
      if (last < first_lag) continue;
      add_conversation(conversations[c], static_cast<arma::uword>(first_lag), static_cast<arma::uword>(last),
                       parts[part]);
    }
  });
  LagSums pooled = std::move(parts[0]);
  for (std::size_t part = 1; part < parts.size(); ++part) {
    pooled.cross += parts[part].cross;
    pooled.variance_products += parts[part].variance_products;
    pooled.pairs += parts[part].pairs;
  }
  return pooled;
}

}  // namespace

CcdWindow ccd_window(const std::vector<Matrix>& conversations, std::int32_t max_window, std::int32_t min_overlap,
                     unsigned threads) {
  const arma::uword max_lag = static_cast<arma::uword>(std::max<std::int32_t>(max_window, 0));
  const double nan = std::numeric_limits<double>::quiet_NaN();

  CcdWindow result;
  result.lag = arma::regspace<Vector>(0.0, static_cast<double>(max_lag));
  result.frob.set_size(max_lag + 1);
  result.frob.fill(nan);
  result.frob_sq_unbiased = result.frob;
  result.frob_unbiased_signed = result.frob;
  result.total_weight.zeros(max_lag + 1);

  const auto first_with_features =
      std::find_if(conversations.begin(), conversations.end(), [](const Matrix& c) { return c.n_cols > 0; });
  if (first_with_features == conversations.end()) return result;
  const arma::uword n_features = first_with_features->n_cols;

  // Beyond this lag no conversation has min_overlap pairs left, so those lags
  // keep their initial values and need no pass over the data.
  std::int64_t longest = 0;
  for (const Matrix& conversation : conversations) {
    longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(conversation.n_rows));
  }
  const std::int64_t last_reachable_lag = longest - static_cast<std::int64_t>(min_overlap);
  const std::int64_t last_computed_lag =
      std::min<std::int64_t>(static_cast<std::int64_t>(max_lag), last_reachable_lag);

  if (last_computed_lag >= 0) check_taking_part(conversations, n_features, last_computed_lag, min_overlap);
  const std::int64_t per_pass = lags_per_pass(n_features);
  for (std::int64_t first = 0; first <= last_computed_lag; first += per_pass) {
    const std::int64_t last = std::min(last_computed_lag, first + per_pass - 1);
    const LagSums pooled = pooled_lag_sums(conversations, n_features, first, last, min_overlap, threads);
    for (arma::uword k = 0; k < pooled.pairs.n_elem; ++k) {
      const double total_pairs = pooled.pairs[k];
      if (total_pairs <= 0.0) continue;
      const arma::uword j = static_cast<arma::uword>(first) + k;
      const double frob_sq = arma::accu(arma::square(pooled.cross.col(k) / total_pairs));
      // V / W^2 is what frob_sq averages to when earlier and later turns are independent.
      const double unbiased = frob_sq - pooled.variance_products[k] / (total_pairs * total_pairs);
      const double sign = unbiased > 0.0 ? 1.0 : (unbiased < 0.0 ? -1.0 : 0.0);
      result.frob[j] = std::sqrt(frob_sq);
      result.frob_sq_unbiased[j] = unbiased;
      result.frob_unbiased_signed[j] = sign * std::sqrt(std::fabs(unbiased));
      result.total_weight[j] = total_pairs;
    }
  }

  const Vector& signed_norm = result.frob_unbiased_signed;
  double peak_value = -std::numeric_limits<double>::infinity();
  arma::uword peak = 0;  // lag 0 is never a peak, so 0 means none
  for (arma::uword k = 1; k <= max_lag; ++k) {
    const double v = signed_norm[k];
    if (std::isfinite(v) && v > 0.0 && v > peak_value) {
      peak = k;
      peak_value = v;
    }
  }
  if (peak == 0) return result;

  result.peak_lag = static_cast<std::int32_t>(peak);
  arma::uword last_finite = peak;
  for (arma::uword l = peak; l <= max_lag; ++l) {
    // NaN fails the test and the scan moves on.
    if (signed_norm[l] / peak_value <= 0.5) {
      result.window_size = static_cast<std::int32_t>(l);
      return result;
    }
    if (std::isfinite(signed_norm[l])) last_finite = l;
  }
  result.window_size = static_cast<std::int32_t>(last_finite);
  return result;
}

}  // namespace orvik
