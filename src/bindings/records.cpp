/*
 * Registers one read-only Python class per result record from records.hpp, each with its fields as
 * properties and a short __repr__. Array getters come from field, which turns a pointer-to-member
 * into a lambda returning a new reference to the stored object, so each access yields the same
 * Python array rather than a copy. Each __repr__ describes arrays through shape_text, which reads
 * the shape attribute at call time, so an array reshaped in place prints its new shape.
 */
#include "bindings/records.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

namespace orvik::py {

namespace {

// "RxC" of a stored 2-D array, or "L" of a 1-D one, read from its shape now.
std::string shape_text(const nb::object& array) {
  nb::tuple shape = nb::borrow<nb::tuple>(array.attr("shape"));
  std::string text;
  // Dimensions are joined by 'x': shape (3, 4) gives "3x4", shape (5,) gives "5", and a 0-d shape
  // () gives an empty string.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += "x";
    text += std::to_string(nb::cast<long long>(shape[i]));
  }
  return text;
}

// Record is deduced from the member pointer, so field(&R::nodes) needs no template argument; the
// getter copies the nb::object handle, which adds a reference and shares the array.
template <typename Record>
auto field(nb::object Record::*member) {
  return [member](const Record& r) { return r.*member; };
}

}  // namespace

void register_node_positions(nb::module_& m) {
  using R = PyNodePositions;
  // No nb::init is bound, so Python code cannot construct a NodePositions; instances appear only
  // when a binding returns a PyNodePositions.
  nb::class_<R>(m, "NodePositions",
                "Result struct returned by node-position solvers.\n\nAttributes\n----------\n"
                "nodes     : ndarray (n_codes \u00d7 n_dims)   \u2014 solved node coordinates\n"
                "centroids : ndarray (n_units \u00d7 n_dims)   \u2014 unit centroid positions\n"
                "weights   : ndarray (n_units \u00d7 n_codes)  \u2014 half-edge weight per node\n"
                "points    : ndarray (n_units \u00d7 n_dims)   \u2014 input rotated points (echo)")
      .def_prop_ro("nodes", field(&R::nodes))
      .def_prop_ro("centroids", field(&R::centroids))
      .def_prop_ro("weights", field(&R::weights))
      .def_prop_ro("points", field(&R::points))
      .def("__repr__", [](const R& r) {
        // Only nodes and centroids appear: with 10 codes and 50 units in 2 dimensions this prints
        // <NodePositions nodes=10x2 centroids=50x2>.
        return "<NodePositions nodes=" + shape_text(r.nodes) + " centroids=" + shape_text(r.centroids) +
               ">";
      });
}

void register_group_stats(nb::module_& m) {
  using R = PyGroupStats;
  nb::class_<R>(m, "GroupStatsResult",
                "Two-group comparison statistics returned by group_stats().\n\nAttributes\n----------\n"
                "n1, n2       : int  \u2014 sample sizes\n"
                "Parametric (Welch t-test):\n"
                "  t          : ndarray (n_dims,)  \u2014 t-statistics\n"
                "  df         : ndarray (n_dims,)  \u2014 Welch\u2013Satterthwaite degrees of freedom\n"
                "  pvalue_t   : ndarray (n_dims,)  \u2014 two-tailed p-values\n"
                "  cohens_d   : ndarray (n_dims,)  \u2014 Cohen's d (pooled SD)\n"
                "  means      : ndarray (2 \u00d7 n_dims)  \u2014 row 0 = group1, row 1 = group2\n"
                "  sds        : ndarray (2 \u00d7 n_dims)  \u2014 sample standard deviations\n"
                "Non-parametric (Wilcoxon rank-sum):\n"
                "  U          : ndarray (n_dims,)  \u2014 U for group 1 (= R's W statistic)\n"
                "  pvalue_u   : ndarray (n_dims,)  \u2014 two-tailed p-values (normal approx)\n"
                "  effect_r   : ndarray (n_dims,)  \u2014 rank-biserial: 1 \u2212 2\u00b7U / (n1\u00b7n2)\n"
                "  medians    : ndarray (2 \u00d7 n_dims)  \u2014 row 0 = group1, row 1 = group2")
      .def_prop_ro("n1", [](const R& r) { return r.n1; })
      .def_prop_ro("n2", [](const R& r) { return r.n2; })
      .def_prop_ro("t", field(&R::t))
      .def_prop_ro("df", field(&R::df))
      .def_prop_ro("pvalue_t", field(&R::pvalue_t))
      .def_prop_ro("cohens_d", field(&R::cohens_d))
      .def_prop_ro("means", field(&R::means))
      .def_prop_ro("sds", field(&R::sds))
      .def_prop_ro("U", field(&R::U))
      .def_prop_ro("pvalue_u", field(&R::pvalue_u))
      .def_prop_ro("effect_r", field(&R::effect_r))
      .def_prop_ro("medians", field(&R::medians))
      .def("__repr__", [](const R& r) {
        // Only the sample sizes are shown, e.g. <GroupStatsResult n1=12 n2=15>; none of the
        // per-dimension arrays is printed.
        return "<GroupStatsResult n1=" + std::to_string(r.n1) + " n2=" + std::to_string(r.n2) + ">";
      });
}

