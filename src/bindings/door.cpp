/*
 * Registers two streaming smoothers over blocks of connection counts. Both use rows_call, so the
 * result has the block's shape, the input is read in place and the kernel runs without the
 * interpreter lock. segment_ids defaults to an empty list and is forwarded unchanged.
 */
#include <nanobind/stl/vector.h>

#include "bindings/convert.hpp"
#include "bindings/submodules.hpp"
#include "orvik/door.hpp"

namespace orvik::py {

void register_door(nb::module_& m) {
  m.def(
      "lookback_block",
      [](const MArg& block, std::int32_t lookback_size, bool aggregate_mean, bool weighting_linear,
         const IndexList& segment_ids) {
        // The width is block.shape(1), so the result has exactly the block's columns.
        return rows_call(block, block.shape(1), [&](const Matrix& rows, Matrix& out) {
          orvik::lookback_block_rows(rows, out, lookback_size, aggregate_mean, weighting_linear, segment_ids);
        });
      },
      nb::arg("block"), nb::arg("lookback_size") = 20, nb::arg("aggregate_mean") = false,
      nb::arg("weighting_linear") = false, nb::arg("segment_ids") = IndexList{},
      "Apply sliding lookback window pool over a block of connection counts.");

  m.def(
      "ema_block",
      [](const MArg& block, double alpha, const IndexList& segment_ids) {
        // alpha is not range-checked here. It goes to ema_block_rows as given.
        return rows_call(block, block.shape(1), [&](const Matrix& rows, Matrix& out) {
          orvik::ema_block_rows(rows, out, alpha, segment_ids);
        });
      },
      nb::arg("block"), nb::arg("alpha") = 0.1, nb::arg("segment_ids") = IndexList{},
      "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.");
}

}  // namespace orvik::py
