#include "orvik/modeling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "orvik/rows.hpp"
#include "orvik/stats.hpp"

namespace orvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows whose absolute weight sum falls below this are not blown up further.
constexpr double kMinRowWeight = 1e-4;

bool all_equal(const double* values, arma::uword n) {
  for (arma::uword i = 1; i < n; ++i) {
    if (!(values[i] == values[0])) return false;
  }
  return true;
}

// Pearson correlation between the pairwise differences a_i - a_j and
// b_i - b_j over all pairs i < j, without forming the pairs:
//   sum over pairs of (a_i - a_j)            = sum_i (n - 1 - 2i) a_i
//   sum over pairs of (a_i - a_j)(b_i - b_j) = n sum_i a_i b_i - sum a sum b
// Both are shift invariant, so they are taken on mean-centred values.
double pair_difference_correlation(const double* a, const double* b, arma::uword n) {
  // A single pair has nothing to correlate, and constant values give
  // identically zero differences.
  if (n < 3 || all_equal(a, n) || all_equal(b, n)) return kNaN;
  const double count = static_cast<double>(n);
  double mean_a = 0.0, mean_b = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    mean_a += a[i];
    mean_b += b[i];
  }
  mean_a /= count;
  mean_b /= count;

  double cross_ab = 0.0, cross_aa = 0.0, cross_bb = 0.0;
  double diff_sum_a = 0.0, diff_sum_b = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double centred_a = a[i] - mean_a;
    const double centred_b = b[i] - mean_b;
    const double pair_sign_weight = count - 1.0 - 2.0 * static_cast<double>(i);
    cross_ab += centred_a * centred_b;
    cross_aa += centred_a * centred_a;
    cross_bb += centred_b * centred_b;
    diff_sum_a += pair_sign_weight * centred_a;
    diff_sum_b += pair_sign_weight * centred_b;
  }
  const double pair_count = 0.5 * count * (count - 1.0);
  const double centred_ab = count * cross_ab - diff_sum_a * diff_sum_b / pair_count;
  const double centred_aa = count * cross_aa - diff_sum_a * diff_sum_a / pair_count;
  const double centred_bb = count * cross_bb - diff_sum_b * diff_sum_b / pair_count;
  const double r = centred_ab / (std::sqrt(centred_aa) * std::sqrt(centred_bb));
  // Rounding must not push an exact linear relation outside [-1, 1].
  if (r > 1.0) return 1.0;
  if (r < -1.0) return -1.0;
  return r;
}

std::string size_text(arma::uword rows, arma::uword cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

// Divides one row of weights by its L1 norm, floored at kMinRowWeight; false
// when that norm is not finite.
bool normalize_row_l1(double* weights, arma::uword n_codes) {
  double abs_sum = 0.0;
  for (arma::uword c = 0; c < n_codes; ++c) abs_sum += std::fabs(weights[c]);
  const bool finite = abs_sum <= std::numeric_limits<double>::max();
  abs_sum = std::max(abs_sum, kMinRowWeight);
  for (arma::uword c = 0; c < n_codes; ++c) weights[c] /= abs_sum;
  return finite;
}

// Least-squares nodes for design * nodes ~ targets(:, 0 .. num_dims-1),
// through the codes x codes normal equations formed once; one solve per
// dimension. design_rows is codes x n, target_rows d x m (row-major forms).
// The normal equations are summed row by row in plain loops: these products
// are far too small for the BLAS thread pool, whose wake-ups would cost more
// than the arithmetic, and the sums then follow row order whatever the
// thread count.
Matrix solve_nodes(const Matrix& design_rows, const Matrix& target_rows, std::int32_t num_dims) {
  const arma::uword codes = design_rows.n_rows, n = design_rows.n_cols;
  // Sized for the dimensions targets actually has: a num_dims beyond them is
  // refused once reached, and must not cost a huge allocation first.
  const arma::uword fitted = std::min(static_cast<arma::uword>(num_dims), target_rows.n_rows);
  if (fitted > 0 && target_rows.n_cols != n) {
    // The size check of the product design' * targets(:, k).
    throw std::logic_error("matrix multiplication: incompatible matrix dimensions: " + size_text(codes, n) +
                           " and " + size_text(target_rows.n_cols, 1));
  }
  Matrix gram(codes, codes, arma::fill::zeros), moments(codes, fitted, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) {
    const double* w = design_rows.colptr(i);
    for (arma::uword a = 0; a < codes; ++a) {
      double* column = gram.colptr(a);
      for (arma::uword b = 0; b <= a; ++b) column[b] += w[b] * w[a];
    }
    for (arma::uword k = 0; k < fitted; ++k) {
      const double target = target_rows(k, i);
      double* moment = moments.colptr(k);
      for (arma::uword c = 0; c < codes; ++c) moment[c] += w[c] * target;
    }
  }
  gram = arma::symmatu(gram);
  Matrix nodes(codes, fitted, arma::fill::zeros);
  for (arma::uword k = 0; k < fitted; ++k) {
    nodes.col(k) = arma::solve(gram, moments.col(k), arma::solve_opts::fast);
  }
  if (fitted < static_cast<arma::uword>(num_dims)) throw std::out_of_range("Mat::col(): index out of bounds");
  return nodes;
}

// The Matrix API of both node-position fits, through the row-major pieces.
NodePositions fit_node_positions(const Matrix& networks, const Matrix& points, std::int32_t num_dims, bool directed,
                                 bool combine_pairs);

}  // namespace