void register_unit_networks(nb::module_& m) {
  using R = PyUnitNetworks;
  nb::class_<R>(m, "UnitNetworks",
                "Result of accumulate_unit_with_rows.\n\nAttributes\n----------\n"
                "networks     : ndarray 1-D \u2014 flat connection vector (p^2 or choose_two(p))\n"
                "row_networks : ndarray 2-D \u2014 per-response-row p^2 connection matrix")
      .def_prop_ro("networks", field(&R::networks))
      .def_prop_ro("row_networks", field(&R::row_networks))
      .def("__repr__", [](const R& r) {
        // networks is 1-D, so its shape text is its length alone: with p = 6 and p^2 entries this
        // prints len=36, while row_networks prints as RxC.
        return "<UnitNetworks networks len=" + shape_text(r.networks) +
               " row_networks=" + shape_text(r.row_networks) + ">";
      });
}

void register_tensor_networks(nb::module_& m) {
  using R = PyTensorNetworks;
  nb::class_<R>(m, "TensorNetworks",
                "Result of apply_tensor_unit.\n\nAttributes\n----------\n"
                "connection_counts     : ndarray 1-D \u2014 unit-level flat vector (p^2)\n"
                "row_connection_counts : ndarray 2-D \u2014 per-response-row p^2 matrix")
      .def_prop_ro("connection_counts", field(&R::connection_counts))
      .def_prop_ro("row_connection_counts", field(&R::row_connection_counts))
      .def("__repr__", [](const R& r) {
        // Same layout as UnitNetworks: the 1-D vector prints as a single length and the per-row
        // matrix as RxC.
        return "<TensorNetworks connection_counts len=" + shape_text(r.connection_counts) +
               " row_connection_counts=" + shape_text(r.row_connection_counts) + ">";
      });
}

void register_rotation_result(nb::module_& m) {
  using R = PyRotationResult;
  nb::class_<R>(m, "RotationResult",
                "Result struct returned by rotation routines.\n\nAttributes\n----------\n"
                "rotation     : ndarray (p \u00d7 p)   \u2014 column j is rotation axis j\n"
                "eigenvalues  : ndarray (p,)      \u2014 sdev^2 from the underlying SVD\n"
                "column_names : list[str]         \u2014 labels for each column of rotation\n\n"
                "Eigenvalues match Pellix's prcomp(...)$sdev^2 convention. For rotations\n"
                "that fix some named axes (means_rotation, complete_rotation), the\n"
                "eigenvalues for those leading columns are 0.")
      .def_prop_ro("rotation", field(&R::rotation))
      .def_prop_ro("eigenvalues", field(&R::eigenvalues))
      .def_prop_ro("column_names", [](const R& r) { return r.column_names; })
      .def("__repr__", [](const R& r) {
        // Labels are joined with ", " and left unquoted: a 3 × 3 rotation labelled SVD1 to SVD3
        // prints <RotationResult rotation=3x3 labels=[SVD1, SVD2, SVD3]>; eigenvalues are not
        // shown.
        std::string labels;
        for (std::size_t i = 0; i < r.column_names.size(); ++i) {
          if (i) labels += ", ";
          labels += r.column_names[i];
        }
        return "<RotationResult rotation=" + shape_text(r.rotation) + " labels=[" + labels + "]>";
      });
}

}  // namespace orvik::py
