/*
 * Builds co-occurrence networks from coded rows. For each focal or response row it forms a
 * connection matrix between a ground of earlier rows and that row, then writes the result per row
 * or adds it into per-unit totals. The stanza, conversation and rolling-window routines get their
 * earlier-row sums from SlidingRowSum, which moves forward one row at a time and reuses work only
 * while its bounds do not decrease. The unit and tensor routines rebuild the ground for each
 * response row from decay weights or tensor entries. write_connection_matrix is the shared
 * ground/response kernel, while undirected stanza lines are written straight into pair order. The
 * row-major *_rows kernels take one data row per column and fill a preallocated out. Weight models
 * run afterwards on directed per-row counts, folding them to pairs when unordered.
 */
#include "orvik/accumulation.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/adjacency.hpp"
#include "orvik/rows.hpp"

namespace orvik {

namespace {

using arma::uword;

// Formats a shape as "rows x cols" text, so these messages match the matrix-library wording the
// header promises.
std::string size_text(uword rows, uword cols) { return std::to_string(rows) + "x" + std::to_string(cols); }

// Number of unordered code pairs; for p below 2 it returns 0 before p - 1 is formed, so an
// unsigned p never wraps. Example: p = 4 gives 4*3/2 = 6.
uword pair_count(uword p) { return p < 2 ? 0 : p * (p - 1) / 2; }

// Writes the connection matrix of (ground, response) in the directed layout:
// entry a + b*p goes to out[(a + b*p) * stride]. Both inputs hold p values.
void write_connection_matrix(const double* ground, const double* response, uword p, bool ordered,
                             double response_weight, double* out, uword stride) {
  // Halved once here because the ordered layout counts each response co-occurrence as half in each
  // direction. Example: w = 1 with R[a] = R[b] = 1 adds 0.5 to both M[a][b] and M[b][a].
  const double half_weight = response_weight / 2;
  for (uword b = 0; b < p; ++b) {
    const double response_b = response[b], ground_b = ground[b];
    // Column b begins at b*p*stride and entry a sits at a*stride inside it, so with stride 1 the
    // output is a column-major p x p matrix with entry a + b*p.
    double* column = out + b * p * stride;
    for (uword a = 0; a < p; ++a) {
      double value;
      if (ordered) {
        // The response's own co-occurrences count half each way; none on the
        // diagonal, where the weight still multiplies a zero (so a non-finite
        // weight spoils the diagonal too, as it does the rest).
        const double response_pair = (a == b) ? 0.0 : response[a] * response_b;
        value = ground[a] * response_b + half_weight * response_pair;
      } else {
        // The sum stays the same when a and b swap, so the unordered matrix is symmetric. Example:
        // G = [1,0], R = [0,1], w = 1 gives M[0][1] = 0 + 1*1 + 0*0 = 1 and M[1][0] = 0 + 0*0 +
        // 1*1 = 1.
        value = response_weight * (response[a] * response_b) + ground[a] * response_b + response[a] * ground_b;
      }
      column[a * stride] = value;
    }
  }
}

// Column sums of a window of rows [first, end) that slides forward, in O(p)
// amortized work per row and without subtraction, so a large value leaving
// the window cannot take the small ones with it: the window is split into a
// front block, held as suffix sums, and a back part summed as rows arrive.
// When the front runs out, the rows in the window become the new front.
// Integer counts stay exact. row_at(k) gives row k (p contiguous values).
template <typename RowAt>
class SlidingRowSum {
 public:
  // back_ and window_ start as p zeros; suffix_ stays empty until the first rebuild sizes it.
  SlidingRowSum(RowAt row_at, uword p) : row_at_(row_at), p_(p), back_(p_, 0.0), window_(p_, 0.0) {}

  // Moves the window to [first, end); bounds are expected not to decrease.
  void slide(uword first, uword end) {
    // An empty range zeroes the sum and collapses every bound to first. The next non-empty slide
    // then has first_ >= mid_ and rebuilds from scratch.
    if (end <= first) {
      std::fill(window_.begin(), window_.end(), 0.0);
      front_begin_ = mid_ = first_ = end_ = first;
      return;
    }
    // A backward or shrinking move breaks the split into front and back. Setting mid_ = first
    // sends control into the rebuild branch just below.
    if (first < front_begin_ || end < end_) mid_ = first;  // moved backwards: start afresh
    const uword previous_end = end_;
    first_ = first;
    end_ = end;
    // The front is used up once first_ reaches mid_. Trace for a window of 3: slide(0,3) keeps
    // rows 0..2; slide(1,4) has first_ = 1 = mid_ after the earlier rebuild, so rows 1..3 become
    // the new front and mid_ = 4.
    if (first_ >= mid_) {
      rebuild_front();
    } else {
      // Only rows at or past both the previous end and mid_ are new to back_. Right after a
      // rebuild back_ is zero and mid_ = end_, so no row is added twice.
      for (uword j = std::max(previous_end, mid_); j < end_; ++j) add_row(j, back_.data());
    }
    // Suffix row first_ - front_begin_ holds rows first_ .. mid_-1, and back_ holds rows mid_ ..
    // end_-1. Their sum is exactly rows first_ .. end_-1.
    const double* front = suffix_.data() + (first_ - front_begin_) * p_;
    for (uword c = 0; c < p_; ++c) window_[c] = front[c] + back_[c];
  }