void center_points_rows(const Matrix& rows, Matrix& out) {
  const arma::uword n = rows.n_cols, d = rows.n_rows;
  if (n == 0) {
    // Armadillo's own refusal of the empty column means.
    Matrix empty(0, d);
    empty.each_row() -= arma::mean(empty, 0);
    return;
  }
  // Column sums as Armadillo's mean forms them (even and odd rows in two
  // accumulators, added at the end), so that centred values match its own
  // to the last bit.
  Vector means(d, arma::fill::zeros), odd_sums(d, arma::fill::zeros);
  double* sum = means.memptr();
  double* odd_sum = odd_sums.memptr();
  for (arma::uword i = 0; i < n; ++i) {
    const double* row = rows.colptr(i);
    double* acc = (i % 2 == 0) ? sum : odd_sum;
    for (arma::uword c = 0; c < d; ++c) acc[c] += row[c];
  }
  for (arma::uword c = 0; c < d; ++c) sum[c] = (sum[c] + odd_sum[c]) / static_cast<double>(n);
  for (arma::uword c = 0; c < d; ++c) {
    if (std::isfinite(means[c])) continue;
    // The sum overflowed (or holds NaN/Inf): a running mean keeps large finite values finite.
    double running = 0.0;
    for (arma::uword i = 0; i < n; ++i) running += (rows(c, i) - running) / static_cast<double>(i + 1);
    means[c] = running;
  }
  const double* mean = means.memptr();
  for (arma::uword i = 0; i < n; ++i) {
    const double* row = rows.colptr(i);
    double* result = out.colptr(i);
    for (arma::uword c = 0; c < d; ++c) result[c] = row[c] - mean[c];
  }
}

Matrix center_points(const Matrix& values) { return through_rows(values, values.n_cols, center_points_rows); }

Matrix ena_correlation(const Matrix& points, const Matrix& centroids, double conf_level) {
  const arma::uword n_units = points.n_rows;
  const arma::uword n_dims = points.n_cols;
  const double pair_count = 0.5 * static_cast<double>(n_units) * (static_cast<double>(n_units) - 1.0);
  // The same reports as indexing the pair rows of centroids and reading the
  // diagonal of an empty or too narrow correlation matrix.
  if (n_units >= 2 && centroids.n_rows < n_units) throw std::out_of_range("Mat::elem(): index out of bounds");
  if (n_dims > 0 && (n_units < 2 || centroids.n_cols < n_dims)) {
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }

  const double z_crit = normal_quantile((1.0 + conf_level) * 0.5);
  const double fisher_se = 1.0 / std::sqrt(pair_count - 3.0);
  Matrix result(n_dims, 3);
  for (arma::uword k = 0; k < n_dims; ++k) {
    const double r = pair_difference_correlation(points.colptr(k), centroids.colptr(k), n_units);
    const double z = std::atanh(r);
    result(k, 0) = r;
    result(k, 1) = std::tanh(z - fisher_se * z_crit);
    result(k, 2) = std::tanh(z + fisher_se * z_crit);
  }
  return result;
}

