#include "orvik/door.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orvik/rows.hpp"

namespace orvik {

namespace {

using arma::uword;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The ids count only when there is one for every row.
bool segments_in_use(const IndexList& segment_ids, uword n_rows) {
  return !segment_ids.empty() && segment_ids.size() >= n_rows;
}

// End (exclusive) of the segment that starts at row first.
uword segment_end(const IndexList& segment_ids, bool use_segments, uword first, uword n_rows) {
  if (!use_segments) return n_rows;
  uword end = first + 1;
  while (end < n_rows && segment_ids[end] == segment_ids[first]) ++end;
  return end;
}

// Plain (unweighted) window sums of one segment, rows [first, end). The rows
// are cut into blocks of the window length L starting at the segment start; a
// window then spans the tail of one block and the head of the next, so its sum
// is a suffix sum of the earlier block plus a prefix sum of the later one, and
// only rows inside the window enter it (a large value leaving the window takes
// nothing with it). NaN entries count as absent.
class WindowSums {
 public:
  WindowSums(uword width, uword window, bool counts)
      : width_(width),
        window_(window),
        counts_(counts),
        prefix_(width),
        prefix_count_(counts ? width : 0) {}

  void run(const Matrix& rows, Matrix& out, uword first, uword end, bool mean) {
    for (uword block = first; block < end; block += window_) {
      const uword block_end = std::min(end, block + window_);
      const bool after_full_block = block > first;  // suffix_ holds the block before
      std::fill(prefix_.begin(), prefix_.end(), 0.0);
      std::fill(prefix_count_.begin(), prefix_count_.end(), 0.0);
      for (uword i = block; i < block_end; ++i) {
        const double* row = rows.colptr(i);
        double* result = out.colptr(i);
        add_row(row, prefix_.data(), prefix_count_.data());
        // Window of row i starts at i - L + 1, which lies in the block before
        // unless i closes its own block.
        const uword offset = i - block + 1;
        const bool spans = after_full_block && offset < window_;
        const double* suffix = spans ? suffix_.data() + offset * width_ : nullptr;
        const double* suffix_count = spans && counts_ ? suffix_count_.data() + offset * width_ : nullptr;
        for (uword c = 0; c < width_; ++c) {
          const double sum = spans ? suffix[c] + prefix_[c] : prefix_[c];
          if (!mean) {
            result[c] = sum;
          } else {
            const double count = spans ? suffix_count[c] + prefix_count_[c] : prefix_count_[c];
            result[c] = count > 0.0 ? sum / count : kNaN;
          }
        }
      }
      if (window_ > 1 && block_end - block == window_ && block_end < end) build_suffix(rows, block);
    }
  }

 private:
  void add_row(const double* row, double* sum, double* count) const {
    for (uword c = 0; c < width_; ++c) {
      const bool present = !std::isnan(row[c]);
      sum[c] += present ? row[c] : 0.0;
      if (counts_) count[c] += present ? 1.0 : 0.0;
    }
  }

  // suffix_ row k = sum of the block's rows k .. L-1 (row 0 is never read).
  void build_suffix(const Matrix& rows, uword block) {
    if (suffix_.size() < window_ * width_) {
      suffix_.resize(window_ * width_);
      if (counts_) suffix_count_.resize(suffix_.size());
    }
    double* running = suffix_.data() + (window_ - 1) * width_;
    double* running_count = counts_ ? suffix_count_.data() + (window_ - 1) * width_ : nullptr;
    std::fill(running, running + width_, 0.0);
    if (counts_) std::fill(running_count, running_count + width_, 0.0);
    add_row(rows.colptr(block + window_ - 1), running, running_count);
    for (uword k = window_ - 1; k-- > 1;) {
      double* sum = suffix_.data() + k * width_;
      double* count = counts_ ? suffix_count_.data() + k * width_ : nullptr;
      std::memcpy(sum, sum + width_, width_ * sizeof(double));
      if (counts_) std::memcpy(count, count + width_, width_ * sizeof(double));
      add_row(rows.colptr(block + k), sum, count);
    }
  }