  const double* data() const { return window_.data(); }

 private:
  // Adds the p values of one row into sum in place; it keeps no state of its own.
  void add_row(uword row, double* sum) const {
    const double* values = row_at_(row);
    for (uword c = 0; c < p_; ++c) sum[c] += values[c];
  }

  // suffix_ row k (local) = sum of rows first_ + k .. end_ - 1.
  void rebuild_front() {
    const uword length = end_ - first_;
    if (suffix_.size() < length * p_) suffix_.resize(length * p_);
    std::fill(back_.begin(), back_.end(), 0.0);
    double* running = back_.data();  // zero; borrowed as the running suffix
    // Counts k down so the running total grows from the last row toward first_. The k-- > 0 form
    // stops at 0 without unsigned wraparound.
    for (uword k = length; k-- > 0;) {
      add_row(first_ + k, running);
      std::copy(running, running + p_, suffix_.begin() + k * p_);
    }
    // back_ held the whole front total while it served as the running suffix, so it is cleared
    // before it acts as the empty back part again.
    std::fill(back_.begin(), back_.end(), 0.0);
    front_begin_ = first_;
    mid_ = end_;
  }

  RowAt row_at_;
  const uword p_;
  std::vector<double> back_, window_, suffix_;
  // Between slides, rows [front_begin_, mid_) live in suffix_ and rows [mid_, end_) in back_, with
  // front_begin_ <= first_ <= mid_ <= end_.
  uword front_begin_ = 0, mid_ = 0, first_ = 0, end_ = 0;
};

// Rows of a row-major block, in order.
struct ColumnOf {
  const Matrix& rows;
  // In the row-major block each data row is one column, so colptr(k) gives row k's p codes
  // contiguously.
  const double* operator()(uword k) const { return rows.colptr(k); }
};

// Start of the backward window of focal row i, first = the first row it may reach.
uword window_start(std::int32_t window_back, uword first, uword i) {
  // Example: window_back = 3, first = 0, i = 5 gives back = 2 and start 3, so rows 3 and 4 are
  // earlier. At i = 1 the start clamps to first = 0. A window_back of 0 or 1 leaves no earlier
  // rows.
  if (window_back == kUnboundedWindow) return first;
  if (window_back <= 1) return i;
  const uword back = static_cast<uword>(window_back) - 1;
  return i > first + back ? i - back : first;
}

// Only values above 1 are lowered; negatives and NaN pass through unchanged, since NaN > 1 is
// false.
double clamped(double value, bool clamp) { return (clamp && value > 1.0) ? 1.0 : value; }

// Undirected network of one focal row: pair products of the window's column
// sums (earlier + focal + later), less those formed among the earlier rows
// alone and among the later rows alone. window is scratch of p values.
void undirected_line(const double* earlier, const double* focal, const double* later, uword p, bool binary,
                     double* window, double* out) {
  for (uword c = 0; c < p; ++c) window[c] = earlier[c] + focal[c] + later[c];
  // c runs outer and r inner, so pair (r, c) lands at c*(c-1)/2 + r. For p = 3 the order is (0,1),
  // (0,2), (1,2).
  for (uword c = 1; c < p; ++c) {
    // Example: earlier = [1,0], focal = [0,1], later = 0 gives window = [1,1] and 1*1 - 1*0 - 0 =
    // 1. A pair split between earlier and focal rows counts, while a pair found only among the
    // earlier rows cancels.
    for (uword r = 0; r < c; ++r) {
      *out++ = clamped(window[r] * window[c] - earlier[r] * earlier[c] - later[r] * later[c], binary);
    }
  }
}

// Directed network of one focal row: the connection matrix of ground = the
// earlier rows' sums and response = the focal row, weight 1.
void directed_line(const double* earlier, const double* focal, uword p, bool binary, double* out) {
  // Weight 1 means each pair of codes inside the focal row adds 0.5 per direction; its diagonal
  // gets only ground[a]*focal[a].
  write_connection_matrix(earlier, focal, p, true, 1.0, out, 1);
  if (binary) {
    // Clamping after the matrix is built caps every entry, diagonal included, at 1.
    for (uword e = 0; e < p * p; ++e) out[e] = clamped(out[e], true);
  }
}

// Windows arrive as signed 32-bit values and are later cast to unsigned. A negative length is
// rejected here, before it could turn into a huge count.
void check_window(const char* routine, const char* name, std::int32_t length) {
  if (length < 0) {
    throw std::invalid_argument(std::string(routine) + ": " + name + " must be non-negative, got " +
                                std::to_string(length));
  }
}

// Rejecting negatives up front lets callers cast unit rows to unsigned indices without wrapping.
void check_unit_rows_non_negative(const char* routine, const IndexList& unit_rows) {
  for (std::size_t k = 0; k < unit_rows.size(); ++k) {
    if (unit_rows[k] < 0) {
      throw std::invalid_argument(std::string(routine) + ": unit_rows[" + std::to_string(k) +
                                  "] = " + std::to_string(unit_rows[k]) +
                                  " is negative; unit rows are 0-based row indices");
    }
  }
}

// Ground of unit row h: sum over rows 0..h of weights[j] * codes row j, minus
// the weighted row h itself (a non-finite weight on row h so makes the
// ground non-finite, as it should: that weight is not meaningful).
void weighted_ground(const Matrix& codes, const Vector& weights, uword h, double* ground) {
  // Precondition: weights holds h + 1 entries, which callers confirm with check_weight_count
  // first.
  const uword p = codes.n_cols;
  std::fill(ground, ground + p, 0.0);
  // Row by row, so that the p sums advance together instead of one long
  // dependent chain each; every sum still adds its terms in row order.
  for (uword j = 0; j <= h; ++j) {
    const double weight = weights[j];
    for (uword c = 0; c < p; ++c) ground[c] += codes.at(j, c) * weight;
  }
  const double response_weight = weights[h];
  // With a finite weight, row 0's ground becomes exactly zero: the added term codes*weight and the
  // subtracted term weight*codes are the same product.
  for (uword c = 0; c < p; ++c) ground[c] = ground[c] - response_weight * codes.at(h, c);
}

void check_weight_count(const Vector& weights, uword h) {
  // The wording follows the matrix-library each_col message that the header documents.
  if (weights.n_elem != h + 1) {
    throw std::logic_error("each_col(): incompatible size; expected " + size_text(h + 1, 1) + ", got " +
                           size_text(weights.n_elem, 1));
  }
}

void copy_row(const Matrix& m, uword row, double* out) {
  for (uword c = 0; c < m.n_cols; ++c) out[c] = m.at(row, c);
}

RowVector flatten_accumulator(const Matrix& accumulated, bool ordered) {
  const Vector directed = arma::vectorise(accumulated);
  // A column-major vectorise gives the directed layout a + b*p. Unordered results are passed to
  // fold_directed_network to reach the pair layout.
  return ordered ? RowVector(directed.t()) : fold_directed_network(directed);
}

}  // namespace

Matrix connection_matrix(const RowVector& ground, const RowVector& response, bool ordered, double response_weight) {
  const uword p = response.n_elem;
  // The length check runs before any writing, because write_connection_matrix reads p values from
  // ground.
  if (ground.n_elem != p) {
    // The size check of the matrix sum GR + RR (ordered) or RR + GR (unordered).
    const std::string ground_by_response = size_text(ground.n_elem, p), response_square = size_text(p, p);
    // The operands' order in the message depends on ordered, matching the sum the header documents
    // for each layout.
    throw std::logic_error("addition: incompatible matrix dimensions: " +
                           (ordered ? ground_by_response + " and " + response_square
                                    : response_square + " and " + ground_by_response));
  }
  Matrix connections(p, p);
  write_connection_matrix(ground.memptr(), response.memptr(), p, ordered, response_weight, connections.memptr(), 1);
  return connections;
}

// Output entries per row: p^2 directed, or p(p-1)/2 pairs undirected. Example: p = 4 gives 16 or
// 6.
arma::uword stanza_width(arma::uword p, bool ordered) { return ordered ? p * p : pair_count(p); }

void accumulate_stanza_rows(const Matrix& rows, Matrix& out, std::int32_t window_back, std::int32_t window_forward,
                            bool binary, bool ordered) {
  check_window("accumulate_stanza", "window_back", window_back);
  check_window("accumulate_stanza", "window_forward", window_forward);
  // rows is p x n: one column per data row. So n counts data rows and p counts codes.
  const uword n = rows.n_cols, p = rows.n_rows;
  const ColumnOf row_at{rows};
  SlidingRowSum<ColumnOf> earlier(row_at, p);

  if (ordered) {
    for (uword i = 0; i < n; ++i) {
      // The earlier range [start, i) never moves backward as i grows, so SlidingRowSum keeps
      // reusing its front block.
      earlier.slide(window_start(window_back, 0, i), i);
      directed_line(earlier.data(), rows.colptr(i), p, binary, out.colptr(i));
    }
    return;
  }

  SlidingRowSum<ColumnOf> later(row_at, p);
  std::vector<double> window(p);
  for (uword i = 0; i < n; ++i) {
    // A forward side of kUnboundedWindow, or one reaching past the data, ends at the last row.
    const uword window_end =
        (window_forward == kUnboundedWindow || i + static_cast<uword>(window_forward) >= n)
            ? n - 1
            : i + static_cast<uword>(window_forward);
    earlier.slide(window_start(window_back, 0, i), i);
    // The later range is [i+1, window_end+1). Example: n = 5, window_forward = 2, i = 3 gives 5 >=
    // 5, so it ends at row 4. At i = n-1 the range is empty and SlidingRowSum resets.
    later.slide(i + 1, window_end + 1);
    undirected_line(earlier.data(), rows.colptr(i), later.data(), p, binary, window.data(), out.colptr(i));
  }
}

Matrix accumulate_stanza(const Matrix& codes, std::int32_t window_back, std::int32_t window_forward, bool binary,
                         bool ordered) {
  // The width given to through_rows is the per-row output length, which the kernel fills one
  // column per row.
  return through_rows(codes, stanza_width(codes.n_cols, ordered), [&](const Matrix& rows, Matrix& out) {
    accumulate_stanza_rows(rows, out, window_back, window_forward, binary, ordered);
  });
}

void row_connections_rows(const Matrix& rows, Matrix& out, bool binary) {
  const uword p = rows.n_rows;
  for (uword i = 0; i < rows.n_cols; ++i) {
    const double* codes = rows.colptr(i);
    double* connections = out.colptr(i);
    for (uword c = 1; c < p; ++c) {
      const double code_c = codes[c];
      // Same pair order as undirected_line: pair (r, c) at c*(c-1)/2 + r, product of the row's own
      // codes.
      for (uword r = 0; r < c; ++r) *connections++ = clamped(codes[r] * code_c, binary);
    }
  }
}

Matrix row_connections(const Matrix& codes, bool binary) {
  return through_rows(codes, pair_count(codes.n_cols),
                      [&](const Matrix& rows, Matrix& out) { row_connections_rows(rows, out, binary); });
}

void rolling_window_sum_rows(const Matrix& rows, Matrix& out, std::int32_t window_size) {
  const uword n = rows.n_cols, p = rows.n_rows;
  SlidingRowSum<ColumnOf> window(ColumnOf{rows}, p);
  // Example: window_size 3 gives back = 2, so row 5 sums rows 3..5. Sizes of 1 or less give back =
  // 0, leaving each row as itself.
  const uword back = window_size <= 1 ? 0 : static_cast<uword>(window_size) - 1;
  for (uword k = 0; k < n; ++k) {
    window.slide(k > back ? k - back : 0, k + 1);
    std::copy(window.data(), window.data() + p, out.colptr(k));
  }
}

Matrix rolling_window_sum(const Matrix& codes, std::int32_t window_size) {
  return through_rows(codes, codes.n_cols,
                      [&](const Matrix& rows, Matrix& out) { rolling_window_sum_rows(rows, out, window_size); });
}

namespace {

void check_indices(const char* name, const LineIndex& indices, arma::uword limit, const char* bound) {
  for (arma::uword k = 0; k < indices.n_elem; ++k) {
    // Indices must lie in [0, limit). The negative test comes first, so the unsigned cast only
    // ever sees non-negative values.
    if (indices[k] < 0 || static_cast<arma::uword>(indices[k]) >= limit) {
      throw std::invalid_argument("accumulate_conversations: " + std::string(name) + "[" + std::to_string(k) +
                                  "] = " + std::to_string(indices[k]) + " is outside 0.." +
                                  std::to_string(static_cast<std::int64_t>(limit) - 1) + " (" + bound + ")");
    }
  }
}

// Row k of the grouped lines.
struct GroupedRow {
  const Matrix& rows;
  const LineIndex& line_rows;
  const double* operator()(uword k) const {
    // An empty line_rows means identity: grouped line k is row k itself. Otherwise the lookup goes
    // through line_rows, already range-checked by the caller.
    return rows.colptr(line_rows.is_empty() ? k : static_cast<uword>(line_rows[k]));
  }
};

}  // namespace

void accumulate_conversations_rows(const Matrix& rows, const LineIndex& line_rows, const LineIndex& conversation_starts,
                                   const LineIndex& line_units, std::int32_t window, bool directed, bool binary,
                                   Matrix& out) {
  const char* routine = "accumulate_conversations";
  if (window < 0) {
    throw std::invalid_argument(std::string(routine) + ": window must be non-negative (0 = the whole conversation), got " +
                                std::to_string(window));
  }
  // out's column count sets the number of units; its row count must already equal stanza_width(p,
  // directed).
  const uword p = rows.n_rows, n_units = out.n_cols;
  const uword n_lines = line_rows.is_empty() ? rows.n_cols : line_rows.n_elem;
  if (line_units.n_elem != n_lines) {
    throw std::invalid_argument(std::string(routine) + ": line_units has " + std::to_string(line_units.n_elem) +
                                " entries for " + std::to_string(n_lines) + " lines");
  }
  check_indices("line_units", line_units, n_units, "n_units");
  check_indices("line_rows", line_rows, rows.n_cols, "rows of codes");
  const uword n_conversations = conversation_starts.n_elem;
  // With no lines, an empty conversation_starts is accepted and nothing is accumulated.
  if (n_lines > 0 && (n_conversations == 0 || conversation_starts[0] != 0)) {
    throw std::invalid_argument(std::string(routine) + ": conversation_starts must begin with 0");
  }
  for (uword c = 1; c < n_conversations; ++c) {
    // Starts must strictly increase and stay below n_lines, so every conversation holds at least
    // one line.
    if (conversation_starts[c] <= conversation_starts[c - 1] || static_cast<uword>(conversation_starts[c]) >= n_lines) {
      throw std::invalid_argument(std::string(routine) + ": conversation_starts[" + std::to_string(c) + "] = " +
                                  std::to_string(conversation_starts[c]) +
                                  " must exceed the start before it and lie within the " + std::to_string(n_lines) +
                                  " lines");
    }
  }

  // Units gather by +=, so out is zeroed first; a unit that owns no line stays all zeros.
  out.zeros();
  const GroupedRow row_at{rows, line_rows};
  // Window 0 maps to kUnboundedWindow, reaching back to the conversation's first line. Window 1
  // leaves no earlier lines.
  const std::int32_t window_back = window == 0 ? kUnboundedWindow : window;
  // All-zero later sums reproduce accumulate_stanza with window_forward 0.
  const std::vector<double> none(p, 0.0);
  std::vector<double> scratch(p), network(out.n_rows);
  for (uword c = 0; c < n_conversations && n_lines > 0; ++c) {
    const auto first = static_cast<uword>(conversation_starts[c]);
    const uword end = c + 1 < n_conversations ? static_cast<uword>(conversation_starts[c + 1]) : n_lines;
    // A fresh window per conversation sums its rows as if it stood alone.
    SlidingRowSum<GroupedRow> earlier(row_at, p);
    for (uword k = first; k < end; ++k) {
      // window_start is given the conversation's first line, so the earlier range never crosses
      // into the previous conversation.
      earlier.slide(window_start(window_back, first, k), k);
      if (directed) {
        directed_line(earlier.data(), row_at(k), p, binary, network.data());
      } else {
        undirected_line(earlier.data(), row_at(k), none.data(), p, binary, scratch.data(), network.data());
      }
      double* unit = out.colptr(static_cast<uword>(line_units[k]));
      // network has out.n_rows entries, and each line kernel fills exactly stanza_width(p,
      // directed) of them before they are added into the unit's column.
      for (uword e = 0; e < network.size(); ++e) unit[e] += network[e];
    }
  }
}

// Example: dims [3,4] with indices [2,1] gives 2*1 + 1*3 = 5. Negative indices are not rejected;
// they only have to keep the result within int32.
std::int32_t flat_index(const IndexList& indices, const IndexList& dims) {
  if (indices.size() != dims.size()) {
    throw std::invalid_argument("Number of indices must match number of dimensions.");
  }
  const auto overflow = [] {
    throw std::overflow_error("flat_index: the linear index does not fit in a 32-bit int");
  };
  std::int64_t sum = 0, stride = 1;
  bool stride_overflowed = false;
  for (std::size_t a = 0; a < indices.size(); ++a) {
    // A zero index adds nothing, so a stride that overflowed earlier only fails when a later index
    // is non-zero.
    if (indices[a] != 0) {
      std::int64_t term = 0;
      if (stride_overflowed || __builtin_mul_overflow(static_cast<std::int64_t>(indices[a]), stride, &term) ||
          __builtin_add_overflow(sum, term, &sum)) {
        overflow();
      }
    }
    if (!stride_overflowed && __builtin_mul_overflow(stride, static_cast<std::int64_t>(dims[a]), &stride)) {
      stride_overflowed = true;  // harmless unless a later index is non-zero
    }
  }
  // The 64-bit sum is checked against both int32 bounds before it is narrowed.
  if (sum < std::numeric_limits<std::int32_t>::min() || sum > std::numeric_limits<std::int32_t>::max()) overflow();
  return static_cast<std::int32_t>(sum);
}

RowVector accumulate_unit(const Matrix& codes, const IndexList& unit_rows, const DistanceDecay& decay,
                          bool ordered) {
  check_unit_rows_non_negative("accumulate_unit", unit_rows);
  const uword n = codes.n_rows, p = codes.n_cols;
  for (const std::int32_t h : unit_rows) {
    // h = 0 is exempt because the loop below skips it, so it never reads codes.
    if (h != 0 && static_cast<uword>(h) >= n) throw std::out_of_range("Mat::row(): index out of bounds");
  }

  Matrix accumulated(p, p, arma::fill::zeros), connections(p, p);
  std::vector<double> ground(p), response(p);
  for (const std::int32_t unit_row : unit_rows) {
    if (unit_row == 0) continue;  // nothing precedes the first row
    const auto h = static_cast<uword>(unit_row);
    Vector distances(h + 1);
    // Example: h = 3 gives distances [3, 2, 1, 0], with the unit row itself at distance 0.
    for (uword j = 0; j <= h; ++j) distances[j] = static_cast<double>(h - j);
    const Vector weights = decay(distances);
    check_weight_count(weights, h);
    weighted_ground(codes, weights, h, ground.data());
    copy_row(codes, h, response.data());
    write_connection_matrix(ground.data(), response.data(), p, ordered, 1.0, connections.memptr(), 1);
    // The sum stays a p x p matrix until the end; flattening or folding happens once, in
    // flatten_accumulator.
    accumulated += connections;
  }
  return flatten_accumulator(accumulated, ordered);
}

UnitNetworks accumulate_unit_with_rows(const Matrix& codes, const IndexList& unit_rows, const GroundDecay& decay,
                                       bool ordered) {
  check_unit_rows_non_negative("accumulate_unit_with_rows", unit_rows);
  const uword n = codes.n_rows, p = codes.n_cols;
  for (const std::int32_t h : unit_rows) {
    // Unlike accumulate_unit, row 0 is checked too, since it is processed. Negatives were rejected
    // above, so the cast keeps each value.
    if (static_cast<uword>(h) >= n) throw std::out_of_range("Mat::elem(): index out of bounds");
  }

  Matrix accumulated(p, p, arma::fill::zeros), connections(p, p);
  Matrix row_networks(unit_rows.size(), p * p);
  std::vector<double> ground(p), response(p);
  for (uword k = 0; k < unit_rows.size(); ++k) {
    const auto h = static_cast<uword>(unit_rows[k]);
    // The ground indices run 0..h inclusive, one per weight the decay must return.
    const IndexVector ground_indices = arma::regspace<IndexVector>(0, h);
    const Vector weights = decay(unit_rows[k], ground_indices);
    check_weight_count(weights, h);
    weighted_ground(codes, weights, h, ground.data());
    copy_row(codes, h, response.data());
    write_connection_matrix(ground.data(), response.data(), p, ordered, 1.0, connections.memptr(), 1);
    accumulated += connections;
    // Row k receives the connection matrix in column-major order, entry a + b*p, whichever layout
    // ordered selects.
    for (uword e = 0; e < p * p; ++e) row_networks(k, e) = connections[e];
  }
  return {flatten_accumulator(accumulated, ordered), std::move(row_networks)};
}

TensorNetworks apply_tensor_unit(const Vector& tensor, const IndexList& dims, const IndexList& /*dims_sender*/,
                                 const IndexList& dims_receiver, const IndexList& /*dims_mode*/,
                                 const IndexMatrix& context_lookup, const IndexList& unit_rows,
                                 const Matrix& codes, const Vector& times, bool ordered) {
  const char* routine = "apply_tensor_unit";
  const uword n = codes.n_rows, p = codes.n_cols, factors = context_lookup.n_cols;
  // dims == [2] means the tensor is just [weight, window] for every row. Context factors and their
  // lookup are then ignored, except for the row-bounds check.
  const bool default_mode = dims.size() == 1 && dims[0] == 2;
  check_unit_rows_non_negative(routine, unit_rows);

  // Column-major strides of the tensor; the mode axis comes last.
  std::vector<std::int64_t> strides(dims.size(), 1);
  // Marks factor axes whose level comes from the response row when a ground row's weight key is
  // built.
  std::vector<bool> from_response(factors, false);
  if (default_mode) {
    if (tensor.n_elem < 2) {
      throw std::invalid_argument(std::string(routine) +
                                  ": the default mode (dims = [2]) needs a tensor of at least 2 entries "
                                  "[weight, window], got " +
                                  std::to_string(tensor.n_elem));
    }
  } else {
    if (dims.size() != factors + 1) throw std::invalid_argument("Number of indices must match number of dimensions.");
    std::int64_t cells = 1;
    for (std::size_t a = 0; a < dims.size(); ++a) {
      if (dims[a] < 1) {
        throw std::invalid_argument(std::string(routine) + ": dims[" + std::to_string(a) +
                                    "] = " + std::to_string(dims[a]) + " must be at least 1");
      }
      // Column-major strides. Example: dims [2,3,2] gives strides 1, 2, 6 and 12 cells.
      strides[a] = cells;
      // An overflowing product becomes -1 and stops the loop. No tensor length can equal -1, so
      // the check below throws.
      if (__builtin_mul_overflow(cells, static_cast<std::int64_t>(dims[a]), &cells)) cells = -1;
      if (cells < 0) break;
    }
    if (cells != static_cast<std::int64_t>(tensor.n_elem)) {
      throw std::invalid_argument(std::string(routine) + ": the product of dims must equal len(tensor) = " +
                                  std::to_string(tensor.n_elem));
    }
    // The mode axis needs entry 0 (weight) and entry 1 (window); the window is read at mode_stride
    // past the weight.
    if (dims[factors] < 2) {
      throw std::invalid_argument(std::string(routine) + ": the last (mode) axis of dims must hold at least 2 "
                                  "entries (0 = weight, 1 = window), got " + std::to_string(dims[factors]));
    }
    for (const std::int32_t z : dims_receiver) {
      if (z < 0 || static_cast<uword>(z) >= factors) {
        throw std::invalid_argument(std::string(routine) + ": dims_receiver holds " + std::to_string(z) +
                                    ", outside the " + std::to_string(factors) + " context factors");
      }
      from_response[z] = true;
    }
  }
  uword rows_read = 0;  // rows 0 .. rows_read-1 take part as responses or candidates
  for (const std::int32_t unit_row : unit_rows) {
    const auto r = static_cast<uword>(unit_row);
    if (r >= times.n_elem) {
      throw std::out_of_range(std::string(routine) + ": unit row " + std::to_string(r) + " has no entry in times (" +
                              std::to_string(times.n_elem) + " entries)");
    }
    if (factors > 0 && r >= context_lookup.n_rows) throw std::out_of_range("Mat::operator(): index out of bounds");
    if (r >= n) throw std::out_of_range("Mat::row(): index out of bounds");
    // rows_read is one past the largest unit row; rows from there onward are never read.
    rows_read = std::max(rows_read, r + 1);
  }
  if (!default_mode && rows_read > 0) {
    // Levels that some key reads: every factor of a response row, and the
    // non-receiver factors of the ground candidates (all rows before the last
    // response row); a ground row's receiver factors come from the response.
    std::vector<bool> is_response(rows_read, false);
    for (const std::int32_t unit_row : unit_rows) is_response[static_cast<uword>(unit_row)] = true;
    for (uword f = 0; f < factors; ++f) {
      for (uword i = 0; i < rows_read; ++i) {
        // A receiver factor is read only from response rows, so its level in other rows may lie
        // outside the axis.
        if (from_response[f] && !is_response[i]) continue;
        const std::int64_t level = context_lookup(i, f);
        if (level < 0 || level >= dims[f]) {
          throw std::invalid_argument(std::string(routine) + ": context_lookup[" + std::to_string(i) + ", " +
                                      std::to_string(f) + "] = " + std::to_string(level) +
                                      " is outside the levels 0.." + std::to_string(dims[f] - 1) + " of dims[" +
                                      std::to_string(f) + "]");
        }
      }
    }
  }

  // Default-mode weight and window are truncated toward zero, the same for every row.
  const double default_weight = default_mode ? std::trunc(tensor[0]) : 0.0;
  const double default_window = default_mode ? std::trunc(tensor[1]) : 0.0;
  // Adding the last axis's stride to a key moves from mode 0 (weight) to mode 1 (window).
  const std::int64_t mode_stride = default_mode ? 0 : strides[factors];
  Matrix accumulated(p, p, arma::fill::zeros), connections(p, p);
  Matrix row_connection_counts(unit_rows.size(), p * p);
  std::vector<double> ground(p), response(p);
  for (uword k = 0; k < unit_rows.size(); ++k) {
    const auto r = static_cast<uword>(unit_rows[k]);
    const double response_time = times[r];
    // Offsets of the key parts that do not depend on the candidate row.
    std::int64_t receiver_offset = 0, response_offset = 0;
    if (!default_mode) {
      for (uword f = 0; f < factors; ++f) {
        // A level times its stride is that factor's share of the key. The full response key gives
        // r's own weight entry; the receiver-only part is shared by every candidate row.
        const std::int64_t part = context_lookup(r, f) * strides[f];
        response_offset += part;
        if (from_response[f]) receiver_offset += part;
      }
    }
    std::fill(ground.begin(), ground.end(), 0.0);
    // Walks i from r-1 down to 0 and tests every earlier row, because each row's window can
    // differ.
    for (uword i = r; i-- > 0;) {
      double weight = default_weight, window = default_window;
      if (!default_mode) {
        std::int64_t weight_index = receiver_offset;
        for (uword f = 0; f < factors; ++f) {
          if (!from_response[f]) weight_index += context_lookup(i, f) * strides[f];
        }
        weight = tensor[weight_index];
        window = tensor[weight_index + mode_stride];
      }
      // Example: times[i] = 2, window = 3 joins a response at time 4 (5 > 4) but not one at time 5
      // (5 > 5 is false).
      if (times[i] + window > response_time) {
        for (uword c = 0; c < p; ++c) ground[c] += weight * codes(i, c);
      }
    }
    // The response weight is the truncated mode-0 entry at r's own key; in default mode it is the
    // already truncated default weight.
    const double response_weight = default_mode ? default_weight : std::trunc(tensor[response_offset]);
    copy_row(codes, r, response.data());
    write_connection_matrix(ground.data(), response.data(), p, ordered, response_weight, connections.memptr(), 1);
    accumulated += connections;
    for (uword e = 0; e < p * p; ++e) row_connection_counts(k, e) = connections[e];
  }
  // Returned in the directed layout for both settings of ordered; the unordered symmetric matrix
  // is not folded here.
  return {RowVector(arma::vectorise(accumulated).t()), std::move(row_connection_counts)};
}

WeightModel parse_weight_model(const WeightSpec& weight) {
  // A bool picks Binary or Product directly; any other alternative is read as a string.
  if (const bool* flag = std::get_if<bool>(&weight)) return *flag ? WeightModel::Binary : WeightModel::Product;
  const std::string& name = std::get<std::string>(weight);
  std::string lowered = name;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char values
  // other than EOF.
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lowered == "binary") return WeightModel::Binary;
  if (lowered == "product") return WeightModel::Product;
  if (lowered == "sqrt") return WeightModel::Sqrt;
  if (lowered == "log1p" || lowered == "log") return WeightModel::Log1p;
  throw std::invalid_argument("Unknown weight model '" + name +
                              "'; expected one of 'binary', 'product', 'sqrt', 'log1p'.");
}