Matrix mean_ci(const Matrix& points, double conf_level) {
  const auto n_units = static_cast<std::int32_t>(points.n_rows);
  const auto n_dims = static_cast<std::int32_t>(points.n_cols);
  Matrix result(n_dims, 3);
  result.fill(kNaN);
  if (n_units == 0) return result;

  const double t_crit = t_quantile(1.0 - (1.0 - conf_level) * 0.5, n_units - 1.0);
  for (std::int32_t k = 0; k < n_dims; ++k) {
    const Vector x = points.col(k);
    const double mean = column_mean(x);
    result(k, 0) = mean;
    if (n_units == 1) {
      result(k, 1) = -kInf;
      result(k, 2) = kInf;
      continue;
    }
    const double half_width = t_crit * (column_sd(x) / std::sqrt(static_cast<double>(n_units)));
    result(k, 1) = mean - half_width;
    result(k, 2) = mean + half_width;
  }
  return result;
}

Matrix outlier_ci(const Matrix& points, double iqr_factor) {
  Matrix result(points.n_cols, 2, arma::fill::zeros);
  if (points.n_rows == 0) {
    result.fill(kNaN);
    return result;
  }
  for (arma::uword k = 0; k < points.n_cols; ++k) {
    const Vector sorted = arma::sort(points.col(k));
    const double fence = (quantile_type7(sorted, 0.75) - quantile_type7(sorted, 0.25)) * iqr_factor;
    result(k, 0) = -fence;
    result(k, 1) = fence;
  }
  return result;
}

GroupStats group_stats(const Matrix& g1, const Matrix& g2) {
  GroupStats out;
  out.n1 = static_cast<std::int32_t>(g1.n_rows);
  out.n2 = static_cast<std::int32_t>(g2.n_rows);
  const arma::uword n_dims = g1.n_cols;
  for (Vector* v : {&out.t, &out.df, &out.pvalue_t, &out.cohens_d, &out.U, &out.pvalue_u, &out.effect_r}) {
    v->set_size(n_dims);
    v->fill(kNaN);
  }
  for (Matrix* m : {&out.means, &out.sds, &out.medians}) {
    m->set_size(2, n_dims);
    m->fill(kNaN);
  }
  if (out.n1 == 0 || out.n2 == 0) return out;

  // Sizes in double: products such as n1 * n2 overflow 32 bits for large groups.
  const double n1 = out.n1, n2 = out.n2;
  const double n = n1 + n2;
  const bool both_replicated = out.n1 >= 2 && out.n2 >= 2;

  for (arma::uword k = 0; k < n_dims; ++k) {
    const Vector x = g1.col(k);
    const Vector y = g2.col(k);
    const double m1 = column_mean(x), m2 = column_mean(y);
    out.means(0, k) = m1;
    out.means(1, k) = m2;
    out.medians(0, k) = column_median(x);
    out.medians(1, k) = column_median(y);
    const double s1 = out.n1 >= 2 ? column_sd(x) : kNaN;
    const double s2 = out.n2 >= 2 ? column_sd(y) : kNaN;
    out.sds(0, k) = s1;
    out.sds(1, k) = s2;
    const bool sds_finite = std::isfinite(s1) && std::isfinite(s2);

    // Welch t-test with Welch-Satterthwaite degrees of freedom.
    if (both_replicated && sds_finite) {
      const double var_mean1 = s1 * s1 / n1, var_mean2 = s2 * s2 / n2;
      const double se = std::sqrt(var_mean1 + var_mean2);
      if (se > 0.0) {
        const double t = (m1 - m2) / se;
        const double df = (var_mean1 + var_mean2) * (var_mean1 + var_mean2) /
                          (var_mean1 * var_mean1 / (n1 - 1.0) + var_mean2 * var_mean2 / (n2 - 1.0));
        out.t(k) = t;
        out.df(k) = df;
        out.pvalue_t(k) = (std::isfinite(t) && df > 0.0) ? t_two_sided_p(t, df) : kNaN;
      }
    }

    if (sds_finite) {
      const double pooled_sd = std::sqrt(((n1 - 1.0) * s1 * s1 + (n2 - 1.0) * s2 * s2) / (n - 2.0));
      out.cohens_d(k) = pooled_sd > 0.0 ? (m1 - m2) / pooled_sd : 0.0;
    }

    // Wilcoxon rank-sum, normal approximation with tie and continuity
    // corrections.
    const Midranks ranked = midranks(arma::join_cols(x, y));
    const double rank_sum1 = arma::accu(ranked.ranks.head(out.n1));
    const double u = rank_sum1 - n1 * (n1 + 1.0) / 2.0;
    const double u_mean = n1 * n2 / 2.0;
    const double tie_term = n > 1.0 ? ranked.tie_sum / (n * (n - 1.0)) : 0.0;
    const double u_var = (n1 * n2 / 12.0) * ((n + 1.0) - tie_term);
    double p_u;
    if (u_var <= 0.0) {
      p_u = (u == u_mean) ? 1.0 : 0.0;
    } else {
      p_u = normal_two_sided_p((std::fabs(u - u_mean) - 0.5) / std::sqrt(u_var));
    }
    out.U(k) = u;
    out.pvalue_u(k) = p_u;
    if (std::isfinite(u)) out.effect_r(k) = 1.0 - 2.0 * u / (n1 * n2);
  }
  return out;
}

