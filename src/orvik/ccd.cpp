#include "orvik/ccd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik {

CcdWindow ccd_window(const std::vector<Matrix>& conversations, std::int32_t max_window,
                     std::int32_t min_overlap) {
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

  for (std::int64_t lag = 0; lag <= last_computed_lag; ++lag) {
    const arma::uword j = static_cast<arma::uword>(lag);
    Matrix pooled_cross(n_features, n_features, arma::fill::zeros);
    double pooled_variance_product = 0.0, total_pairs = 0.0;
    for (const Matrix& conversation : conversations) {
      const std::int64_t n_turns = static_cast<std::int64_t>(conversation.n_rows);
      const std::int64_t n_pairs = n_turns - static_cast<std::int64_t>(j);
      if (n_pairs < min_overlap) continue;
      const double m = static_cast<double>(n_pairs);
      // Row r of earlier precedes row r of later by j turns. A conversation
      // with no pair at this lag asks for an empty row range, which Armadillo
      // refuses.
      const Matrix later = conversation.rows(j, conversation.n_rows - 1);
      const Matrix earlier = conversation.rows(0, conversation.n_rows - 1 - j);
      const RowVector later_mean = arma::mean(later, 0), earlier_mean = arma::mean(earlier, 0);
      const Matrix cross_covariance = (earlier.t() * later) / m - earlier_mean.t() * later_mean;
      const double later_variance = arma::accu(arma::square(later.each_row() - later_mean)) / (m - 1.0);
      const double earlier_variance = arma::accu(arma::square(earlier.each_row() - earlier_mean)) / (m - 1.0);
      pooled_cross = pooled_cross + m * cross_covariance;
      pooled_variance_product += m * later_variance * earlier_variance;
      total_pairs += m;
    }
    if (total_pairs > 0.0) {
      const Matrix mean_cross = pooled_cross / total_pairs;
      const double frob_sq = arma::accu(arma::square(mean_cross));
      // V / W^2 is what frob_sq averages to when earlier and later turns are independent.
      const double unbiased = frob_sq - pooled_variance_product / (total_pairs * total_pairs);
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
