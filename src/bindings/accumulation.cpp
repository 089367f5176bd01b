/*
 * Registers the Python entry points for co-occurrence accumulation. Each lambda converts its NumPy
 * arguments with the convert helpers, calls the matching orvik routine and returns a fresh NumPy
 * array or a result record. The streaming entry points (stanza, row connections, rolling sums) go
 * through rows_call, which reads the input in place, sizes the result from the code count and runs
 * the kernel with the interpreter lock released. The unit accumulators wrap a Python decay
 * callable as a C++ callback, so they keep the lock while they run. The record types are
 * registered first, before the functions that return them.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <string>

#include "bindings/convert.hpp"
#include "bindings/records.hpp"
#include "bindings/submodules.hpp"
#include "orvik/accumulation.hpp"

namespace orvik::py {

namespace {

// The decay callable's result as a Vector: anything NumPy turns into a
// one-dimensional float64 array (arrays of other dtypes, lists, tuples).
Vector decay_weights(const nb::object& result, const char* routine) {
  // The first attempt uses nanobind's implicit conversion, so a 1-D array of another dtype or
  // stride is accepted without calling into NumPy.
  VArg weights;
  if (!nb::try_cast(result, weights, true)) {
    nb::object converted;
    try {
      // The asarray fallback covers lists, tuples and other sequences that nanobind cannot cast
      // directly. A ragged or non-numeric result raises here.
      converted = nb::module_::import_("numpy").attr("asarray")(result, "float64");
    } catch (const nb::python_error&) {
      converted = nb::none();  // reported below as a result of the wrong kind
    }
    // asarray can still give the wrong rank. A scalar 3.0 becomes a 0-d array and a nested list a
    // 2-D one, and both fail the ndim<1> cast. The error names the type of the callable's original
    // result, not of the converted array.
    if (converted.is_none() || !nb::try_cast(converted, weights, true)) {
      throw std::runtime_error(std::string(routine) +
                               ": decay_fn must return a 1-D array of weights convertible to float64, got " +
                               nb::cast<std::string>(nb::repr(result.type())));
    }
  }
  // to_vector copies element by element along the stride, so the returned weights no longer depend
  // on the Python buffer once weights is released.
  return to_vector(weights);
}

}  // namespace

// The caller supplies the module. Each def below binds one name, so calling this twice on the same
// module would define every function again.
void register_accumulation(nb::module_& m) {
  register_unit_networks(m);
  register_tensor_networks(m);

  // Both event vectors are converted to row vectors, because connection_matrix takes RowVector
  // operands.
  m.def(
      "connection_matrix",
      [](const VArg& ground, const VArg& response, double response_weight, bool ordered) {
        // The Python order is (response_weight, ordered), but the C++ routine takes ordered before
        // response_weight. The arguments are swapped here on purpose.
        return to_numpy(orvik::connection_matrix(to_rowvector(ground), to_rowvector(response), ordered,
                                                 response_weight));
      },
      nb::arg("ground"), nb::arg("response"), nb::arg("response_weight") = 1.0, nb::arg("ordered") = true,
      "Connection matrix for one ground+response event pair.\n"
      "ordered=True (directed):  ground\u2192response cross-product\n"
      "ordered=False (undirected): symmetric outer-product");

  m.def(
      "accumulate_stanza",
      [](const MArg& codes, std::int32_t window_back, std::int32_t window_forward, bool binary, bool ordered) {
        // The width comes from stanza_width over the number of codes. With p = 4 codes it is 6
        // columns when unordered (choose_two) and 16 when ordered (p²). The window and flag
        // arguments reach the kernel unchanged.
        return rows_call(codes, orvik::stanza_width(codes.shape(1), ordered), [&](const Matrix& rows, Matrix& out) {
          orvik::accumulate_stanza_rows(rows, out, window_back, window_forward, binary, ordered);
        });
      },
      nb::arg("codes"), nb::arg("window_back") = 1, nb::arg("window_forward") = 0, nb::arg("binary") = true,
      nb::arg("ordered") = false,
      "Stanza-window accumulation.\n"
      "ordered=False (default): upper-tri co-occurrences, returns (n_rows \u00d7 choose_two(n_codes)).\n"
      "ordered=True: directed \u2014 focal row as response, prior window rows as ground,\n"
      "returns (n_rows \u00d7 n_codes\u00b2). window_forward is ignored when ordered=True.");

  m.def(
      "row_connections",
      [](const MArg& codes, bool binary) {
        // The width is choose_two of the column count. For example, p = 5 gives 10 columns. Fewer
        // than two codes give zero columns, so the result is an n_rows × 0 array.
        const std::size_t p = codes.shape(1);
        return rows_call(codes, p < 2 ? 0 : p * (p - 1) / 2,
                         [&](const Matrix& rows, Matrix& out) { orvik::row_connections_rows(rows, out, binary); });
      },
      nb::arg("codes"), nb::arg("binary") = true,
      "Per-row upper-triangle co-occurrence.\n"
      "Each row is processed independently (no cross-row accumulation).\n"
      "Returns (n_rows \u00d7 choose_two(n_codes)) matrix.");

  m.def(
      "rolling_window_sum",
      [](const MArg& codes, std::int32_t window_size) {
        // The width equals the input's column count, so the output has the same shape as codes.
        return rows_call(codes, codes.shape(1), [&](const Matrix& rows, Matrix& out) {
          orvik::rolling_window_sum_rows(rows, out, window_size);
        });
      },
      nb::arg("codes"), nb::arg("window_size") = 1,
      "Rolling backward window sum of a raw code matrix.\n"
      "Row k = sum of rows [max(0, k - window_size + 1), k].\n"
      "Returns matrix of same shape as input.");

  // Both lists reach orvik::flat_index unchanged, and its integer result returns as a Python int.
  m.def(
      "flat_index",
      [](const IndexList& indices, const IndexList& dims) { return orvik::flat_index(indices, dims); },
      nb::arg("indices"), nb::arg("dims"),
      "Linear index into a column-major multi-dimensional array (equivalent to sub2ind with "
      "Fortran/column-major ordering).");

  m.def(
      "accumulate_unit",
      [](const MArg& codes, const IndexList& unit_rows, const nb::object& decay_fn, bool ordered) {
        // The callback captures decay_fn by reference, which is valid because accumulate_unit only
        // calls it during this call. Each call converts the distances to a NumPy array, calls
        // Python and coerces the reply through decay_weights. It needs the interpreter lock, so no
        // gil_scoped_release is used here.
        const orvik::DistanceDecay decay = [&decay_fn](const Vector& distances) {
          return decay_weights(decay_fn(to_object(distances)), "accumulate_unit");
        };
        // codes is copied into an owned column-major Matrix, not viewed in place, before the
        // accumulation runs.
        return to_numpy(orvik::accumulate_unit(to_matrix(codes), unit_rows, decay, ordered));
      },
      nb::arg("codes"), nb::arg("unit_rows"), nb::arg("decay_fn"), nb::arg("ordered") = false,
      "Ground/response accumulation for one unit (glevin model).\n\n"
      "Parameters\n----------\n"
      "codes     : ndarray (n_context_rows x n_codes)\n"
      "unit_rows : list[int]  0-based row indices belonging to this unit\n"
      "decay_fn  : callable(distances: ndarray 1-D) -> ndarray 1-D\n"
      "            Maps distance vector to weight vector.\n"
      "ordered   : bool  True = directed full matrix, False = undirected upper-tri\n\n"
      "Returns ndarray 1-D \u2014 flat connection vector.");

  m.def(
      "accumulate_unit_with_rows",
      [](const MArg& codes, const IndexList& unit_rows, const nb::object& decay_fn, bool ordered) {
        // The ground indices reach Python as an int64 array, because to_object on an IndexVector
        // widens to int64. The unit row is passed as a plain int.
        const orvik::GroundDecay decay = [&decay_fn](std::int32_t unit_row, const IndexVector& ground_indices) {
          return decay_weights(decay_fn(unit_row, to_object(ground_indices)), "accumulate_unit_with_rows");
        };
        const orvik::UnitNetworks result = orvik::accumulate_unit_with_rows(to_matrix(codes), unit_rows, decay, ordered);
        // Both network matrices are copied into fresh NumPy arrays and wrapped in the
        // PyUnitNetworks record.
        return PyUnitNetworks{to_object(result.networks), to_object(result.row_networks)};
      },
      nb::arg("codes"), nb::arg("unit_rows"), nb::arg("decay_fn"), nb::arg("ordered") = false,
      "Ground/response accumulation returning per-row connection data (glevin model).\n\n"
      "decay_fn : callable(unit_row: int, ground_indices: ndarray int64 1-D) -> ndarray float64 1-D\n"
      "Returns UnitNetworks with .networks (1-D) and .row_networks (2-D).");

  m.def(
      "apply_tensor_unit",
      [](const VArg& tensor, const IndexList& dims, const IndexList& dims_sender, const IndexList& dims_receiver,
         const IndexList& dims_mode, const I32MArg& context_lookup, const IndexList& unit_rows, const MArg& codes,
         const VArg& times, bool ordered) {
        // Every argument is copied into an owned orvik type first. context_lookup goes from int32
        // to an IndexMatrix, and the tensor and times become Vectors.
        const orvik::TensorNetworks result =
            orvik::apply_tensor_unit(to_vector(tensor), dims, dims_sender, dims_receiver, dims_mode,
                                     to_index_matrix(context_lookup), unit_rows, to_matrix(codes), to_vector(times),
                                     ordered);
        // The connection counts are exposed on the record as .connection_counts and
        // .row_connection_counts.
        return PyTensorNetworks{to_object(result.connection_counts), to_object(result.row_connection_counts)};
      },
      nb::arg("tensor"), nb::arg("dims"), nb::arg("dims_sender"), nb::arg("dims_receiver"), nb::arg("dims_mode"),
      nb::arg("context_lookup"), nb::arg("unit_rows"), nb::arg("codes"), nb::arg("times"),
      nb::arg("ordered") = true,
      "Tensor-based multi-modal accumulation for one unit (glevin model).\n\n"
      "tensor         : ndarray 1-D  flat column-major tensor of weights/windows\n"
      "dims           : list[int]    shape of the tensor\n"
      "dims_sender    : list[int]    tensor axis indices for sender factors\n"
      "dims_receiver  : list[int]    tensor axis indices for receiver factors\n"
      "dims_mode      : list[int]    tensor axis indices for mode factors\n"
      "context_lookup : ndarray int32 2-D  (n_rows x n_factors) factor indices\n"
      "unit_rows      : list[int]    0-based response-row indices for this unit\n"
      "codes          : ndarray 2-D  (n_rows x n_codes) code matrix\n"
      "times          : ndarray 1-D  timestamp per context row\n"
      "ordered        : bool         True = directed, False = undirected upper-tri\n\n"
      "Returns TensorNetworks with .connection_counts (1-D) and .row_connection_counts (2-D).\n\n"
      "Default mode: when dims=[2] and tensor has 2 elements [weight, window], uses\n"
      "a simplified single-weight/window path (equivalent to glevin's default tensor).");

  m.def(
      "aggregate_row_connections",
      [](const MArg& row_conn, std::int32_t n_codes, bool ordered, const WeightSpec& weight) {
        // row_conn is copied to a Matrix. n_codes, ordered and the weight choice pass through to
        // orvik::aggregate_row_connections, whose vector result is copied out.
        return to_numpy(orvik::aggregate_row_connections(to_matrix(row_conn), n_codes, ordered, weight));
      },
      nb::arg("row_conn"), nb::arg("n_codes"), nb::arg("ordered") = false, nb::arg("weight") = "binary",
      "Aggregate apply_tensor_unit's row_connection_counts into a unit vector,\n"
      "matching the reference R implementation's aggregation (fold to unordered pairs, then column sums) with the\n"
      "weight model applied per row before the sum, as in the reference R implementation's weighting function."
      "\n\n"
      "row_conn : ndarray 2-D  (n_response_rows x n_codes^2) per-row directed counts\n"
      "n_codes  : int          number of codes p\n"
      "ordered  : bool         True = directed p^2 rows; False = fold each row to choose(p,2)\n"
      "weight   : str | bool   'binary' (unordered: clamp to 1; ordered: raw counts),\n"
      "                        'product' (raw counts), 'sqrt', 'log1p' (alias 'log');\n"
      "                        a bool is the legacy binary flag (True = 'binary',\n"
      "                        False = 'product')\n\n"
      "Returns a 1-D ndarray of length p^2 (ordered) or choose(p,2) (unordered).");

  m.def(
      "finalize_row_connections",
      [](const MArg& row_conn, std::int32_t n_codes, bool ordered, const WeightSpec& weight) {
        // This is the same argument handling as aggregate_row_connections. Summing the returned
        // rows over axis 0 reproduces its vector.
        return to_numpy(orvik::finalize_row_connections(to_matrix(row_conn), n_codes, ordered, weight));
      },
      nb::arg("row_conn"), nb::arg("n_codes"), nb::arg("ordered") = false, nb::arg("weight") = "binary",
      "Per-row step of aggregate_row_connections (fold + weight model) without\n"
      "the sum; its rows sum to aggregate_row_connections.\n\n"
      "Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2)).");
}

}  // namespace orvik::py