arma::uword node_code_count(const Matrix& network_rows, const Matrix& point_rows, std::int32_t num_dims,
                            bool directed, bool check_finite) {
  const char* routine = directed ? "directed_node_positions" : "node_positions";
  if (check_finite && (!network_rows.is_finite() || !point_rows.is_finite())) {
    throw std::invalid_argument(std::string(routine) + ": input matrices must not contain NaN or Inf");
  }
  const auto n_cells = static_cast<std::int64_t>(network_rows.n_rows);
  std::int64_t n_codes = 0;
  if (directed) {
    n_codes = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(n_cells))));
    if (n_codes * n_codes != n_cells) {
      throw std::invalid_argument("directed_node_positions: line_weights.n_cols (" + std::to_string(n_cells) +
                                  ") must be a perfect square n_codes*n_codes");
    }
  } else {
    const double root = std::ceil(std::sqrt(2.0 * static_cast<double>(n_cells)));
    n_codes = static_cast<std::int64_t>(root * root) - 2 * n_cells;
    if (n_codes < 0 || n_codes * (n_codes - 1) / 2 != n_cells) {
      throw std::invalid_argument("node_positions: adj_mats.n_cols (" + std::to_string(n_cells) +
                                  ") must be a triangular number n_codes*(n_codes-1)/2");
    }
  }
  if (num_dims < 0) throw std::invalid_argument(std::string(routine) + ": num_dims must be non-negative");
  return static_cast<arma::uword>(n_codes);
}

bool code_weights_rows(const Matrix& network_rows, Matrix& weight_rows, bool directed) {
  const arma::uword codes = weight_rows.n_rows;
  bool finite = true;
  for (arma::uword i = 0; i < network_rows.n_cols; ++i) {
    const double* connection = network_rows.colptr(i);
    double* weight = weight_rows.colptr(i);
    std::fill(weight, weight + codes, 0.0);
    // Each code's weight adds its terms in connection order; the one collected
    // over a column of connections is held in a register meanwhile.
    if (directed) {
      for (arma::uword c = 0; c < codes; ++c) {
        const double* column = connection + c * codes;
        double weight_c = weight[c];
        for (arma::uword r = 0; r < codes; ++r) {
          weight_c += column[r];
          // A self-connection touches its code once.
          if (r != c) weight[r] += column[r];
        }
        weight[c] = weight_c;
      }
    } else {
      // Each end of a connection carries half of it.
      for (arma::uword b = 1; b < codes; ++b) {
        double weight_b = weight[b];
        for (arma::uword a = 0; a < b; ++a) {
          const double half = 0.5 * *connection++;
          weight_b += half;
          weight[a] += half;
        }
        weight[b] = weight_b;
      }
    }
    finite = normalize_row_l1(weight, codes) && finite;
  }
  return finite;
}

