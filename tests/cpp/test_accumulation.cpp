/*
 * Google Test cases for the accumulation routines. Sliding window sums and stanza products are
 * checked against sums recomputed row by row, and per-conversation accumulation against stanza
 * runs on each conversation alone. Other cases check exact error types and messages, that decay
 * exceptions pass through untouched, weight-model name parsing, tensor lookups, and overflow
 * refusal in flat_index.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvik/accumulation.hpp"

namespace {

// Window sums recomputed from scratch, for comparison with the sliding ones.
orvik::Matrix direct_rolling_sum(const orvik::Matrix& codes, arma::uword window) {
  // Row k sums rows max(0, k + 1 - window) through k. With window 4, row 2 sums rows 0..2 and row
  // 5 sums rows 2..5.
  orvik::Matrix out(codes.n_rows, codes.n_cols);
  for (arma::uword k = 0; k < codes.n_rows; ++k) {
    // The comparison keeps the unsigned subtraction from wrapping for the first window - 1 rows.
    const arma::uword start = k + 1 > window ? k + 1 - window : 0;
    out.row(k) = arma::sum(codes.rows(start, k), 0);
  }
  return out;
}

TEST(Accumulation, RollingSumKeepsSmallValuesAfterALargeOneLeaves) {
  // A value of 1e17 absorbs the small ones while it is in the window; once it
  // has left, the sums of the small values must be right again.
  orvik::Matrix codes(40, 2);
  for (arma::uword k = 0; k < codes.n_rows; ++k) {
    codes(k, 0) = 0.1 * static_cast<double>(k + 1);
    codes(k, 1) = static_cast<double>(k % 3);
  }
  // With window 4, the 1e17 at row 5 is inside the windows of rows 5..8. Row 9's window is rows
  // 6..9, so the check below starts at row 9.
  codes(5, 0) = 1e17;
  const orvik::Matrix sliding = orvik::rolling_window_sum(codes, 4);
  const orvik::Matrix direct = direct_rolling_sum(codes, 4);
  for (arma::uword k = 9; k < codes.n_rows; ++k) {
    // The tolerance is relative to the direct sum, which grows with k because column 0 increases.
    EXPECT_NEAR(sliding(k, 0), direct(k, 0), 1e-12 * direct(k, 0)) << "row " << k;
  }
  // Column 1 holds only 0, 1 and 2, whose sums are exact in doubles, so any difference at all
  // fails.
  EXPECT_TRUE(arma::approx_equal(sliding.col(1), direct.col(1), "absdiff", 0.0));
}

TEST(Accumulation, LongRunsStayAsAccurateAsDirectSums) {
  arma::arma_rng::set_seed(7);
  const orvik::Matrix codes = arma::randu<orvik::Matrix>(20000, 3);
  const orvik::Matrix sliding = orvik::rolling_window_sum(codes, 25);
  const orvik::Matrix direct = direct_rolling_sum(codes, 25);
  // Direct sums of 25 values in [0, 1) stay below 25, so an absolute bound of 1e-12 catches drift
  // accumulated over 20000 rows.
  EXPECT_LT(arma::abs(sliding - direct).max(), 1e-12);
}

TEST(Accumulation, IntegerCountsStayExactInLongStanzas) {
  arma::arma_rng::set_seed(11);
  // Small integer codes keep every sum and product exact in doubles, so the comparison below uses
  // EXPECT_EQ rather than a tolerance.
  const orvik::Matrix codes = arma::conv_to<orvik::Matrix>::from(arma::randi<arma::imat>(5000, 4, arma::distr_param(0, 3)));
  const orvik::Matrix sliding = orvik::accumulate_stanza(codes, 9, 3, false, false);
  // Row i recomputed from its window: products of the window sums less those
  // among the earlier and among the later rows alone.
  for (arma::uword i = 0; i < codes.n_rows; i += 97) {
    // The recomputation treats the window as rows i - 8 .. i + 3, clipped to the matrix: the 9
    // rows ending at i plus 3 rows after it.
    const arma::uword start = i >= 8 ? i - 8 : 0, end = std::min<arma::uword>(i + 3, codes.n_rows - 1);
    orvik::RowVector earlier(4, arma::fill::zeros), later(4, arma::fill::zeros);
    if (i > start) earlier = arma::sum(codes.rows(start, i - 1), 0);
    if (end > i) later = arma::sum(codes.rows(i + 1, end), 0);
    const orvik::RowVector window = earlier + codes.row(i) + later;
    arma::uword k = 0;
    // Output columns list the pairs r < c ordered by c, then r: (0,1), (0,2), (1,2), (0,3), (1,3),
    // (2,3), six columns for four codes.
    for (arma::uword c = 1; c < 4; ++c) {
      for (arma::uword r = 0; r < c; ++r, ++k) {
        EXPECT_EQ(sliding(i, k), window[r] * window[c] - earlier[r] * earlier[c] - later[r] * later[c]);
      }
    }
  }
}

TEST(Accumulation, ConnectionMatrixSizeMismatchNamesTheSum) {
  const orvik::RowVector ground(2, arma::fill::ones), response(3, arma::fill::ones);
  try {
    orvik::connection_matrix(ground, response, true);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    // STREQ pins the whole message, dimensions included. The undirected call below is only checked
    // for the exception type.
    EXPECT_STREQ(e.what(), "addition: incompatible matrix dimensions: 2x3 and 3x3");
  }
  EXPECT_THROW(orvik::connection_matrix(ground, response, false), std::logic_error);
}

TEST(Accumulation, DecayExceptionsPassThroughUnchanged) {
  // DecayFailure is not a std::exception, so catching it here shows the routines neither wrap nor
  // translate exceptions from a decay callback.
  struct DecayFailure {};
  const orvik::Matrix codes(3, 2, arma::fill::ones);
  const orvik::DistanceDecay failing = [](const orvik::Vector&) -> orvik::Vector { throw DecayFailure{}; };
  EXPECT_THROW(orvik::accumulate_unit(codes, {2}, failing), DecayFailure);
  const orvik::GroundDecay failing_rows = [](std::int32_t, const orvik::IndexVector&) -> orvik::Vector {
    throw DecayFailure{};
  };
  EXPECT_THROW(orvik::accumulate_unit_with_rows(codes, {0}, failing_rows), DecayFailure);
}

TEST(Accumulation, WeightModelParsing) {
  using orvik::WeightModel;
  EXPECT_EQ(orvik::parse_weight_model(true), WeightModel::Binary);
  EXPECT_EQ(orvik::parse_weight_model(false), WeightModel::Product);
  EXPECT_EQ(orvik::parse_weight_model(std::string("SQRT")), WeightModel::Sqrt);
  // Names match regardless of case, and "Log" maps to Log1p.
  EXPECT_EQ(orvik::parse_weight_model(std::string("Log")), WeightModel::Log1p);
  // A trailing space is refused, so names are not trimmed.
  EXPECT_THROW(orvik::parse_weight_model(std::string("binary ")), std::invalid_argument);
}

TEST(Accumulation, TensorReceiverTakesTheResponseLevel) {
  // One factor with two levels; tensor[level + 2 * mode]: weights 2 and 3,
  // windows 10 and 0.5.
  const orvik::Vector tensor = {2.0, 3.0, 10.0, 0.5};
  const orvik::IndexMatrix lookup = orvik::IndexMatrix(arma::Col<std::int64_t>{0, 1, 0});
  const orvik::Matrix codes = {{1, 0}, {1, 1}, {0, 1}};
  const orvik::Vector times = {0.0, 1.0, 2.0};
  // Row 1 (level 1) has window 0.5 and misses the response at time 2; row 0
  // (level 0, window 10) joins with weight 2: ground [2, 0], response [0, 1],
  // response weight 2.
  const orvik::TensorNetworks own = orvik::apply_tensor_unit(tensor, {2, 2}, {}, {}, {}, lookup, {2}, codes, times);
  EXPECT_TRUE(arma::approx_equal(own.connection_counts, orvik::RowVector{0, 0, 2, 0}, "absdiff", 0.0));
  // With the factor taken from the response, both rows use level 0: ground
  // 2 * ([1, 0] + [1, 1]) = [4, 2].
  const orvik::TensorNetworks received =
      orvik::apply_tensor_unit(tensor, {2, 2}, {}, {0}, {}, lookup, {2}, codes, times);
  EXPECT_TRUE(arma::approx_equal(received.connection_counts, orvik::RowVector{0, 0, 4, 2}, "absdiff", 0.0));
  // Two times for three code rows throws std::out_of_range.
  EXPECT_THROW(orvik::apply_tensor_unit(tensor, {2, 2}, {}, {}, {}, lookup, {2}, codes, {0.0, 1.0}),
               std::out_of_range);
  // Level 2 is outside the factor's two levels and is refused as an invalid argument.
  EXPECT_THROW(orvik::apply_tensor_unit(tensor, {2, 2}, {}, {}, {}, orvik::IndexMatrix(arma::Col<std::int64_t>{0, 2, 0}), {2}, codes,
                                        times),
               std::invalid_argument);
}

TEST(Accumulation, FlatIndexOverflowIsRefused) {
  // The second index's stride is the first dimension, so 0 + 1 * 2147483647 is exactly the int32
  // maximum.
  EXPECT_EQ(orvik::flat_index({0, 1}, {2147483647, 1}), 2147483647);
  // 1 + 2147483647 exceeds the int32 maximum.
  EXPECT_THROW(orvik::flat_index({1, 1}, {2147483647, 1}), std::overflow_error);
  // A stride that overflows only matters when a later index uses it.
  EXPECT_EQ(orvik::flat_index({1, 0, 0, 0}, {2147483647, 2147483647, 2147483647, 3}), 1);
}

}  // namespace

namespace {

// Per-unit sums of accumulate_stanza run on each conversation alone.
orvik::Matrix per_conversation_sums(const orvik::Matrix& codes, const arma::uvec& starts, const arma::uvec& units,
                                    arma::uword n_units, std::int32_t window, bool directed) {
  const arma::uword p = codes.n_cols;
  // The width is p * p ordered pairs when directed, otherwise p * (p - 1) / 2 unordered pairs.
  orvik::Matrix sums(n_units, directed ? p * p : p * (p - 1) / 2, arma::fill::zeros);
  for (arma::uword c = 0; c < starts.n_elem; ++c) {
    // Conversation c covers rows starts[c] up to, but not including, the next start, or the end of
    // the matrix for the last one.
    const arma::uword end = c + 1 < starts.n_elem ? starts[c + 1] : codes.n_rows;
    // Each slice is run with no rows ahead. A window of 0 is turned into kUnboundedWindow,
    // matching the meaning the tested routine gives 0.
    const orvik::Matrix lines = orvik::accumulate_stanza(codes.rows(starts[c], end - 1),
                                                         window == 0 ? orvik::kUnboundedWindow : window, 0, false,
                                                         directed);
    // Line rows are added into the row of their unit, so a unit's lines in different conversations
    // are summed together.
    for (arma::uword k = starts[c]; k < end; ++k) sums.row(units[k]) += lines.row(k - starts[c]);
  }
  return sums;
}

TEST(AccumulateConversations, EqualsStanzaWindowsRunOnEachConversationAlone) {
  arma::arma_rng::set_seed(11);
  const orvik::Matrix codes = arma::floor(3 * arma::randu<orvik::Matrix>(50, 4));
  // The conversations have 7, 1, 22 and 20 rows; the single-row one exercises a conversation with
  // no partners.
  const arma::uvec starts = {0, 7, 8, 30};
  arma::uvec units(50);
  // (k * 7) % 5 cycles through all five units, so every conversation mixes units.
  for (arma::uword k = 0; k < units.n_elem; ++k) units[k] = (k * 7) % 5;
  const orvik::LineIndex line_units = arma::conv_to<orvik::LineIndex>::from(units);
  const orvik::LineIndex line_starts = arma::conv_to<orvik::LineIndex>::from(starts);
  // The routine takes one column per line and fills `out` with one column per unit, hence the
  // transposes on input and output.
  const orvik::Matrix rows = codes.t();
  for (const bool directed : {false, true}) {
    for (const std::int32_t window : {1, 3, 0}) {
      orvik::Matrix out(orvik::stanza_width(4, directed), 5);
      orvik::accumulate_conversations_rows(rows, orvik::LineIndex(), line_starts, line_units, window, directed, false,
                                           out);
      EXPECT_TRUE(arma::approx_equal(out.t(), per_conversation_sums(codes, starts, units, 5, window, directed),
                                     "absdiff", 0.0))
          << "window " << window << (directed ? " directed" : "");
    }
  }
}

TEST(AccumulateConversations, RefusesArgumentsByName) {
  const orvik::Matrix rows(3, 4, arma::fill::ones);
  orvik::Matrix out(3, 2);
  const orvik::LineIndex starts = {0, 2}, units = {0, 1, 0, 1};
  // The lambda returns an empty string when nothing is thrown, so find() gives npos and the
  // expectation fails.
  const auto message = [&](const orvik::LineIndex& s, const orvik::LineIndex& u, std::int32_t window) {
    try {
      orvik::accumulate_conversations_rows(rows, orvik::LineIndex(), s, u, window, false, true, out);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_NE(message(starts, units, -1).find("window must be non-negative"), std::string::npos);
  EXPECT_NE(message({1, 2}, units, 2).find("conversation_starts must begin with 0"), std::string::npos);
  // `out` has 2 columns, so unit numbers must lie in 0..1.
  EXPECT_NE(message(starts, {0, 1, 2, 0}, 2).find("line_units[2] = 2 is outside 0..1"), std::string::npos);
  // `rows` has 4 columns, one per line, so line_units needs 4 entries.
  EXPECT_NE(message(starts, {0, 1}, 2).find("line_units has 2 entries for 4 lines"), std::string::npos);
}

}  // namespace