  const uword width_, window_;
  const bool counts_;
  std::vector<double> prefix_, prefix_count_, suffix_, suffix_count_;
};

// Linearly weighted windows: each window summed afresh in ascending row order
// (the weights count from the window start, so no running sum carries over).
void weighted_windows(const Matrix& rows, Matrix& out, uword first, uword end, uword window, bool mean,
                      std::vector<double>& weight_sum) {
  const uword width = rows.n_rows;
  for (uword i = first; i < end; ++i) {
    const uword start = std::max(first, i + 1 > window ? i + 1 - window : 0);
    double* result = out.colptr(i);
    std::fill(result, result + width, 0.0);
    std::fill(weight_sum.begin(), weight_sum.end(), 0.0);
    for (uword j = start; j <= i; ++j) {
      const double weight = static_cast<double>(j - start + 1);
      const double* row = rows.colptr(j);
      for (uword c = 0; c < width; ++c) {
        const double value = row[c];
        if (!std::isnan(value)) {
          result[c] = value * weight + result[c];
          weight_sum[c] = weight_sum[c] + weight;
        }
      }
    }
    if (mean) {
      for (uword c = 0; c < width; ++c) result[c] = weight_sum[c] > 0.0 ? result[c] / weight_sum[c] : kNaN;
    }
  }
}

}  // namespace

void lookback_block_rows(const Matrix& rows, Matrix& out, std::int32_t lookback_size, bool aggregate_mean,
                         bool weighting_linear, const IndexList& segment_ids) {
  const uword n_rows = rows.n_cols, width = rows.n_rows;
  if (n_rows == 0 || width == 0) return;
  const auto window = static_cast<uword>(std::max<std::int64_t>(lookback_size, 1));
  const bool use_segments = segments_in_use(segment_ids, n_rows);
  WindowSums sums(width, std::min(window, n_rows), aggregate_mean);
  std::vector<double> weight_sum(weighting_linear ? width : 0);
  for (uword first = 0; first < n_rows;) {
    const uword end = segment_end(segment_ids, use_segments, first, n_rows);
    if (weighting_linear) {
      weighted_windows(rows, out, first, end, window, aggregate_mean, weight_sum);
    } else {
      sums.run(rows, out, first, end, aggregate_mean);
    }
    first = end;
  }
}

void ema_block_rows(const Matrix& rows, Matrix& out, double alpha, const IndexList& segment_ids) {
  const uword n_rows = rows.n_cols, width = rows.n_rows;
  if (n_rows == 0 || width == 0) return;

  // A tiny floor keeps the average moving; alpha >= 1 (or NaN) means no smoothing.
  const double weight_new = alpha < 1.0 ? std::max(alpha, 1e-6) : 1.0;
  const double weight_old = 1.0 - weight_new;
  const bool use_segments = segments_in_use(segment_ids, n_rows);

  std::memcpy(out.colptr(0), rows.colptr(0), width * sizeof(double));
  for (uword i = 1; i < n_rows; ++i) {
    const double* row = rows.colptr(i);
    double* result = out.colptr(i);
    if (use_segments && segment_ids[i] != segment_ids[i - 1]) {
      std::memcpy(result, row, width * sizeof(double));
      continue;
    }
    const double* previous = out.colptr(i - 1);
    for (uword c = 0; c < width; ++c) {
      const double value = std::isnan(row[c]) ? previous[c] : row[c];
      result[c] = weight_old * previous[c] + weight_new * value;
    }
  }
}

Matrix lookback_block(const Matrix& block, std::int32_t lookback_size, bool aggregate_mean,
                      bool weighting_linear, const IndexList& segment_ids) {
  return through_rows(block, block.n_cols, [&](const Matrix& rows, Matrix& out) {
    lookback_block_rows(rows, out, lookback_size, aggregate_mean, weighting_linear, segment_ids);
  });
}

Matrix ema_block(const Matrix& block, double alpha, const IndexList& segment_ids) {
  return through_rows(block, block.n_cols,
                      [&](const Matrix& rows, Matrix& out) { ema_block_rows(rows, out, alpha, segment_ids); });
}

}  // namespace orvik
