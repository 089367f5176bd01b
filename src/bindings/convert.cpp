#include "bindings/convert.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <stdexcept>
#include <string>

#include <sys/mman.h>

namespace orvik::py {

Matrix to_matrix(const MArg& a) {
  const std::size_t rows = a.shape(0), cols = a.shape(1);
  const std::int64_t rs = a.stride(0), cs = a.stride(1);
  const double* data = a.data();
  if (rows * cols == 0) return Matrix(rows, cols, arma::fill::zeros);
  if (cs == 1 && rs == static_cast<std::int64_t>(cols)) {
    // A C-ordered rows x cols block is the column-major cols x rows matrix;
    // Armadillo's blocked transpose copies it without striding through memory.
    const Matrix transposed_view(const_cast<double*>(data), cols, rows, false, true);
    return transposed_view.t();
  }
  Matrix m(rows, cols);
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t i = 0; i < rows; ++i) {
      m(i, j) = data[static_cast<std::int64_t>(i) * rs + static_cast<std::int64_t>(j) * cs];
    }
  }
  return m;
}

namespace {

template <typename Array>
Matrix view_rows(const Array& a) {
  const std::size_t rows = a.shape(0), cols = a.shape(1);
  if (rows * cols == 0) return Matrix(cols, rows);
  // Read only: kernels take the view as a const Matrix.
  return Matrix(const_cast<double*>(a.data()), cols, rows, false, true);
}

}  // namespace

Matrix rows_of(const MArg& a) { return view_rows(a); }
Matrix rows_of(const ConstMArg& a) { return view_rows(a); }

Vector to_vector(const VArg& a) {
  const std::size_t n = a.shape(0);
  const std::int64_t s = a.stride(0);
  Vector v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = a.data()[static_cast<std::int64_t>(i) * s];
  return v;
}

RowVector to_rowvector(const VArg& a) { return to_vector(a).t(); }

IndexMatrix to_index_matrix(const I32MArg& a) {
  const std::size_t rows = a.shape(0), cols = a.shape(1);
  const std::int64_t rs = a.stride(0), cs = a.stride(1);
  IndexMatrix m(rows, cols, arma::fill::zeros);
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t i = 0; i < rows; ++i) {
      m(i, j) = a.data()[static_cast<std::int64_t>(i) * rs + static_cast<std::int64_t>(j) * cs];
    }
  }
  return m;
}

namespace {

// Large result buffers are aligned to 2 MiB and offered transparent huge
// pages, as NumPy does for its own arrays: first touching a fresh buffer then
// costs one fault per 2 MiB instead of one per 4 KiB page.
constexpr std::size_t kHugePage = std::size_t{1} << 21;

template <typename T>
T* new_buffer(std::size_t n) {
  const std::size_t bytes = (n == 0 ? 1 : n) * sizeof(T);  // a valid pointer even for empty arrays
  void* buffer = nullptr;
  if (bytes >= 2 * kHugePage) {
    buffer = std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage);
    if (buffer != nullptr) madvise(buffer, bytes, MADV_HUGEPAGE);  // advice only; failure is harmless
  } else {
    buffer = std::malloc(bytes);
  }
  if (buffer == nullptr) throw std::bad_alloc();
  return static_cast<T*>(buffer);
}

template <typename T>
nb::capsule owner_of(T* buffer) {
  return nb::capsule(buffer, [](void* p) noexcept { std::free(p); });
}

// NumPy (and nanobind's buffer export) compute byte strides from the shape,
// so a shape whose extent overflows a signed byte count cannot be exported even
// when one dimension is 0, as in a (0, n) result for an absurd width n.
template <typename Elem>
void require_exportable(std::size_t rows, std::size_t cols) {
  const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(Elem);
  const std::size_t r = rows == 0 ? 1 : rows, c = cols == 0 ? 1 : cols;
  if (c > limit || r > limit / c) {
    throw std::length_error("to_numpy: a " + std::to_string(rows) + "x" + std::to_string(cols) +
                            " result is too large for a NumPy array");
  }
}

// Row-major copy of a column-major matrix into a fresh buffer.
template <typename Result, typename Elem>
Result row_major_array(const arma::Mat<Elem>& m) {
  const std::size_t rows = m.n_rows, cols = m.n_cols;
  require_exportable<Elem>(rows, cols);
  Elem* buffer = new_buffer<Elem>(rows * cols);
  if (rows * cols != 0) {
    // The row-major buffer is the column-major transpose; write it in place.
    arma::Mat<Elem> transposed(buffer, cols, rows, false, true);
    transposed = m.t();
  }
  return Result(buffer, {rows, cols}, owner_of(buffer));
}

template <typename Vec>
RVec flat_array(const Vec& v) {
  double* buffer = new_buffer<double>(v.n_elem);
  if (v.n_elem) std::memcpy(buffer, v.memptr(), v.n_elem * sizeof(double));
  return RVec(buffer, {static_cast<std::size_t>(v.n_elem)}, owner_of(buffer));
}

}  // namespace

RowsResult new_rows_result(std::size_t rows, std::size_t cols) {
  require_exportable<double>(rows, cols);
  double* buffer = new_buffer<double>(rows * cols);
  RMat array(buffer, {rows, cols}, owner_of(buffer));
  if (rows * cols == 0) return {std::move(array), Matrix(cols, rows)};
  return {std::move(array), Matrix(buffer, cols, rows, false, true)};
}

RMat to_numpy(const Matrix& m) { return row_major_array<RMat, double>(m); }
RVec to_numpy(const Vector& v) { return flat_array(v); }
RVec to_numpy(const RowVector& v) { return flat_array(v); }
RIdxMat to_numpy(const IndexMatrix& m) { return row_major_array<RIdxMat, std::int64_t>(m); }

RIdxVec to_numpy(const IndexVector& v) {
  std::int64_t* buffer = new_buffer<std::int64_t>(v.n_elem);
  for (arma::uword i = 0; i < v.n_elem; ++i) buffer[i] = static_cast<std::int64_t>(v[i]);
  return RIdxVec(buffer, {static_cast<std::size_t>(v.n_elem)}, owner_of(buffer));
}

nb::object to_object(const Matrix& m) { return nb::cast(to_numpy(m), nb::rv_policy::reference); }
nb::object to_object(const Vector& v) { return nb::cast(to_numpy(v), nb::rv_policy::reference); }
nb::object to_object(const RowVector& v) { return nb::cast(to_numpy(v), nb::rv_policy::reference); }
nb::object to_object(const IndexVector& v) { return nb::cast(to_numpy(v), nb::rv_policy::reference); }

void require_finite(const Matrix& m, const char* name) {
  for (const double x : m) {
    if (!(std::fabs(x) <= kMaxFinite)) {
      throw std::invalid_argument(
          std::string(name) +
          " contains NaN or Inf \xe2\x80\x94 filter or impute rows with non-finite values before calling");
    }
  }
}

}  // namespace orvik::py
