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
// Read-only arrays too (for entry points that never had the writable kind).
using ConstMArg = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using I32MArg = nb::ndarray<std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Result kinds: fresh NumPy arrays that own their buffers.
using RMat = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using RVec = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using RIdxMat = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>;
using RIdxVec = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

Matrix to_matrix(const MArg& a);

// The zero-copy path. To Armadillo a C-ordered n x p array is the column-major
// p x n matrix whose column i is row i, so streaming kernels read their
// argument in place through rows_of and write their result straight into the
// buffer of the array they return. Arguments are C-contiguous by their kind
// (nanobind copies any other layout first). The view never outlives the call.
Matrix rows_of(const MArg& a);
Matrix rows_of(const ConstMArg& a);

// A fresh rows x cols array, uninitialised, and the p x n view over its buffer
// (column i = row i of the array) that the kernel fills.
struct RowsResult {
  RMat array;
  Matrix rows;
};
RowsResult new_rows_result(std::size_t rows, std::size_t cols);

// The usual streaming binding: a result of a.shape(0) rows and `width` columns
// filled by kernel(rows_of(a), result rows) with the interpreter lock released
// (the kernel touches no Python object).
template <typename Kernel>
RMat rows_call(const MArg& a, std::size_t width, Kernel&& kernel) {
  const Matrix rows = rows_of(a);
  RowsResult result = new_rows_result(a.shape(0), width);
  {
    nb::gil_scoped_release unlocked;
    kernel(rows, result.rows);
  }
  return std::move(result.array);
}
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
