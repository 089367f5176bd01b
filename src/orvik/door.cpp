#include "orvik/door.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik {

namespace {

// The ids count only when there is one for every row.
bool segments_in_use(const IndexList& segment_ids, arma::uword n_rows) {
  return !segment_ids.empty() && segment_ids.size() >= n_rows;
}

// First row of the segment each row belongs to (0 for every row when the ids
// are not in use).
arma::uvec segment_starts(const IndexList& segment_ids, arma::uword n_rows) {
  arma::uvec starts(n_rows, arma::fill::zeros);
  if (!segments_in_use(segment_ids, n_rows)) return starts;
  for (arma::uword i = 1; i < n_rows; ++i) {
    starts[i] = segment_ids[i] == segment_ids[i - 1] ? starts[i - 1] : i;
  }
  return starts;
}

}  // namespace

Matrix lookback_block(const Matrix& block, std::int32_t lookback_size, bool aggregate_mean,
                      bool weighting_linear, const IndexList& segment_ids) {
  const arma::uword n_rows = block.n_rows, n_cols = block.n_cols;
  Matrix pooled(n_rows, n_cols, arma::fill::zeros);
  if (n_rows == 0 || n_cols == 0) return pooled;

  const std::int64_t window_length = std::max<std::int64_t>(lookback_size, 1);
  const arma::uvec segment_start = segment_starts(segment_ids, n_rows);

  // Window of row i: rows window_start[i] .. i, all inside row i's segment.
  arma::uvec window_start(n_rows);
  for (arma::uword i = 0; i < n_rows; ++i) {
    const std::int64_t back = static_cast<std::int64_t>(i) - window_length + 1;
    const arma::uword start = back > 0 ? static_cast<arma::uword>(back) : 0;
    window_start[i] = std::max(start, segment_start[i]);
  }

  // Every window is summed afresh in ascending row order so that each result
  // carries the same rounding whatever its neighbours hold.
  for (arma::uword k = 0; k < n_cols; ++k) {
    const double* column = block.colptr(k);
    double* pooled_column = pooled.colptr(k);
    for (arma::uword i = 0; i < n_rows; ++i) {
      const arma::uword start = window_start[i];
      double sum = 0.0, weight_sum = 0.0;
      for (arma::uword j = start; j <= i; ++j) {
        const double weight = weighting_linear ? static_cast<double>(j - start + 1) : 1.0;
        const double value = column[j];
        if (!std::isnan(value)) {
          sum = value * weight + sum;
          weight_sum = weight_sum + weight;
        }
      }
      if (aggregate_mean) {
        pooled_column[i] = weight_sum > 0.0 ? sum / weight_sum : std::numeric_limits<double>::quiet_NaN();
      } else {
        pooled_column[i] = sum;
      }
    }
  }
  return pooled;
}

Matrix ema_block(const Matrix& block, double alpha, const IndexList& segment_ids) {
  const arma::uword n_rows = block.n_rows, n_cols = block.n_cols;
  Matrix smoothed(n_rows, n_cols, arma::fill::zeros);
  if (n_rows == 0 || n_cols == 0) return smoothed;

  // A tiny floor keeps the average moving; alpha >= 1 (or NaN) means no smoothing.
  const double weight_new = alpha < 1.0 ? std::max(alpha, 1e-6) : 1.0;
  const bool use_segments = segments_in_use(segment_ids, n_rows);

  for (arma::uword k = 0; k < n_cols; ++k) {
    const double* column = block.colptr(k);
    double* smoothed_column = smoothed.colptr(k);
    smoothed_column[0] = column[0];
    for (arma::uword i = 1; i < n_rows; ++i) {
      if (use_segments && segment_ids[i] != segment_ids[i - 1]) {
        smoothed_column[i] = column[i];
        continue;
      }
      const double previous = smoothed_column[i - 1];
      const double value = std::isnan(column[i]) ? previous : column[i];
      smoothed_column[i] = (1.0 - weight_new) * previous + weight_new * value;
    }
  }
  return smoothed;
}

}  // namespace orvik
