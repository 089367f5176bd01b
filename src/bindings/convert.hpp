// Conversions between NumPy arrays / Python values and liborvik value types,
// shared by every submodule's bindings, plus the non-finite argument guard.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "orvik/types.hpp"

namespace orvik::py {

namespace nb = nanobind;

// Argument kinds. Every function has a single overload, so nanobind converts
// other dtypes, orders and strides to these implicitly.
using MArg = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using VArg = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using I32MArg = nb::ndarray<std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Result kinds: fresh NumPy arrays that own their buffers.
using RMat = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using RVec = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using RIdxMat = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>;
using RIdxVec = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

Matrix to_matrix(const MArg& a);
Vector to_vector(const VArg& a);
RowVector to_rowvector(const VArg& a);
IndexMatrix to_index_matrix(const I32MArg& a);

RMat to_numpy(const Matrix& m);
RVec to_numpy(const Vector& v);
RVec to_numpy(const RowVector& v);
RIdxMat to_numpy(const IndexMatrix& m);
RIdxVec to_numpy(const IndexVector& v);  // widened to int64

// The same arrays as Python objects, for dict entries and result records.
nb::object to_object(const Matrix& m);
nb::object to_object(const Vector& v);
nb::object to_object(const RowVector& v);
nb::object to_object(const IndexVector& v);

// Throws std::invalid_argument (ValueError) naming the argument when m holds
// NaN or +-Inf. An empty matrix passes.
void require_finite(const Matrix& m, const char* name);

}  // namespace orvik::py
