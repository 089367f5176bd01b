// Accumulation of co-occurrence networks from coded rows: stanza windows,
// ground/response accumulation with a caller-supplied decay, tensor-weighted
// multimodal accumulation, and the weight models applied to per-row counts.
//
// Layouts are those of adjacency.hpp: undirected results use the pair order
// (pair (r, c), r < c, at c*(c-1)/2 + r); directed results are p x p matrices
// flattened column-major, entry a + b*p relating ground code a to response
// code b.
#pragma once

#include <functional>

#include "orvik/types.hpp"

namespace orvik {

// The largest 32-bit int: a window side of this length is unbounded.
inline constexpr std::int32_t kUnboundedWindow = 2147483647;

// Connection matrix (p x p) of one ground row and one response row, weight w:
//   ordered:   M[a][b] = G[a]*R[b] + (w/2)*R[a]*R[b] for a != b, M[a][a] = G[a]*R[a]
//              + (w/2)*0 (NaN for a non-finite w);
//   unordered: M[a][b] = w*R[a]*R[b] + G[a]*R[b] + R[a]*G[b] (symmetric).
// Throws std::logic_error ("addition: incompatible matrix dimensions: ...")
// when ground and response differ in length.
Matrix connection_matrix(const RowVector& ground, const RowVector& response, bool ordered = true,
                         double response_weight = 1.0);

// Stanza-window accumulation over the rows of codes (n x p). For focal row i
// the window runs from start = max(0, i - window_back + 1) (0 when window_back
// is kUnboundedWindow; window_back 0 acts as 1) to i + window_forward (clipped
// to the data; kUnboundedWindow or any value reaching past the data runs to
// the last row).
//   ordered = false: n x p(p-1)/2; row i holds the pair products of the
//     window's column sums minus those among the earlier rows alone and among
//     the later rows alone. All i - start earlier rows are removed whether or
//     not the forward part is cut short by the end of the data.
//   ordered = true: n x p^2; row i is the directed connection matrix (w = 1)
//     of ground = sum of rows start..i-1 and response = row i; window_forward
//     is not used.
// binary clamps entries above 1 to 1. Throws std::invalid_argument for a
// negative window_back or window_forward.
Matrix accumulate_stanza(const Matrix& codes, std::int32_t window_back = 1, std::int32_t window_forward = 0,
                         bool binary = true, bool ordered = false);

// Pair products of every row on its own: n x p(p-1)/2; binary clamps to 1.
Matrix row_connections(const Matrix& codes, bool binary = true);

// Row k = column sums of rows max(0, k - window_size + 1) .. k; a window_size
// of 0 or less returns codes unchanged. Same shape as codes.
Matrix rolling_window_sum(const Matrix& codes, std::int32_t window_size = 1);

// Row-major forms (rows.hpp) of the three above: out is preallocated with
// stanza_width(p, ordered), p(p-1)/2 or p rows respectively and one column per
// row of codes, and is overwritten. Same results and errors.
arma::uword stanza_width(arma::uword p, bool ordered);
void accumulate_stanza_rows(const Matrix& rows, Matrix& out, std::int32_t window_back, std::int32_t window_forward,
                            bool binary, bool ordered);
void row_connections_rows(const Matrix& rows, Matrix& out, bool binary);
void rolling_window_sum_rows(const Matrix& rows, Matrix& out, std::int32_t window_size);

// Per-unit sums of stanza line networks for coded lines grouped by
// conversation, without forming the line networks. Line k of the grouped
// order is row line_rows[k] of `rows` (row-major codes, rows.hpp, one column
// per table row; row k itself when line_rows is empty). Conversation c holds
// grouped lines conversation_starts[c] up to the next start (the last to the
// end); starts begin at 0 and increase. Each line's network is the row
// accumulate_stanza gives it (window_back = window, window_forward = 0,
// binary, directed = ordered) with the window confined to its conversation:
// the line and the window - 1 lines before it there, whoever spoke them;
// window 0 reaches back to the conversation's first line. The network of
// line k is added into column line_units[k] of out (stanza_width(p, directed)
// x n_units, overwritten). Memory: two window sums of p values and one line
// network. Throws std::invalid_argument naming the argument for a negative
// window, conversation starts that do not begin at 0 or do not increase
// within the lines, line_units or line_rows of the wrong length or with
// entries outside [0, n_units) or the rows.
using LineIndex = arma::Col<std::int64_t>;
void accumulate_conversations_rows(const Matrix& rows, const LineIndex& line_rows, const LineIndex& conversation_starts,
                                   const LineIndex& line_units, std::int32_t window, bool directed, bool binary,
                                   Matrix& out);

// Column-major linear index sum(indices[a] * prod(dims[0..a-1])). The indices
// are not compared with dims. Throws std::invalid_argument ("Number of indices
// must match number of dimensions.") when the lengths differ, and
// std::overflow_error when the index does not fit in 32 bits.
std::int32_t flat_index(const IndexList& indices, const IndexList& dims);

// Decay weights for unit row h, given the distances [h, h-1, ..., 0] of
// context rows 0..h; must return h + 1 weights.
using DistanceDecay = std::function<Vector(const Vector& distances)>;
// Decay weights for unit row h, given the context rows [0, 1, ..., h]; must
// return h + 1 weights.
using GroundDecay = std::function<Vector(std::int32_t unit_row, const IndexVector& ground_indices)>;

// Ground/response accumulation of one unit. For each h of unit_rows, in order
// (h = 0 is skipped): weights = decay(distances), ground = sum of rows 0..h-1
// weighted (computed as the weighted sum of rows 0..h minus weighted row h),
// A += connection_matrix(ground, row h, ordered, 1). Returns A flattened
// (p^2, ordered) or folded to pairs (p(p-1)/2, unordered).
// Throws std::invalid_argument for a negative unit row and std::out_of_range
// ("Mat::row(): index out of bounds") for a row outside codes, both before
// any decay call; std::logic_error ("each_col(): incompatible size; ...")
// when decay returns the wrong number of weights. Exceptions thrown by decay
// pass through unchanged.
RowVector accumulate_unit(const Matrix& codes, const IndexList& unit_rows, const DistanceDecay& decay,
                          bool ordered = false);

// Unit vector and the directed connection matrix of every processed unit row.
struct UnitNetworks {
  RowVector networks;    // p^2 (ordered) or p(p-1)/2 (unordered)
  Matrix row_networks;   // len(unit_rows) x p^2
};

// As accumulate_unit, but row 0 is processed too (its ground is zero, its
// response term stays), decay is called as decay(h, [0..h]), and row k of
// row_networks holds the k-th unit row's connection matrix flattened
// column-major whatever ordered is. networks is the accumulated sum of those
// matrices, folded to pairs when unordered. Throws as accumulate_unit, with
// "Mat::elem(): index out of bounds" for a row outside codes.
UnitNetworks accumulate_unit_with_rows(const Matrix& codes, const IndexList& unit_rows, const GroundDecay& decay,
                                       bool ordered = false);

// Unit vector and per-response-row matrices of the tensor accumulation.
struct TensorNetworks {
  RowVector connection_counts;   // p^2, directed layout
  Matrix row_connection_counts;  // len(unit_rows) x p^2
};

// Tensor multimodal accumulation of one unit. tensor is column-major with
// shape dims: F factor axes (the columns of context_lookup) and a last mode
// axis (0 = weight, 1 = window). dims == [2] is the default mode: weight =
// trunc(tensor[0]) and window = trunc(tensor[1]) for every row. For response
// row r every earlier row i with times[i] + window_i > times[r] joins the
// ground with weight_i; the factor positions in dims_receiver take the
// response row's level when row i's entry is looked up. The response weight
// is the (truncated) entry of r's own key. ordered selects the directed or the
// symmetric connection matrix; both come back as p^2 values.
// dims_sender and dims_mode do not influence the result.
// Throws, before any work: std::invalid_argument for a negative unit row, a
// dims entry below 1, a product of dims other than len(tensor), a mode axis
// shorter than 2, a dims_receiver position outside the factors, a level of
// context_lookup that a key reads outside its axis (a ground row's receiver
// factors are not read), or (default mode) a tensor shorter than 2,
// and "Number of indices must match number of dimensions." when len(dims) is
// not F + 1; std::out_of_range for a unit row outside context_lookup
// ("Mat::operator(): index out of bounds"), times or codes ("Mat::row():
// index out of bounds").
TensorNetworks apply_tensor_unit(const Vector& tensor, const IndexList& dims, const IndexList& dims_sender,
                                 const IndexList& dims_receiver, const IndexList& dims_mode,
                                 const IndexMatrix& context_lookup, const IndexList& unit_rows,
                                 const Matrix& codes, const Vector& times, bool ordered = true);

// Weight models of per-row connection counts.
enum class WeightModel { Binary, Product, Sqrt, Log1p };

// true -> Binary, false -> Product; a string matched case-insensitively to
// "binary", "product", "sqrt", "log1p" or "log" (Log1p). Throws
// std::invalid_argument ("Unknown weight model '...'; expected one of ...")
// for any other string.
WeightModel parse_weight_model(const WeightSpec& weight);

// Per-row weight model on directed rows (m x p^2). ordered: rows kept as p^2
// values, Sqrt / Log1p applied. Unordered: each row folded to the p(p-1)/2
// pairs first, then Binary clamps to 1, Sqrt / Log1p applied. Returns m x
// (p^2 or p(p-1)/2). Throws std::invalid_argument for a negative n_codes and
// std::logic_error when row_conn has rows whose length is not n_codes^2.
Matrix finalize_row_connections(const Matrix& row_conn, std::int32_t n_codes, bool ordered, WeightModel model);
Matrix finalize_row_connections(const Matrix& row_conn, std::int32_t n_codes, bool ordered,
                                const WeightSpec& weight);

// Column sums of finalize_row_connections (zeros when row_conn has no rows).
RowVector aggregate_row_connections(const Matrix& row_conn, std::int32_t n_codes, bool ordered, WeightModel model);
RowVector aggregate_row_connections(const Matrix& row_conn, std::int32_t n_codes, bool ordered,
                                    const WeightSpec& weight);

}  // namespace orvik
