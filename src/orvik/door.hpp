// Temporal pooling of blocks of connection counts: sliding lookback windows and
// exponential moving averages, both confined to segments of equal ids.
//
// A block is n x m: rows are consecutive steps in time order, columns are
// connection counts. NaN marks a missing value and is skipped.
//
// segment_ids: one id per row; a segment is a maximal run of consecutive rows
// with equal ids. The ids are used only when the list has at least n entries
// (entries beyond n are ignored); a shorter or empty list is ignored.
#pragma once

#include "orvik/types.hpp"

namespace orvik {

// Sum (or, with aggregate_mean, weighted mean) of each row with the rows before
// it, over a window of max(lookback_size, 1) rows that never reaches back past
// the start of the row's segment. With weighting_linear the oldest row of the
// window has weight 1 and each later row one more. NaN entries are skipped; a
// window without any value gives 0 (sum) or NaN (mean). Returns n x m; an
// empty block gives an empty result of the same shape. Never throws on values.
Matrix lookback_block(const Matrix& block, std::int32_t lookback_size = 20, bool aggregate_mean = false,
                      bool weighting_linear = false, const IndexList& segment_ids = {});

// Exponential moving average down the rows with weight alpha on the new row,
// restarting from the raw row at each segment start. alpha is clamped to
// [1e-6, 1] (NaN counts as 1). A NaN entry carries the previous smoothed value
// forward. Returns n x m. Never throws on values.
Matrix ema_block(const Matrix& block, double alpha = 0.1, const IndexList& segment_ids = {});

// The same on row-major blocks (rows.hpp): out has the shape of rows and is
// overwritten.
void lookback_block_rows(const Matrix& rows, Matrix& out, std::int32_t lookback_size, bool aggregate_mean,
                         bool weighting_linear, const IndexList& segment_ids);
void ema_block_rows(const Matrix& rows, Matrix& out, double alpha, const IndexList& segment_ids);

}  // namespace orvik
