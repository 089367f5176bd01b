// Pair order of the undirected layout and conversions between the directed
// (p x p, column-major) and undirected (strict upper triangle) layouts.
//
// Pair (r, c) with r < c sits at index c*(c-1)/2 + r.
#pragma once

#include "orvik/types.hpp"

namespace orvik {

// n*(n-1)/2 in 32-bit arithmetic. Throws std::invalid_argument for a negative n
// or one whose pair count does not fit in 32 bits.
std::int32_t choose_two(std::int32_t n);

// Index pairs of the strict upper triangle of a len x len matrix, in pair order.
// row = -1: 2 x K [rows; cols]; row = 0: 1 x K rows; row = 1: 1 x K cols;
// any other row: 1 x K zeros. Throws as choose_two for a bad len.
IndexMatrix connection_indices(std::int32_t len, std::int32_t row = -1);

// Products v[r]*v[c] for every pair r < c, in pair order.
RowVector code_connections(const RowVector& v);

// Fold a column-major n x n vector (n = round(sqrt(len))) to the pair layout:
// entry k(r, c) = A[r][c] + A[c][r]. A short vector is zero-padded, surplus
// elements are ignored.
RowVector fold_directed_network(const Vector& v);

// full = true: all elements column-major. full = false: strict upper triangle
// in pair order; x must be square (std::logic_error otherwise).
RowVector network_to_vector(const Matrix& x, bool full = true);

// "A & B" names for every pair, in pair order.
LabelList connection_names(const LabelList& v);

}  // namespace orvik
