/*
 * Binds the library's rotation routines for Python. Each lambda converts its NumPy arguments,
 * calls one orvik routine and wraps the RotationResult as the record class registered first in
 * this submodule; deflate is the exception and returns a bare array. The anonymous-namespace
 * helpers turn Python index data into IndexVector values for means_rotation and
 * generalized_means_rotation. They refuse negative entries with ValueError rather than letting
 * them wrap to huge unsigned indices, and they check no upper bound. Only ena_svd releases the
 * GIL, and only around the library call, after every Python object has been read.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/records.hpp"
#include "bindings/submodules.hpp"
#include "orvik/rotation.hpp"

namespace orvik::py {

namespace {

// The arrays go through to_object, and the labels are copied from the const r into the record's
// own container.
PyRotationResult to_record(const RotationResult& r) {
  return PyRotationResult{to_object(r.rotation), to_object(r.eigenvalues), r.column_names};
}

// Row indices of one group of group_pairs[pair][item]: any sized iterable of
// integers; negative indices are refused rather than wrapped around.
IndexVector to_group_rows(nb::handle group, std::size_t pair, int item) {
  // Built once for every error below: pair 2, item 1 gives "group_pairs[2][1]".
  const std::string where = "group_pairs[" + std::to_string(pair) + "][" + std::to_string(item) + "]";
  // nb::len raises for objects without len(); the count read here is compared after the loop with
  // the number of elements actually iterated.
  const std::size_t length = nb::len(group);
  std::vector<arma::uword> rows;
  rows.reserve(length);
  for (nb::handle element : group) {
    // PyIndex_Check accepts ints, bools and objects defining __index__, such as NumPy integer
    // scalars; floats and strings are refused with TypeError.
    if (!PyIndex_Check(element.ptr()))
      throw nb::type_error(("means_rotation: " + where + " must hold integer row indices").c_str());
    // PyNumber_Index returns a new reference, or NULL with an exception set; steal takes
    // ownership, and a NULL result rethrows that pending exception.
    const nb::object index = nb::steal(PyNumber_Index(element.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    // Outside the long long range this returns -1 and sets overflow to +1 or -1 without raising,
    // so the sign of an out-of-range value is still known.
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // A -1 with no overflow is an error only if one is pending; a genuine -1 passes here and is
    // refused by the negative check below.
    if (overflow == 0 && value == -1 && PyErr_Occurred()) throw nb::python_error();
    // overflow < 0 covers values below the long long range: -3 is refused with "(got -3)", while
    // 2**70 has overflow 1 and is kept as the largest uword.
    if (overflow < 0 || (overflow == 0 && value < 0))
      throw std::invalid_argument("means_rotation: " + where + " must not hold negative row indices (got " +
                                  nb::cast<std::string>(nb::str(index)) + ")");
    // Beyond the 64-bit range: certainly out of range, reported as such later.
    rows.push_back(overflow > 0 ? std::numeric_limits<arma::uword>::max() : static_cast<arma::uword>(value));
  }
  // An object whose iterator yields a different count than its len() is refused (e.g. len 3 but
  // two elements), so no short or long group is passed on.
  if (rows.size() != length)
    throw std::invalid_argument("means_rotation: " + where + " yielded a different number of items than its len()");
  return IndexVector(rows);
}

// Each element only needs len() and indexing, so a tuple or list of two index sequences is
// accepted; a wrong length raises RuntimeError naming its position, and the list size is re-read
// on each pass.
std::vector<GroupPair> to_group_pairs(const nb::list& group_pairs) {
  std::vector<GroupPair> pairs;
  for (std::size_t i = 0; i < group_pairs.size(); ++i) {
    const nb::object pair = group_pairs[i];  // owned: len() may run arbitrary code
    if (nb::len(pair) != 2)
      throw std::runtime_error("group_pairs[" + std::to_string(i) + "] must be a length-2 sequence (a, b)");
    // Item 0 becomes the first group and item 1 the second of each GroupPair, so the order within
    // a pair is kept.
    pairs.push_back({to_group_rows(pair[0], i, 0), to_group_rows(pair[1], i, 1)});
  }
  return pairs;
}

// 0-based indices from a list of ints; negative entries are refused rather
// than read as huge unsigned values.
IndexVector to_indices(const IndexList& list, const char* name) {
  // The output keeps the list's length and order, and duplicates pass through unchanged; [0, 2,
  // -1] as x1_cols raises "generalized_means_rotation: x1_cols must not hold negative indices (got
  // -1)".
  IndexVector indices(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] < 0)
      throw std::invalid_argument(std::string("generalized_means_rotation: ") + name +
                                  " must not hold negative indices (got " + std::to_string(list[i]) + ")");
    indices(i) = static_cast<arma::uword>(list[i]);
  }
  return indices;
}

// A group count, refused when negative only where it is used (a categorical
// axis): an unused count is ignored, like every other argument of that axis.
arma::uword to_group_count(std::int32_t count, bool used, const char* name) {
  // An unused count returns 0 unchecked: x_categorical False with x_n_groups -1 gives 0 and no
  // error, while x_categorical True with -1 raises ValueError.
  if (!used) return 0;
  if (count < 0)
    throw std::invalid_argument(std::string("generalized_means_rotation: ") + name + " must be non-negative (got " +
                                std::to_string(count) + ")");
  return static_cast<arma::uword>(count);
}

}  // namespace

void register_rotation(nb::module_& m) {
  // Registered before the functions, so RotationResult lives in the rotation submodule alongside
  // the routines that return it.
  register_rotation_result(m);

  m.def(
      "ena_svd",
      [](const MArg& points) {
        // Conversion and the finiteness check touch Python objects and may raise, so they run
        // before the GIL is released.
        Matrix values = to_matrix(points);
        require_finite(values, "points");
        orvik::RotationResult result;
        {
          // Other Python threads may run during the SVD; the block handles only C++ data, and
          // values is moved into ena_svd since it is not used afterwards.
          nb::gil_scoped_release unlocked;
          result = orvik::ena_svd(std::move(values));
        }
        // to_record creates Python objects, so it runs after the block has ended and the GIL is
        // held again.
        return to_record(result);
      },
      nb::arg("points"),
      "SVD rotation matching prcomp(retx=F, scale=F, center=F, tol=0).\n\n"
      "Caller is responsible for centering upstream. Eigenvalues are stored\n"
      "as sdev^2 to match the `Pellix` package's SVD routine.\n\n"
      "Parameters\n----------\npoints : ndarray (n_units \u00d7 n_dims)\n\n"
      "Returns RotationResult with column_names = ['SVD1', ..., 'SVDp'].\n\n"
      "Sign convention: none. Signs come from LAPACK's SVD, matching Pellix's\n"
      "long-standing behavior. A deterministic sign rule may be added later.");

  m.def(
      "deflate",
      [](const MArg& data, const VArg& axis) { return to_numpy(orvik::deflate(to_matrix(data), to_vector(axis))); },
      nb::arg("data"), nb::arg("axis"),
      "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
      "  data - (data @ axis) @ axis.T\n\n"
      "Caller is responsible for normalizing `axis`.\n\n"
      "Returns a matrix of the same shape as `data`.");

  m.def(
      "orthogonal_svd",
      [](const MArg& data, const MArg& weights, const LabelList& named_labels) {
        return to_record(orvik::orthogonal_svd(to_matrix(data), to_matrix(weights), named_labels));
      },
      nb::arg("data"), nb::arg("weights"), nb::arg("named_labels"),
      "Orthonormalize named axes via QR, fill the rest from SVD.\n\n"
      "Mirrors the orthogonal SVD step of the `Pellix` means rotation. The named\n"
      "axes in the OUTPUT are the orthonormalized Q columns, not the\n"
      "original `weights` columns \u2014 use complete_rotation() to keep the\n"
      "named axes verbatim.\n\n"
      "Parameters\n----------\n"
      "data         : ndarray (n_units \u00d7 n_dims)\n"
      "weights      : ndarray (n_dims \u00d7 k)   \u2014 columns are the named axes\n"
      "named_labels : list[str] of length k  \u2014 labels for the named axes\n\n"
      "Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp'].");

  m.def(
      "complete_rotation",
      [](const MArg& data, const MArg& named_axes, const LabelList& named_labels) {
        return to_record(orvik::complete_rotation(to_matrix(data), to_matrix(named_axes), named_labels));
      },
      nb::arg("data"), nb::arg("named_axes"), nb::arg("named_labels"),
      "Keep named axes verbatim, fill remaining axes from an SVD of the\n"
      "data deflated by all named axes in parallel:\n"
      "  defA = data - data @ named_axes @ named_axes.T\n\n"
      "Mirrors the tail of the `Pellix` generalized rotation. The deflation is *parallel*\n"
      "(each projection comes off the original data), matching\n"
      "  defA = A - A\u00b7v1\u00b7v1\u1d40 - A\u00b7v2\u00b7v2\u1d40\n"
      "For mutually orthogonal axes this equals sequential deflation.\n"
      "On rank-deficient data (e.g. an all-zero connection column) the\n"
      "trailing axes that come from the deflated data's null space are\n"
      "orthogonalised against the named axes, so the rotation is orthonormal\n"
      "whenever the named axes are.\n\n"
      "Caller is responsible for ensuring each column of `named_axes` is\n"
      "unit-norm. Orthonormality between columns is NOT assumed.\n\n"
      "Conventional labels for generalized rotation are 'GMR1', 'GMR2',\n"
      "then 'SVD{k+1}'..'SVDp'.");

  m.def(
      "means_rotation",
      [](const MArg& points, const nb::list& group_pairs) {
        // points is converted before group_pairs, so a bad points array is reported before any
        // index error; row indices are not checked against the row count here.
        const Matrix values = to_matrix(points);
        const std::vector<GroupPair> pairs = to_group_pairs(group_pairs);
        return to_record(orvik::means_rotation(values, pairs));
      },
      nb::arg("points"), nb::arg("group_pairs"),
      "Means rotation matching the `Pellix` package's means-rotation routine.\n\n"
      "For each group pair, computes a normalized mean-difference axis on\n"
      "the progressively-deflated data and finishes with orthogonal_svd.\n"
      "The input is column-centered first, matching Pellix's\n"
      "  scale(data, scale=F, center=T)\n"
      "at the top of the `Pellix` package's means-rotation routine.\n\n"
      "Parameters\n----------\n"
      "points      : ndarray (n_units \u00d7 n_dims)\n"
      "group_pairs : list of length k; each element is (a, b) where a and\n"
      "              b are 0-based integer index sequences into `points`.\n\n"
      "Returns RotationResult with column_names = ['MR1', ..., 'MRk',\n"
      "'SVD{k+1}', ..., 'SVDp'].\n\n"
      "As in Pellix, there is no guard against zero-norm mean-difference\n"
      "vectors.");

  m.def(
      "generalized_means_rotation",
      [](const MArg& V, const MArg& x_model, const VArg& x_target, const IndexList& x1_cols, bool x_categorical,
         std::int32_t x_n_groups, const IndexList& x_subset, bool has_y, const MArg& y_model, const VArg& y_target,
         const IndexList& y1_cols, bool y_categorical, std::int32_t y_n_groups, std::int32_t n_lambda,
         std::int32_t k_folds, double lasso_eps) {
        GmrParams params;
        // Index lists and group counts are validated first, so a negative index raises before any
        // array is converted.
        params.x1_cols = to_indices(x1_cols, "x1_cols");
        params.x_n_groups = to_group_count(x_n_groups, x_categorical, "x_n_groups");
        params.x_subset = to_indices(x_subset, "x_subset");
        // The y arguments are ignored without a y target.
        if (has_y) params.y1_cols = to_indices(y1_cols, "y1_cols");
        // y_n_groups is checked only when has_y and y_categorical are both true: has_y False with
        // y_n_groups -5 stores 0 without error.
        params.y_n_groups = to_group_count(y_n_groups, has_y && y_categorical, "y_n_groups");
        params.x_model = to_matrix(x_model);
        params.x_target = to_vector(x_target);
        params.x_categorical = x_categorical;
        params.has_y = has_y;
        // y_model and y_target are converted whatever has_y is, so with has_y False they must
        // still be arrays, which is why the docstring asks for empty ones.
        params.y_model = to_matrix(y_model);
        params.y_target = to_vector(y_target);
        params.y_categorical = y_categorical;
        // n_lambda, k_folds and lasso_eps reach the library unchecked; their defaults are 50, 5
        // and 0.01.
        params.n_lambda = n_lambda;
        params.k_folds = k_folds;
        params.lasso_eps = lasso_eps;
        // V is converted last, after every parameter, and the whole call runs with the GIL held.
        return to_record(orvik::generalized_means_rotation(to_matrix(V), params));
      },
      nb::arg("V"), nb::arg("x_model"), nb::arg("x_target"), nb::arg("x1_cols"), nb::arg("x_categorical"),
      nb::arg("x_n_groups"), nb::arg("x_subset"), nb::arg("has_y"), nb::arg("y_model"), nb::arg("y_target"),
      nb::arg("y1_cols"), nb::arg("y_categorical"), nb::arg("y_n_groups"), nb::arg("n_lambda") = 50,
      nb::arg("k_folds") = 5, nb::arg("lasso_eps") = 0.01,
      "Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.\n\n"
      "Mirrors the generalized rotation of the `Pellix` package. The x axis is the direction\n"
      "in ENA space most explained by ``x_target`` after controlling for covariates\n"
      "via Lasso (coordinate-descent, k-fold CV). The y axis is either a second GMR\n"
      "axis (``has_y=True``) or the leading SVD of the x-deflated space.\n\n"
      "All index lists (``x1_cols``, ``x_subset``, ``y1_cols``) are **0-based int**.\n"
      "Pass an empty list ``[]`` for ``x_subset`` to use all rows.\n"
      "Pass empty arrays/lists for all ``y_*`` arguments when ``has_y=False``.\n\n"
      "Parameters\n----------\n"
      "V            : ndarray (n_units \u00d7 n_dims)   ENA point matrix\n"
      "x_model      : ndarray (n_units \u00d7 p)        model matrix for x axis\n"
      "x_target     : ndarray (n_units,)            target variable\n"
      "x1_cols      : list[int]  0-based target column indices in x_model\n"
      "x_categorical: bool\n"
      "x_n_groups   : int   number of groups (only used when x_categorical=True)\n"
      "x_subset     : list[int]  0-based row indices; [] = use all rows\n"
      "has_y        : bool  True \u2192 compute second GMR axis; False \u2192 SVD fallback\n"
      "y_model      : ndarray (n_units \u00d7 p)  (ignored when has_y=False)\n"
      "y_target     : ndarray (n_units,)     (ignored when has_y=False)\n"
      "y1_cols      : list[int]              (ignored when has_y=False)\n"
      "y_categorical: bool                   (ignored when has_y=False)\n"
      "y_n_groups   : int                    (ignored when has_y=False)\n"
      "n_lambda     : int    lambda path length (default 50)\n"
      "k_folds      : int    CV folds for lambda selection (default 5)\n"
      "lasso_eps    : float  lambda_min = lasso_eps * lambda_max (default 0.01)\n\n"
      "Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',\n"
      "'SVD3', ..., 'SVDp'].");
}

}  // namespace orvik::py
