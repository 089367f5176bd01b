#include "orvik/rotation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "orvik/lasso.hpp"
#include "orvik/modeling.hpp"

namespace orvik {

namespace {

// Appends prefix + (i + 1) for i = first … last - 1.
void append_axis_names(LabelList& names, const char* prefix, arma::uword first, arma::uword last) {
  for (arma::uword i = first; i < last; ++i) names.push_back(prefix + std::to_string(i + 1));
}

// Column-by-column Gram–Schmidt state for complete_rotation: the leading
// `size` columns of `vectors` are orthonormal.
struct OrthonormalBasis {
  Matrix vectors;
  arma::uword size = 0;

  // Removes the span of the basis from v, twice (one re-orthogonalisation
  // pass keeps the result orthogonal to rounding).
  Vector orthogonalise(Vector v) const {
    for (int pass = 0; pass < 2; ++pass) {
      if (size == 0) break;
      const auto spanned = vectors.cols(0, size - 1);
      v -= spanned * (spanned.t() * v);
    }
    return v;
  }

  void add(const Vector& candidate) {
    const Vector v = orthogonalise(candidate);
    if (v.is_empty()) return;
    const double length = arma::norm(v);
    if (length > 1e-10 && size < vectors.n_cols) {
      vectors.col(size) = v / length;
      ++size;
    }
  }
};

}  // namespace

namespace {

// The R factor (p x p, zeros below the diagonal) of the QR factorisation of
// work (n x p, n >= p), which it overwrites. false when LAPACK fails.
bool upper_factor(Matrix& work, Matrix& upper) {
  arma::blas_int n = static_cast<arma::blas_int>(work.n_rows), p = static_cast<arma::blas_int>(work.n_cols);
  arma::blas_int info = 0, lwork = -1;
  Vector tau(work.n_cols);
  double optimal = 0.0;
  arma::lapack::geqrf(&n, &p, work.memptr(), &n, tau.memptr(), &optimal, &lwork, &info);
  if (info != 0) return false;
  lwork = std::max<arma::blas_int>(static_cast<arma::blas_int>(optimal), p);
  Vector workspace(static_cast<arma::uword>(lwork));
  arma::lapack::geqrf(&n, &p, work.memptr(), &n, tau.memptr(), workspace.memptr(), &lwork, &info);
  if (info != 0) return false;
  upper = arma::trimatu(work.head_rows(work.n_cols));
  return true;
}

// dgesdd takes a tall matrix (n at least 11p/6) through its QR factor and the
// SVD of R; V comes from R alone. Doing that step here leaves out the n x p
// orthogonal factor, which only the left vectors need. The same driver scales
// input whose largest magnitude is extreme, and so would see R differently:
// such input takes the whole decomposition.
bool takes_upper_factor(const Matrix& points) {
  if (points.n_cols == 0 || points.n_rows < points.n_cols * 11 / 6 || points.n_rows < points.n_cols) return false;
  const double largest = arma::abs(points).max();
  return largest > 1e-130 && largest < 1e130;
}

}  // namespace

RightSingularVectors right_singular_vectors(Matrix points) {
  if (points.is_empty()) return {Vector(), arma::eye<Matrix>(points.n_cols, points.n_cols)};
  Matrix left;
  Vector singular_values;
  Matrix right;
  if (takes_upper_factor(points)) {
    Matrix upper;
    if (!upper_factor(points, upper)) return {};
    points.reset();  // the factored copy is no longer needed
    if (!arma::svd(left, singular_values, right, upper, "dc")) return {};
    return {std::move(singular_values), std::move(right)};
  }
  // dgesdd reaches V by the same arithmetic whether it forms all n left
  // vectors (JOBZ='A') or only p of them (JOBZ='S'); the n × n factor would
  // cost O(n²) memory and dominate the time for tall point clouds.
  const bool ok = points.n_rows >= points.n_cols
                      ? arma::svd_econ(left, singular_values, right, points, 'b', "dc")
                      : arma::svd(left, singular_values, right, points, "dc");
  if (!ok) return {};
  return {std::move(singular_values), std::move(right)};
}

RotationResult ena_svd(Matrix points) {
  if (!points.is_finite()) throw std::invalid_argument("ena_svd: input matrix must not contain NaN or Inf");

  const arma::uword n = points.n_rows, p = points.n_cols;
  RightSingularVectors svd = right_singular_vectors(std::move(points));

  // base R's max(1, n - 1)
  const double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
  RotationResult result;
  result.eigenvalues = Vector(p, arma::fill::zeros);
  const arma::uword n_values = std::min<arma::uword>(p, svd.singular_values.n_elem);
  for (arma::uword i = 0; i < n_values; ++i) {
    const double s = svd.singular_values(i);
    result.eigenvalues(i) = s * s / divisor;
  }
  append_axis_names(result.column_names, "SVD", 0, p);
  result.rotation = std::move(svd.right_vectors);
  return result;
}

Matrix deflate(const Matrix& data, const Vector& axis) { return data - (data * axis) * axis.t(); }

RotationResult orthogonal_svd(const Matrix& data, const Matrix& weights, const LabelList& named_labels) {
  const arma::uword p = weights.n_rows, k = weights.n_cols;
  if (data.n_cols != p) throw std::runtime_error("orthogonal_svd: data.n_cols must equal weights.n_rows");
  if (named_labels.size() != k)
    throw std::runtime_error("orthogonal_svd: named_labels.size() must equal weights.n_cols");
  if (k == 0) return ena_svd(data);

  Matrix Q, R;
  arma::qr(Q, R, weights);  // a failure empties Q, which the column copy below reports

  RotationResult result;
  result.rotation = Matrix(p, p, arma::fill::zeros);
  result.eigenvalues = Vector(p, arma::fill::zeros);
  result.rotation.cols(0, k - 1) = Q.cols(0, k - 1);

  if (k < p) {
    const Matrix complement = Q.cols(k, p - 1);
    const RotationResult tail = ena_svd(data * complement);
    result.rotation.cols(k, p - 1) = complement * tail.rotation;
    result.eigenvalues.subvec(k, p - 1) = tail.eigenvalues;
  }

  result.column_names = named_labels;
  append_axis_names(result.column_names, "SVD", k, p);
  return result;
}

RotationResult complete_rotation(const Matrix& data, const Matrix& named_axes, const LabelList& named_labels) {
  const arma::uword p = named_axes.n_rows, k = named_axes.n_cols;
  if (data.n_cols != p)
    throw std::runtime_error("complete_rotation: data.n_cols must equal named_axes.n_rows");
  if (named_labels.size() != k)
    throw std::runtime_error("complete_rotation: named_labels.size() must equal named_axes.n_cols");
  if (k == 0) return ena_svd(data);

  // Every projection comes off the undeflated data.
  const RotationResult residual_svd = ena_svd(data - (data * named_axes) * named_axes.t());

  RotationResult result;
  result.rotation = Matrix(p, p, arma::fill::zeros);
  result.eigenvalues = Vector(p, arma::fill::zeros);
  result.rotation.cols(0, k - 1) = named_axes;

  if (k < p) {
    OrthonormalBasis basis{Matrix(p, p, arma::fill::zeros)};
    for (arma::uword j = 0; j < k; ++j) basis.add(named_axes.col(j));

    const Vector& variances = residual_svd.eigenvalues;
    const double null_threshold = (variances.is_empty() ? 0.0 : variances.max()) * 1e-14;
    const arma::uword wanted = p - k;
    arma::uword added = 0;

    // Axes from the numerical null space are arbitrary within it, so they
    // are made orthogonal to the named axes and to everything placed so far.
    auto place = [&](Vector axis, bool from_null_space, double variance) {
      if (added >= wanted) return;
      if (from_null_space) {
        axis = basis.orthogonalise(std::move(axis));
        if (axis.is_empty()) return;
        const double length = arma::norm(axis);
        if (length < 1e-8) return;
        axis /= length;
      }
      result.rotation.col(k + added) = axis;
      result.eigenvalues(k + added) = variance;
      ++added;
      basis.add(axis);
    };

    for (arma::uword j = 0; j < residual_svd.rotation.n_cols && added < wanted; ++j) {
      const double variance = variances(j);
      place(residual_svd.rotation.col(j), null_threshold >= variance, variance);
    }
    // Unit vectors complete the basis when the SVD columns run out (a failed
    // decomposition leaves none).
    for (arma::uword j = 0; j < p && added < wanted; ++j) {
      Vector unit(p, arma::fill::zeros);
      unit(j) = 1.0;
      place(std::move(unit), true, 0.0);
    }
  }

  result.column_names = named_labels;
  append_axis_names(result.column_names, "SVD", k, p);
  return result;
}

RotationResult means_rotation(const Matrix& points, const std::vector<GroupPair>& pairs) {
  if (pairs.empty()) throw std::runtime_error("Unable to rotate without 2 groups.");

  const arma::uword p = points.n_cols, k = pairs.size();
  Matrix deflated = center_points(points);
  Matrix mean_difference_axes(p, k, arma::fill::zeros);
  LabelList labels;

  for (arma::uword i = 0; i < k; ++i) {
    const RowVector mean_a = arma::mean(deflated.rows(pairs[i].a), 0);
    const RowVector mean_b = arma::mean(deflated.rows(pairs[i].b), 0);
    const Vector difference = (mean_a - mean_b).t();
    // No guard: coinciding means give 0 / 0, as in the reference.
    const Vector unit = difference / std::sqrt(arma::dot(difference, difference));
    deflated = deflate(deflated, unit);
    mean_difference_axes.col(i) = unit;
    labels.push_back("MR" + std::to_string(i + 1));
  }
  return orthogonal_svd(deflated, mean_difference_axes, labels);
}

IndexVector group_labels(const Vector& target) {
  // 2^64: the first double past the index range.
  constexpr double kIndexLimit = 18446744073709551616.0;
  IndexVector labels(target.n_elem);
  for (arma::uword i = 0; i < target.n_elem; ++i) {
    const double value = target(i);
    if (!std::isfinite(value) || value < 0.0) {
      labels(i) = 0;
    } else if (value >= kIndexLimit) {
      labels(i) = std::numeric_limits<arma::uword>::max();
    } else {
      labels(i) = static_cast<arma::uword>(value);
    }
  }
  return labels;
}

Matrix group_scatter(const Matrix& S, const IndexVector& labels, arma::uword n_groups) {
  const arma::uword p = S.n_cols;
  Matrix scatter(p, p, arma::fill::zeros);
  if (S.n_rows == 0 || labels.is_empty()) return scatter;

  const RowVector overall_mean = arma::mean(S, 0);
  // A stable sort keeps each group's rows in increasing order, and walking
  // the groups present (ascending) adds the same terms in the same order as
  // a loop over every label below n_groups.
  const IndexVector by_label = arma::stable_sort_index(labels);
  arma::uword start = 0;
  while (start < by_label.n_elem) {
    const arma::uword group = labels(by_label(start));
    if (group >= n_groups) break;
    arma::uword end = start;
    while (end < by_label.n_elem && labels(by_label(end)) == group) ++end;
    const IndexVector rows = by_label.subvec(start, end - 1);
    const Vector offset = (arma::mean(S.rows(rows), 0) - overall_mean).t();
    scatter += static_cast<double>(rows.n_elem) * offset * offset.t();
    start = end;
  }
  return scatter;
}

Vector gmr_direction(const Matrix& S, const Vector& target, bool categorical, arma::uword n_groups) {
  Vector direction;
  if (categorical) {
    if (n_groups < 2) throw std::runtime_error("gmr_direction: x_n_groups must be >= 2 for categorical target");
    const Matrix scatter = group_scatter(S, group_labels(target), n_groups);
    Vector eigenvalues;
    Matrix eigenvectors;
    arma::eig_sym(eigenvalues, eigenvectors, scatter, "dc");
    // Eigenvalues ascend: the last column is the leading direction. An empty
    // result (failed decomposition) fails the column read.
    direction = eigenvectors.col(eigenvectors.n_cols - 1);
  } else {
    const Vector centred_target = target - arma::mean(target);
    const double sum_of_squares = arma::dot(centred_target, centred_target);
    if (sum_of_squares < 1e-12) throw std::runtime_error("gmr_direction: target has zero variance after centering");
    direction = (centred_target.t() * S / sum_of_squares).t();
  }
  const double length = direction.is_empty() ? 0.0 : arma::norm(direction);
  if (direction.is_empty() || length < 1e-12)
    throw std::runtime_error("gmr_direction: resulting direction has zero norm");
  return direction / length;
}

Vector gmr_axis(const Matrix& V, const GmrAxisParams& axis, const LassoSettings& lasso) {
  const arma::uword n = V.n_rows;
  const bool all_rows = axis.subset.is_empty();
  const IndexVector rows = all_rows ? (n > 0 ? arma::regspace<IndexVector>(0, n - 1) : IndexVector()) : axis.subset;

  Matrix subset_points;
  if (!all_rows) subset_points = V.rows(rows);
  const Matrix& points = all_rows ? V : subset_points;
  const Vector target = axis.target.elem(rows);

  Matrix adjusted;
  if (axis.cols.n_elem < axis.model.n_cols) {
    // Covariates present: the target columns go unpenalised. The model's
    // rows are taken before its target columns are looked up.
    const Matrix model_rows = axis.model.rows(rows);
    Vector penalty_factors(axis.model.n_cols, arma::fill::ones);
    for (const arma::uword c : axis.cols) penalty_factors(c) = 0.0;
    adjusted = lasso_cv_adjust(model_rows, points, axis.cols, penalty_factors, lasso.n_lambda,
                               lasso.lasso_eps, lasso.k_folds);
  } else {
    // The model's values are not needed here, but a model that has columns
    // must still have every row used (one without columns has nothing to
    // miss), as when its rows are taken for the covariate fit.
    if (axis.model.n_cols > 0 && !rows.is_empty() && rows.max() >= axis.model.n_rows)
      throw std::out_of_range("Mat::elem(): index out of bounds");
    // No covariates: the projection of the points on the centred target.
    const Vector centred_target = target - arma::mean(target);
    const double sum_of_squares = arma::dot(centred_target, centred_target);
    if (sum_of_squares > 1e-12) {
      const RowVector slope = centred_target.t() * points / sum_of_squares;
      adjusted = centred_target * slope;
    } else {
      adjusted = Matrix(arma::size(points), arma::fill::zeros);
    }
  }
  return gmr_direction(adjusted, target, axis.categorical, axis.n_groups);
}

RotationResult generalized_means_rotation(const Matrix& V, const GmrParams& params) {
  const LassoSettings lasso{params.n_lambda, params.k_folds, params.lasso_eps};
  const GmrAxisParams x_axis_params{params.x_model,       params.x_target,   params.x1_cols,
                                    params.x_categorical, params.x_n_groups, params.x_subset};
  const Vector x = gmr_axis(V, x_axis_params, lasso);

  // Unit mean difference of groups 0 and 1 of the whole x target, on V itself.
  Vector group_axis;
  if (params.x_categorical && params.x_n_groups > 1) {
    const IndexVector labels = group_labels(params.x_target);
    const IndexVector group0 = arma::find(labels == 0), group1 = arma::find(labels == 1);
    if (!group0.is_empty() && !group1.is_empty()) {
      const Vector difference = (arma::mean(V.rows(group0), 0) - arma::mean(V.rows(group1), 0)).t();
      const double length = difference.is_empty() ? 0.0 : arma::norm(difference);
      if (!difference.is_empty() && length > 1e-10) group_axis = difference / length;
    }
  }

  Vector y;
  std::string y_label;
  {
    const Matrix without_x = deflate(V, x);
    if (params.has_y) {
      const IndexVector all_rows;
      const GmrAxisParams y_axis_params{params.y_model,       params.y_target,   params.y1_cols,
                                        params.y_categorical, params.y_n_groups, all_rows};
      y = gmr_axis(without_x, y_axis_params, lasso);
      y_label = "GMR2";
    } else {
      y = ena_svd(without_x).rotation.col(0);
      y_label = "SVD2";
    }
  }

  // One projection after the other: y ends exactly orthogonal to the group
  // axis and orthogonal to x up to their overlap.
  y -= arma::dot(y, x) * x;
  if (!group_axis.is_empty()) y -= arma::dot(y, group_axis) * group_axis;
  const double length = y.is_empty() ? 0.0 : arma::norm(y);
  if (y.is_empty() || length < 1e-12)
    throw std::runtime_error("generalized_means_rotation: y_vector has zero norm after orthogonalization");
  y /= length;

  const Matrix residual = V - (V * x) * x.t() - (V * y) * y.t();
  return complete_rotation(residual, arma::join_rows(x, y), {"GMR1", y_label});
}

}  // namespace orvik
