#include "orvik/modeling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "orvik/stats.hpp"

namespace orvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Largest unit count whose pair count n(n-1)/2 fits a signed 32-bit integer.
constexpr arma::uword kMaxCorrelationUnits = 46341;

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

// Divides each row by its L1 norm, floored at kMinRowWeight.
void normalize_rows_l1(Matrix& weights) {
  Vector row_abs_sum(weights.n_rows, arma::fill::zeros);
  double* abs_sum = row_abs_sum.memptr();
  for (arma::uword c = 0; c < weights.n_cols; ++c) {
    const double* column = weights.colptr(c);
    for (arma::uword u = 0; u < weights.n_rows; ++u) abs_sum[u] += std::fabs(column[u]);
  }
  for (arma::uword u = 0; u < weights.n_rows; ++u) abs_sum[u] = std::max(abs_sum[u], kMinRowWeight);
  for (arma::uword c = 0; c < weights.n_cols; ++c) {
    double* column = weights.colptr(c);
    for (arma::uword u = 0; u < weights.n_rows; ++u) column[u] /= abs_sum[u];
  }
}

// Least-squares nodes for design * nodes ~ targets(:, 0 .. num_dims-1),
// through the normal equations formed once; one solve per dimension.
Matrix solve_nodes(const Matrix& design, const Matrix& targets, std::int32_t num_dims) {
  const Matrix gram = design.t() * design;
  // Sized for the dimensions targets actually has: a num_dims beyond them is
  // refused by col() once reached, and must not cost a huge allocation first.
  const arma::uword fitted = std::min(static_cast<arma::uword>(num_dims), targets.n_cols);
  Matrix nodes(design.n_cols, fitted, arma::fill::zeros);
  for (arma::uword k = 0; k < fitted; ++k) {
    const Vector moment = design.t() * targets.col(k);
    nodes.col(k) = arma::solve(gram, moment, arma::solve_opts::fast);
  }
  if (fitted < static_cast<arma::uword>(num_dims)) (void)targets.col(fitted);
  return nodes;
}

}  // namespace

Matrix center_points(const Matrix& values) {
  Matrix centred = values;
  centred.each_row() -= arma::mean(values, 0);
  return centred;
}

Matrix ena_correlation(const Matrix& points, const Matrix& centroids, double conf_level) {
  const arma::uword n_units = points.n_rows;
  const arma::uword n_dims = points.n_cols;
  if (n_units > kMaxCorrelationUnits) {
    throw std::invalid_argument("ena_correlation: points has " + std::to_string(n_units) +
                                " rows; at most 46341 units are supported (the unit-pair count must fit "
                                "in a 32-bit integer)");
  }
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

NodePositions node_positions(const Matrix& adj_mats, const Matrix& points, std::int32_t num_dims) {
  if (!adj_mats.is_finite() || !points.is_finite()) {
    throw std::invalid_argument("node_positions: input matrices must not contain NaN or Inf");
  }
  const auto n_pairs = static_cast<std::int64_t>(adj_mats.n_cols);
  const double root = std::ceil(std::sqrt(2.0 * static_cast<double>(n_pairs)));
  const auto n_codes = static_cast<std::int64_t>(root * root) - 2 * n_pairs;
  if (n_codes < 0 || n_codes * (n_codes - 1) / 2 != n_pairs) {
    throw std::invalid_argument("node_positions: adj_mats.n_cols (" + std::to_string(n_pairs) +
                                ") must be a triangular number n_codes*(n_codes-1)/2");
  }
  if (num_dims < 0) throw std::invalid_argument("node_positions: num_dims must be non-negative");

  const arma::uword n_units = adj_mats.n_rows;
  Matrix half_edge_weights(n_units, static_cast<arma::uword>(n_codes), arma::fill::zeros);
  arma::uword pair_index = 0;
  for (arma::uword b = 1; b < static_cast<arma::uword>(n_codes); ++b) {
    for (arma::uword a = 0; a < b; ++a, ++pair_index) {
      const double* connection = adj_mats.colptr(pair_index);
      double* weight_b = half_edge_weights.colptr(b);
      double* weight_a = half_edge_weights.colptr(a);
      for (arma::uword u = 0; u < n_units; ++u) {
        weight_b[u] += 0.5 * connection[u];
        weight_a[u] += 0.5 * connection[u];
      }
    }
  }
  normalize_rows_l1(half_edge_weights);

  NodePositions out;
  out.nodes = solve_nodes(half_edge_weights, points, num_dims);
  out.centroids = half_edge_weights * out.nodes;
  out.weights = std::move(half_edge_weights);
  out.points = points;
  return out;
}

NodePositions directed_node_positions(const Matrix& line_weights, const Matrix& points, std::int32_t num_dims,
                                      bool combine_pairs) {
  if (!line_weights.is_finite() || !points.is_finite()) {
    throw std::invalid_argument("directed_node_positions: input matrices must not contain NaN or Inf");
  }
  const auto n_cells = static_cast<std::int64_t>(line_weights.n_cols);
  const auto n_codes = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(n_cells))));
  if (n_codes * n_codes != n_cells) {
    throw std::invalid_argument("directed_node_positions: line_weights.n_cols (" + std::to_string(n_cells) +
                                ") must be a perfect square n_codes*n_codes");
  }
  if (num_dims < 0) throw std::invalid_argument("directed_node_positions: num_dims must be non-negative");

  const arma::uword n_rows = line_weights.n_rows;
  const auto codes = static_cast<arma::uword>(n_codes);
  Matrix code_weights(n_rows, codes, arma::fill::zeros);
  for (arma::uword c = 0; c < codes; ++c) {
    for (arma::uword r = 0; r < codes; ++r) {
      const double* connection = line_weights.colptr(r + c * codes);
      double* weight_c = code_weights.colptr(c);
      for (arma::uword row = 0; row < n_rows; ++row) weight_c[row] += connection[row];
      // A self-connection touches its code once.
      if (r == c) continue;
      double* weight_r = code_weights.colptr(r);
      for (arma::uword row = 0; row < n_rows; ++row) weight_r[row] += connection[row];
    }
  }
  normalize_rows_l1(code_weights);

  NodePositions out;
  if (!combine_pairs) {
    out.nodes = solve_nodes(code_weights, points, num_dims);
  } else {
    // Ground and response rows of a unit are fitted as one: their (already
    // normalized) weights and their points are summed.
    const arma::uword n_units = n_rows / 2;
    const auto fitted = static_cast<arma::uword>(num_dims);
    Matrix unit_weights(n_units, codes, arma::fill::zeros);
    // The point sums must have exactly num_dims columns. More than points has
    // is refused at the first copy, so it is not allocated beforehand.
    Matrix unit_points(n_units, std::min(fitted, points.n_cols), arma::fill::zeros);
    for (arma::uword j = 0; j < n_rows; j += 2) {
      unit_weights.row(j / 2) = code_weights.row(j) + code_weights.row(j + 1);
      const RowVector point_sum = points.row(j) + points.row(j + 1);
      if (fitted > point_sum.n_cols) {
        throw std::logic_error("copy into submatrix: incompatible matrix dimensions: 1x" + std::to_string(fitted) +
                               " and 1x" + std::to_string(point_sum.n_cols));
      }
      unit_points.row(j / 2) = point_sum;
    }
    out.nodes = solve_nodes(unit_weights, unit_points, num_dims);
  }
  out.centroids = code_weights * out.nodes;
  out.weights = std::move(code_weights);
  out.points = points;
  return out;
}

}  // namespace orvik
