// Shared value types of liborvik.
#pragma once

#include <armadillo>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvik {

using Matrix = arma::mat;                   // dense, column-major, float64
using Vector = arma::vec;                   // column of float64
using RowVector = arma::rowvec;             // row of float64
using IndexMatrix = arma::Mat<std::int64_t>; // column-major int64
using IndexVector = arma::uvec;             // unsigned 64-bit indices
using IndexList = std::vector<std::int32_t>;
using LabelList = std::vector<std::string>;
using WeightSpec = std::variant<bool, std::string>;

// Largest finite double; the finiteness tests compare magnitudes against it.
inline constexpr double kMaxFinite = 1.7976931348623157e308;

}  // namespace orvik
