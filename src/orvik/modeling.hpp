// ENA modeling: centering, goodness of fit, node positions, group intervals
// and two-group comparison.
#pragma once

#include "orvik/types.hpp"

namespace orvik {

// values minus its column means (each column centred to zero). A matrix with
// no rows fails with Armadillo's each_row() size error.
Matrix center_points(const Matrix& values);
// The same on a row-major block (rows.hpp); out has its shape and is overwritten.
void center_points_rows(const Matrix& rows, Matrix& out);

// Goodness of fit: for each dimension k of points (n x d), the Pearson
// correlation r between the differences of the points over all n(n-1)/2 unit
// pairs and the same differences of centroids (n' x d', only the first n rows
// and d columns read), with a Fisher z interval at conf_level whose standard
// error uses the pair count. Returns d x 3 [r, ci_lower, ci_upper].
// Memory is O(n) per dimension: the pair sums have closed forms.
// Two units give NaN everywhere; an undefined correlation gives NaN.
// Throws std::out_of_range "Mat::elem(): index out of bounds" when
// centroids has fewer rows than points, and "Mat::operator(): index out of
// bounds" when it has fewer columns or there are fewer than two units (d > 0).
Matrix ena_correlation(const Matrix& points, const Matrix& centroids, double conf_level = 0.95);

// Per dimension of points (n x d): [mean, lower, upper] of the Student t
// interval at conf_level. One unit gives infinite bounds, none gives NaN.
Matrix mean_ci(const Matrix& points, double conf_level = 0.95);

// Per dimension: [-f * IQR, +f * IQR] with type-7 quartiles, f = iqr_factor
// (centred on 0). No units gives NaN. Throws "sort(): detected NaN" on NaN.
Matrix outlier_ci(const Matrix& points, double iqr_factor = 1.5);

// Welch t-test and Wilcoxon rank-sum comparison of two groups, per dimension.
// Vectors have n_dims entries, matrices are 2 x n_dims (row 0 group 1).
struct GroupStats {
  std::int32_t n1 = 0, n2 = 0;
  Vector t, df, pvalue_t, cohens_d;
  Matrix means, sds;
  Vector U, pvalue_u, effect_r;
  Matrix medians;
};

// Compares g1 (n1 x d) with the first d columns of g2 (n2 x d'). Entries that
// cannot be computed stay NaN (all of them when a group is empty). The rank
// statistics follow R's wilcox.test(exact = FALSE, correct = TRUE).
// Throws "median(): detected NaN" on NaN and "Mat::col(): index out of bounds"
// when g2 has fewer columns than g1.
GroupStats group_stats(const Matrix& g1, const Matrix& g2);

// Least-squares code positions: nodes (n_codes x num_dims) such that
// weights * nodes reproduces the first num_dims columns of points.
struct NodePositions {
  Matrix nodes;      // n_codes x num_dims
  Matrix centroids;  // n_rows x num_dims, weights * nodes
  Matrix weights;    // n_rows x n_codes, row-normalized code weights
  Matrix points;     // copy of the points argument
};

// Undirected networks: adj_mats (n_units x K, K = n_codes(n_codes-1)/2, pair
// order of the upper triangle). A singular system falls back to the
// minimum-norm least-squares solution with Armadillo's warning on stderr.
// Throws std::invalid_argument on NaN/Inf input, a non-triangular K or a
// negative num_dims; Armadillo's errors for num_dims beyond points' columns or
// mismatched row counts.
NodePositions node_positions(const Matrix& adj_mats, const Matrix& points, std::int32_t num_dims);

// Directed networks: line_weights (n_rows x n_codes^2, column-major flat).
// With combine_pairs, consecutive rows (2p, 2p+1) are summed before the fit;
// centroids and weights stay per input row. Throws std::invalid_argument on
// NaN/Inf input, a non-square K or a negative num_dims; Armadillo's errors
// for an odd row count when combining and for shape mismatches.
NodePositions directed_node_positions(const Matrix& line_weights, const Matrix& points, std::int32_t num_dims,
                                      bool combine_pairs);

// The same fits in row-major form (rows.hpp), for callers that own the result
// buffers: network_rows is K x n_rows, point_rows d x n. node_code_count
// checks the arguments as the routines above do (the NaN/Inf test only when
// check_finite) and returns n_codes; code_weights_rows fills weight_rows
// (n_codes x n_rows) and returns false when some row's weights are not
// finite, which any NaN or Inf among the networks causes; fit_nodes_rows
// returns the nodes (combine_pairs as above).
arma::uword node_code_count(const Matrix& network_rows, const Matrix& point_rows, std::int32_t num_dims,
                            bool directed, bool check_finite = true);
bool code_weights_rows(const Matrix& network_rows, Matrix& weight_rows, bool directed);
Matrix fit_nodes_rows(const Matrix& weight_rows, const Matrix& point_rows, std::int32_t num_dims,
                      bool combine_pairs);
// Fills out (dims x n_rows) with the centroids nodes.t() * weight_rows.
void node_centroids_rows(const Matrix& nodes, const Matrix& weight_rows, Matrix& out);

}  // namespace orvik