namespace {

Matrix weighted_rows(const char* routine, const Matrix& row_conn, std::int32_t n_codes, bool ordered,
                     WeightModel model) {
  if (n_codes < 0) {
    throw std::invalid_argument(std::string(routine) + ": n_codes must be non-negative, got " +
                                std::to_string(n_codes));
  }
  const auto p = static_cast<uword>(n_codes);
  const uword row_length = ordered ? p * p : pair_count(p);
  // Row lengths are formed in 32-bit arithmetic (p*p, or p*(p-1)/2 as for
  // choose_two); beyond that n_codes describes no network and would only ask
  // for gigabytes of zeros.
  const uword product = ordered ? p * p : p * (p > 0 ? p - 1 : 0);
  if (product > static_cast<uword>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument(std::string(routine) + ": n_codes = " + std::to_string(p) +
                                " is too large: its row length does not fit a 32-bit count");
  }
  const uword m = row_conn.n_rows, directed_length = row_conn.n_cols;
  if (m > 0 && directed_length != p * p) {
    // What one row turns into: itself (ordered) or the fold of the nearest square (unordered).
    const auto side = static_cast<uword>(std::round(std::sqrt(static_cast<double>(directed_length))));
    const uword produced = ordered ? directed_length : pair_count(side);
    if (produced != row_length) {
      throw std::logic_error("copy into submatrix: incompatible matrix dimensions: " + size_text(1, row_length) +
                             " and " + size_text(1, produced));
    }
    throw std::logic_error(std::string(routine) + ": row_conn has " + std::to_string(directed_length) +
                           " columns; n_codes = " + std::to_string(p) + " needs n_codes^2 = " +
                           std::to_string(p * p));
  }

  Matrix out(m, row_length);
  // Returns early when there are no rows, or when p < 2 leaves unordered rows with no pairs.
  if (out.is_empty()) return out;
  for (uword i = 0; i < m; ++i) {
    if (ordered) {
      out.row(i) = row_conn.row(i);
    } else {
      out.row(i) = fold_directed_network(row_conn.row(i).t());
      // Clamping after the fold: a pair counts once whichever way it ran.
      if (model == WeightModel::Binary) out.row(i).transform([](double x) { return x > 1.0 ? 1.0 : x; });
    }
  }
  // Sqrt and Log1p transform every entry of either layout. Binary clamps only on the unordered
  // path above, and Product leaves values unchanged.
  if (model == WeightModel::Sqrt) out.transform([](double x) { return std::sqrt(x); });
  if (model == WeightModel::Log1p) out.transform([](double x) { return std::log1p(x); });
  return out;
}

}  // namespace

