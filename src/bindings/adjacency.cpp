/*
 * Registers thin Python wrappers over the adjacency helpers. Each lambda converts its NumPy or
 * list argument, calls the orvik function and copies any array result into a new NumPy array.
 * choose_two and connection_names return plain Python values instead.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/convert.hpp"
#include "bindings/submodules.hpp"
#include "orvik/adjacency.hpp"

namespace orvik::py {

void register_adjacency(nb::module_& m) {
  m.def("choose_two", [](std::int32_t n) { return orvik::choose_two(n); }, nb::arg("n"),
        "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");

  // The default row = -1 selects the 2×k form. For len = 3 that has k = 3 columns: rows [0,0,1]
  // over columns [1,2,2].
  m.def(
      "connection_indices",
      [](std::int32_t len, std::int32_t row) { return to_numpy(orvik::connection_indices(len, row)); },
      nb::arg("len"), nb::arg("row") = -1,
      "Upper-triangle index pairs for an len\u00d7len matrix.\n"
      "row=-1: 2\u00d7k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only");

  // The input is converted to a row vector, unlike fold_directed_network, which takes a column
  // Vector.
  m.def(
      "code_connections", [](const VArg& v) { return to_numpy(orvik::code_connections(to_rowvector(v))); },
      nb::arg("v"), "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).");

  m.def(
      "fold_directed_network",
      [](const VArg& v) { return to_numpy(orvik::fold_directed_network(to_vector(v))); }, nb::arg("v"),
      "Fold a directed n*n flat vector to upper-triangle by summing A\u2192B + B\u2192A.");

  // With full=False, only upper-triangle entries are kept. A 3×3 matrix then gives 3 values
  // instead of 9.
  m.def(
      "network_to_vector",
      [](const MArg& x, bool full) { return to_numpy(orvik::network_to_vector(to_matrix(x), full)); },
      nb::arg("x"), nb::arg("full") = true,
      "Flatten an adjacency matrix to a vector.\n"
      "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected)");

  // Labels pass through as a list and come back as a Python list of str.
  m.def("connection_names", [](const LabelList& v) { return orvik::connection_names(v); }, nb::arg("v"),
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] \u2192 ['X & Y', 'X & Z', 'Y & Z']");
}

}  // namespace orvik::py
