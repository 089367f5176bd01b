/*
 * Registers the modelling entry points: node positions, centring, correlation, confidence and
 * outlier intervals, and two-group statistics. The three node-position functions share fit_nodes.
 * It views networks and points in place and checks finiteness only where needed. It then runs the
 * code-weight, node-fit and centroid kernels in turn without the interpreter lock and returns the
 * results in a PyNodePositions record. group_stats copies its result field by field into a
 * PyGroupStats record through to_record.
 */
#include <cstring>

#include "bindings/convert.hpp"
#include "bindings/records.hpp"
#include "bindings/submodules.hpp"
#include "orvik/modeling.hpp"

namespace orvik::py {

namespace {

// Group sizes are copied as plain values. Every per-dimension statistic is copied into its own
// fresh NumPy array.
PyGroupStats to_record(const orvik::GroupStats& r) {
  PyGroupStats out;
  out.n1 = r.n1;
  out.n2 = r.n2;
  out.t = to_object(r.t);
  out.df = to_object(r.df);
  out.pvalue_t = to_object(r.pvalue_t);
  out.cohens_d = to_object(r.cohens_d);
  out.means = to_object(r.means);
  out.sds = to_object(r.sds);
  out.U = to_object(r.U);
  out.pvalue_u = to_object(r.pvalue_u);
  out.effect_r = to_object(r.effect_r);
  out.medians = to_object(r.medians);
  return out;
}

// Node positions on the arguments' buffers: the weights and centroids are
// written straight into the arrays returned.
PyNodePositions fit_nodes(const MArg& networks, const char* networks_name, const MArg& points,
                          const char* points_name, std::int32_t num_dims, bool directed, bool combine_pairs) {
  // These are in-place views, so network_rows.n_cols is the unit count and point_rows.n_rows the
  // dimension count.
  const Matrix network_rows = rows_of(networks), point_rows = rows_of(points);
  const auto guard = [&] {
    require_finite(network_rows, networks_name);
    require_finite(point_rows, points_name);
  };
  // The guards come first. The weights pass reads every network value and
  // reports any NaN or Inf (its row sums turn non-finite), so the networks are
  // scanned again only then, or before a shape error is reported.
  arma::uword codes = 0;
  try {
    // node_code_count checks the shapes and gives the code count. If it throws, guard runs first:
    // a NaN or Inf then surfaces as a ValueError naming the argument, otherwise the shape error is
    // rethrown unchanged.
    codes = orvik::node_code_count(network_rows, point_rows, num_dims, directed, false);
  } catch (const std::exception&) {
    guard();
    throw;
  }
  // The weights array is units × codes, and its view is filled directly by code_weights_rows.
  RowsResult weights = new_rows_result(network_rows.n_cols, codes);
  bool finite = false;
  {
    nb::gil_scoped_release unlocked;
    // The kernel reports false when a row sum turned non-finite. That is what makes the networks
    // scan optional below.
    finite = orvik::code_weights_rows(network_rows, weights.rows, directed);
  }
  if (finite) {
    // A true result proves every network value finite, so only the points still need checking.
    require_finite(point_rows, points_name);
  } else {
    guard();  // finite networks whose sums overflowed pass and go on as usual
  }
  Matrix nodes;
  {
    nb::gil_scoped_release unlocked;
    // The node fit needs the weights and the points and returns an owned Matrix. It is not written
    // into an output buffer.
    nodes = orvik::fit_nodes_rows(weights.rows, point_rows, num_dims, combine_pairs);
  }
  RowsResult centroids = new_rows_result(network_rows.n_cols, nodes.n_cols);
  // The returned points are a new array with the input's shape, filled by memcpy because view and
  // array share the same layout. The empty case is skipped, since an empty Matrix may have no
  // usable memptr.
  RowsResult points_copy = new_rows_result(point_rows.n_cols, point_rows.n_rows);
  {
    nb::gil_scoped_release unlocked;
    orvik::node_centroids_rows(nodes, weights.rows, centroids.rows);
    if (!point_rows.is_empty()) std::memcpy(points_copy.rows.memptr(), point_rows.memptr(), point_rows.n_elem * sizeof(double));
  }
  // The arrays already own their buffers through their capsules, so casting with the reference
  // policy wraps them without another copy.
  const auto object = [](RMat& array) { return nb::cast(std::move(array), nb::rv_policy::reference); };
  return PyNodePositions{to_object(nodes), object(centroids.array), object(weights.array), object(points_copy.array)};
}

}  // namespace

void register_modeling(nb::module_& m) {
  register_node_positions(m);

  // The kernel function is passed directly to rows_call. The result keeps the shape of values.
  m.def(
      "center_points", [](const MArg& values) { return rows_call(values, values.shape(1), orvik::center_points_rows); },
      nb::arg("values"), "Subtract column means (center each column to zero).");

  m.def(
      "ena_correlation",
      [](const MArg& points, const MArg& centroids, double conf_level) {
        // Both inputs are copied while the lock is held, and only ena_correlation runs unlocked.
        const Matrix point_matrix = to_matrix(points), centroid_matrix = to_matrix(centroids);
        Matrix result;
        {
          nb::gil_scoped_release unlocked;
          result = orvik::ena_correlation(point_matrix, centroid_matrix, conf_level);
        }
        return to_numpy(result);
      },
      nb::arg("points"), nb::arg("centroids"), nb::arg("conf_level") = 0.95,
      "Pearson correlation + CI between unit points and centroids.\n"
      "Returns (n_dims \u00d7 3) array: columns are [r, ci_lower, ci_upper].");

  m.def(
      "mean_ci",
      [](const MArg& points, double conf_level) {
        // Unlike ena_correlation, this runs with the interpreter lock held.
        return to_numpy(orvik::mean_ci(to_matrix(points), conf_level));
      },
      nb::arg("points"), nb::arg("conf_level") = 0.95,
      "t-based confidence interval for the mean of a group of ENA unit points.\n\n"
      "For each dimension computes: mean \u00b1 t(\u03b1/2, n-1) \u00d7 (SD / sqrt(n))\n"
      "where \u03b1 = 1 - conf_level.\n\n"
      "Parameters\n----------\n"
      "points     : ndarray (n_units \u00d7 n_dims)  \u2014 one row per unit in the group\n"
      "conf_level : float  confidence level, e.g. 0.95 (default)\n\n"
      "Returns (n_dims \u00d7 3) array: columns are [mean, ci_lower, ci_upper].\n"
      "When n_units == 1 the CI bounds are \u00b1inf.");

  m.def(
      "outlier_ci",
      [](const MArg& points, double iqr_factor) {
        // The points are copied and iqr_factor is passed unchanged. The docstring's NaN-on-empty
        // behaviour comes from orvik::outlier_ci.
        return to_numpy(orvik::outlier_ci(to_matrix(points), iqr_factor));
      },
      nb::arg("points"), nb::arg("iqr_factor") = 1.5,
      "Outlier interval based on IQR (Tukey fence) for a group of ENA unit points.\n\n"
      "For each dimension d:\n"
      "  lower[d] = -iqr_factor * IQR(points[:, d])\n"
      "  upper[d] = +iqr_factor * IQR(points[:, d])\n\n"
      "Symmetric around 0, matching Pellix's formula:\n"
      "  oi = IQR(each dim) * iqr_factor\n"
      "  result = matrix([[\u2212oi], [+oi]])\n\n"
      "IQR uses type-7 / Hyndman-Fan #7 quantile (R default,\n"
      "identical to numpy's percentile(method='linear')).\n\n"
      "Parameters\n----------\n"
      "points     : ndarray (n_units \u00d7 n_dims)  \u2014 one row per unit\n"
      "iqr_factor : float  multiplier applied to IQR (default 1.5)\n\n"
      "Returns (n_dims \u00d7 2) array: columns are [lower, upper].\n"
      "All entries are NaN when n_units == 0.");

  register_group_stats(m);

  m.def(
      "group_stats",
      [](const MArg& g1, const MArg& g2) { return to_record(orvik::group_stats(to_matrix(g1), to_matrix(g2))); },
      nb::arg("g1"), nb::arg("g2"),
      "Per-dimension two-group comparison statistics.\n\n"
      "Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and\n"
      "Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)\n"
      "for each dimension independently.\n\n"
      "Parameters\n----------\n"
      "g1 : ndarray (n1 \u00d7 n_dims)  \u2014 unit points for group 1\n"
      "g2 : ndarray (n2 \u00d7 n_dims)  \u2014 unit points for group 2\n\n"
      "Returns GroupStatsResult.\n\n"
      "Parametric entries are NaN when n < 2 for either group.\n"
      "Wilcoxon p-values use the normal approximation (tie + continuity\n"
      "correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).\n"
      "Results are equivalent to those of the `Pellix-api` package's two-group statistics routine.");

  m.def(
      "node_positions",
      [](const MArg& adj_mats, const MArg& t, std::int32_t num_dims) {
        // This is the undirected case with no pair combining. The argument names are passed so
        // finiteness errors mention adj_mats and t.
        return fit_nodes(adj_mats, "adj_mats", t, "t", num_dims, false, false);
      },
      nb::arg("adj_mats"), nb::arg("t"), nb::arg("num_dims"),
      "Multiobjective least-squares node positions for undirected ENA.");

  m.def(
      "directed_node_positions",
      [](const MArg& line_weights, const MArg& points, std::int32_t num_dims) {
        // This is directed, with each ground and response row kept separate during the solve.
        return fit_nodes(line_weights, "line_weights", points, "points", num_dims, true, false);
      },
      nb::arg("line_weights"), nb::arg("points"), nb::arg("num_dims"),
      "Least-squares node positions for directed (ordered) ENA.");

  m.def(
      "directed_node_positions_combine_pairs",
      [](const MArg& line_weights, const MArg& points, std::int32_t num_dims) {
        // The only difference from directed_node_positions is combine_pairs = true.
        return fit_nodes(line_weights, "line_weights", points, "points", num_dims, true, true);
      },
      nb::arg("line_weights"), nb::arg("points"), nb::arg("num_dims"),
      "Directed node positions with paired ground+response rows combined before solving.");
}

}  // namespace orvik::py
