// Window-size estimation from the decay of lagged cross-covariance pooled over
// conversations.
#pragma once

#include <vector>

#include "orvik/types.hpp"

namespace orvik {

struct CcdWindow {
  std::int32_t window_size = 1;
  std::int32_t peak_lag = 0;
  Vector lag;                   // 0 .. L
  Vector frob;                  // |M_j|_F of the pooled lag-j cross-covariance
  Vector frob_sq_unbiased;      // |M_j|_F^2 minus its expectation under independence
  Vector frob_unbiased_signed;  // sign(u) sqrt(|u|)
  Vector total_weight;          // turn pairs used at each lag
};

// Each conversation is T x p (turns x features). For lags j = 0 .. L,
// L = max(max_window, 0), pools the lag-j cross-covariance of every
// conversation with T - j >= min_overlap turn pairs, weighted by its pair
// count. The window size is the first lag after the peak (the largest positive
// finite bias-corrected value at lags >= 1) where the signed value falls to half
// the peak or below; without a peak it is 1. Lags where nothing takes part keep
// NaN norms and weight 0.
// Throws std::logic_error when taking-part conversations differ in column
// count, std::out_of_range when min_overlap <= 0 lets a conversation with
// T <= j take part.
// The conversations are split into a fixed number of runs pooled on up to
// `threads` threads (0: as many as the work is worth); the result does not
// depend on the number.
CcdWindow ccd_window(const std::vector<Matrix>& conversations, std::int32_t max_window = 20,
                     std::int32_t min_overlap = 10, unsigned threads = 0);

}  // namespace orvik
