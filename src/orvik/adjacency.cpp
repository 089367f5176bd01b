/*
 * Produces and converts between layouts that index the pairs r < c of n items. Every routine walks
 * columns c from 1 upward and rows r from 0 to c - 1, bumping one running index k, so pair (r, c)
 * lands at c*(c-1)/2 + r in every output. That shared order lets the outputs of
 * connection_indices, code_connections, fold_directed_network, network_to_vector and
 * connection_names line up entry by entry.
 */
#include "orvik/adjacency.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvik {

namespace {

// Largest n whose n*(n-1) still fits in a signed 32-bit integer.
constexpr std::int32_t kMaxPairCodes = 46341;

// Rejects n before any multiplication, so n*(n-1) in 32-bit arithmetic cannot overflow in the
// callers.
void check_pair_count(const char* routine, const char* arg, std::int32_t n) {
  if (n < 0) {
    throw std::invalid_argument(std::string(routine) + ": " + arg +
                                " must be non-negative, got " + std::to_string(n));
  }
  if (n > kMaxPairCodes) {
    throw std::invalid_argument(std::string(routine) + ": " + arg + " = " + std::to_string(n) +
                                " has more pairs than a 32-bit count holds (largest allowed " +
                                std::to_string(kMaxPairCodes) + ")");
  }
}

}  // namespace

std::int32_t choose_two(std::int32_t n) {
  check_pair_count("choose_two", "n", n);
  // n = 4 gives 4*3/2 = 6; n = 0 and n = 1 give 0.
  return n * (n - 1) / 2;
}

IndexMatrix connection_indices(std::int32_t len, std::int32_t row) {
  check_pair_count("connection_indices", "len", len);
  const std::int32_t pairs = len * (len - 1) / 2;
  // For len = 3 the pairs are (0,1), (0,2), (1,2), so the rows line is [0 0 1] and the cols line
  // is [1 2 2].
  if (row == -1) {
    IndexMatrix both(2, pairs, arma::fill::zeros);
    std::int32_t k = 0;
    for (std::int32_t c = 1; c < len; ++c) {
      for (std::int32_t r = 0; r < c; ++r, ++k) {
        both(0, k) = r;
        both(1, k) = c;
      }
    }
    return both;
  }
  IndexMatrix one(1, pairs, arma::fill::zeros);
  // Any row other than -1, 0 or 1 skips the fill and returns the zeros.
  if (row == 0 || row == 1) {
    std::int32_t k = 0;
    for (std::int32_t c = 1; c < len; ++c) {
      for (std::int32_t r = 0; r < c; ++r, ++k) one(0, k) = (row == 0) ? r : c;
    }
  }
  return one;
}

RowVector code_connections(const RowVector& v) {
  const arma::uword n = v.n_elem;
  RowVector out(n < 2 ? 0 : n * (n - 1) / 2);
  arma::uword k = 0;
  for (arma::uword c = 1; c < n; ++c) {
    for (arma::uword r = 0; r < c; ++r, ++k) out[k] = v[r] * v[c];
  }
  return out;
}

RowVector fold_directed_network(const Vector& v) {
  // A length of 5 rounds to n = 2, so only indices 1 and 2 are read and the one output entry is
  // v[2] + v[1].
  const auto n = static_cast<arma::uword>(std::round(std::sqrt(static_cast<double>(v.n_elem))));
  // Read the n x n matrix in place; elements beyond len(v) count as zero.
  auto at = [&](arma::uword r, arma::uword c) {
    const arma::uword i = r + c * n;
    return i < v.n_elem ? v[i] : 0.0;
  };
  RowVector out(n < 2 ? 0 : n * (n - 1) / 2);
  arma::uword k = 0;
  for (arma::uword c = 1; c < n; ++c) {
    for (arma::uword r = 0; r < c; ++r, ++k) out[k] = at(r, c) + at(c, r);
  }
  return out;
}

RowVector network_to_vector(const Matrix& x, bool full) {
  // With full set the matrix need not be square.
  if (full) return arma::vectorise(x).t();
  if (x.n_rows != x.n_cols) {
    throw std::logic_error("trimatu(): given matrix must be square sized");
  }
  const arma::uword n = x.n_rows;
  RowVector out(n < 2 ? 0 : n * (n - 1) / 2);
  arma::uword k = 0;
  for (arma::uword c = 1; c < n; ++c) {
    for (arma::uword r = 0; r < c; ++r, ++k) out[k] = x(r, c);
  }
  return out;
}

LabelList connection_names(const LabelList& v) {
  LabelList out;
  const std::size_t n = v.size();
  out.reserve(n < 2 ? 0 : n * (n - 1) / 2);
  for (std::size_t c = 1; c < n; ++c) {
    for (std::size_t r = 0; r < c; ++r) out.push_back(v[r] + " & " + v[c]);
  }
  return out;
}

}  // namespace orvik