Matrix finalize_row_connections(const Matrix& row_conn, std::int32_t n_codes, bool ordered, WeightModel model) {
  return weighted_rows("finalize_row_connections", row_conn, n_codes, ordered, model);
}

Matrix finalize_row_connections(const Matrix& row_conn, std::int32_t n_codes, bool ordered,
                                const WeightSpec& weight) {
  // Resolves the bool or string form with parse_weight_model, so an unknown name throws before any
  // row is read.
  return finalize_row_connections(row_conn, n_codes, ordered, parse_weight_model(weight));
}

RowVector aggregate_row_connections(const Matrix& row_conn, std::int32_t n_codes, bool ordered,
                                    WeightModel model) {
  const Matrix rows = weighted_rows("aggregate_row_connections", row_conn, n_codes, ordered, model);
  // With no rows the result is row_length zeros, keeping the width the unit would have had.
  if (rows.n_rows == 0) return RowVector(rows.n_cols, arma::fill::zeros);
  return arma::sum(rows, 0);
}

RowVector aggregate_row_connections(const Matrix& row_conn, std::int32_t n_codes, bool ordered,
                                    const WeightSpec& weight) {
  // Same resolution of the weight spec as finalize_row_connections, then the column sums.
  return aggregate_row_connections(row_conn, n_codes, ordered, parse_weight_model(weight));
}

}  // namespace orvik