void node_centroids_rows(const Matrix& nodes, const Matrix& weight_rows, Matrix& out) {
  const arma::uword codes = nodes.n_rows, dims = nodes.n_cols;
  for (arma::uword i = 0; i < weight_rows.n_cols; ++i) {
    const double* w = weight_rows.colptr(i);
    double* centroid = out.colptr(i);
    for (arma::uword k = 0; k < dims; ++k) {
      const double* node = nodes.colptr(k);
      double sum = 0.0;
      for (arma::uword c = 0; c < codes; ++c) sum += w[c] * node[c];
      centroid[k] = sum;
    }
  }
}

Matrix fit_nodes_rows(const Matrix& weight_rows, const Matrix& point_rows, std::int32_t num_dims,
                      bool combine_pairs) {
  if (!combine_pairs) return solve_nodes(weight_rows, point_rows, num_dims);
  // Ground and response rows of a unit are fitted as one: their (already
  // normalized) weights and their points are summed.
  const arma::uword n_rows = weight_rows.n_cols, n_units = n_rows / 2, dims = point_rows.n_rows;
  const auto fitted = static_cast<arma::uword>(num_dims);
  Matrix unit_weights(weight_rows.n_rows, n_units);
  // The point sums must have exactly num_dims entries. More than points has
  // is refused at the first copy, so it is not allocated beforehand.
  Matrix unit_points(std::min(fitted, dims), n_units);
  for (arma::uword j = 0; j < n_rows; j += 2) {
    if (j + 1 >= n_rows || j + 1 >= point_rows.n_cols) throw std::out_of_range("Mat::row(): index out of bounds");
    if (fitted > dims) {
      throw std::logic_error("copy into submatrix: incompatible matrix dimensions: 1x" + std::to_string(fitted) +
                             " and 1x" + std::to_string(dims));
    }
    unit_weights.col(j / 2) = weight_rows.col(j) + weight_rows.col(j + 1);
    unit_points.col(j / 2) = point_rows.col(j) + point_rows.col(j + 1);
  }
  return solve_nodes(unit_weights, unit_points, num_dims);
}

NodePositions node_positions(const Matrix& adj_mats, const Matrix& points, std::int32_t num_dims) {
  return fit_node_positions(adj_mats, points, num_dims, false, false);
}

NodePositions directed_node_positions(const Matrix& line_weights, const Matrix& points, std::int32_t num_dims,
                                      bool combine_pairs) {
  return fit_node_positions(line_weights, points, num_dims, true, combine_pairs);
}

}  // namespace orvik

namespace orvik {
namespace {

NodePositions fit_node_positions(const Matrix& networks, const Matrix& points, std::int32_t num_dims, bool directed,
                                 bool combine_pairs) {
  const Matrix network_rows = networks.t(), point_rows = points.t();
  const arma::uword codes = node_code_count(network_rows, point_rows, num_dims, directed);
  Matrix weight_rows(codes, networks.n_rows);
  code_weights_rows(network_rows, weight_rows, directed);
  NodePositions out;
  out.nodes = fit_nodes_rows(weight_rows, point_rows, num_dims, combine_pairs);
  Matrix centroid_rows(out.nodes.n_cols, networks.n_rows);
  node_centroids_rows(out.nodes, weight_rows, centroid_rows);
  out.centroids = centroid_rows.t();
  out.weights = weight_rows.t();
  out.points = points;
  return out;
}

}  // namespace
}  // namespace orvik
