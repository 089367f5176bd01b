// Rotations of the ENA point space: SVD rotation, deflation, orthogonal SVD,
// complete rotation, means rotation and the generalized means rotation.
//
// No sign rule is applied to any decomposition: axis signs are those of the
// LAPACK routine used (dgesdd for SVDs, dgeqrf/dorgqr for QR, dsyevd for the
// symmetric eigenproblem), and the means-rotation sign rules depend on them.
#pragma once

#include <vector>

#include "orvik/types.hpp"

namespace orvik {

// A p × p rotation (column j is axis j), the variance along each axis and the
// axis labels.
struct RotationResult {
  Matrix rotation;
  Vector eigenvalues;
  LabelList column_names;
};

// Singular values (min(n, p), decreasing) and right singular vectors V (p × p,
// not transposed) of an n × p matrix.
struct RightSingularVectors {
  Vector singular_values;
  Matrix right_vectors;
};

// The singular values and the full V of LAPACK's divide-and-conquer SVD
// (dgesdd) of points, without forming the left factor: a tall matrix goes
// through its QR factor R as dgesdd itself does and only R is decomposed; a
// nearly square one takes the economy decomposition (left vectors n × p), and
// the full decomposition is taken only when n < p, where it is small and V
// keeps its null-space columns. V is the V of the full decomposition to
// rounding, signs included. An empty matrix gives no singular values and
// V = identity (p × p); a failed decomposition gives both empty, without
// error. Takes points by value as its workspace (pass an rvalue to spare a
// copy). Memory O(n·p + p²).
RightSingularVectors right_singular_vectors(Matrix points);

// Rotation matching base R's prcomp without centring or scaling and with zero
// tolerance: rotation = V of the SVD of points (p × p), eigenvalues[i] =
// s[i]² / max(1, n - 1) (zero beyond the singular values), names "SVD1" …
// "SVDp". A failed decomposition leaves rotation empty (0 × 0). Throws
// std::invalid_argument when points holds NaN or ±Inf.
RotationResult ena_svd(Matrix points);

// data - (data · axis) · axisᵀ: each row minus its component along axis
// (length p = data.n_cols). The axis is used as given, not normalised. A
// length mismatch fails with Armadillo's matrix-multiplication size error.
Matrix deflate(const Matrix& data, const Vector& axis);

// Rotation whose first k columns are the Q factor (Householder signs) of the
// full QR of weights (p × k) and whose remaining columns are the SVD rotation
// of data (n × p) expressed in the complement Q(:, k..p-1); eigenvalues 0 for
// the named columns. k = 0 is ena_svd(data); k = p never reads data. Throws
// std::runtime_error when data.n_cols != p or named_labels.size() != k;
// k > p fails with Armadillo's "Mat::cols()" bounds error.
RotationResult orthogonal_svd(const Matrix& data, const Matrix& weights, const LabelList& named_labels);

// Rotation whose first k columns are named_axes (p × k) verbatim and whose
// remaining columns come from the SVD of data - data · N · Nᵀ; axes from that
// matrix's numerical null space (eigenvalue at most 1e-14 of the largest) are
// orthogonalised against everything placed before them, and unit vectors fill
// any columns the SVD cannot, so the result is orthonormal whenever the named
// axes are. Throws std::runtime_error on the same size/label mismatches as
// orthogonal_svd (naming complete_rotation and named_axes).
RotationResult complete_rotation(const Matrix& data, const Matrix& named_axes, const LabelList& named_labels);

// One requested pair of groups: 0-based row numbers of each group (rows may
// repeat and count as often as they are listed).
struct GroupPair {
  IndexVector a;
  IndexVector b;
};

// Means rotation: centre points (n × p); for each pair in order, the unit
// direction from group b's mean to group a's mean on the data deflated by the
// earlier directions, deflating after each; finish with orthogonal_svd on the
// fully deflated data. Names "MR1" … "MRk", then "SVD{k+1}" … "SVDp".
// Coinciding means give NaN axes (no guard). Throws std::runtime_error
// "Unable to rotate without 2 groups." when pairs is empty; out-of-range rows
// and empty groups fail with Armadillo's bounds/size errors.
RotationResult means_rotation(const Matrix& points, const std::vector<GroupPair>& pairs);

// Every argument of the generalized means rotation besides the points.
struct GmrParams {
  Matrix x_model;
  Vector x_target;
  IndexVector x1_cols;
  bool x_categorical = false;
  arma::uword x_n_groups = 0;
  IndexVector x_subset;
  bool has_y = false;
  Matrix y_model;
  Vector y_target;
  IndexVector y1_cols;
  bool y_categorical = false;
  arma::uword y_n_groups = 0;
  std::int32_t n_lambda = 50;
  std::int32_t k_folds = 5;
  double lasso_eps = 0.01;
};

// The part of GmrParams one axis uses (borrowed, not copied).
struct GmrAxisParams {
  const Matrix& model;
  const Vector& target;
  const IndexVector& cols;
  bool categorical;
  arma::uword n_groups;
  const IndexVector& subset;  // rows of the points; empty means all rows
};

// Lasso settings shared by both axes.
struct LassoSettings {
  std::int32_t n_lambda = 50;
  std::int32_t k_folds = 5;
  double lasso_eps = 0.01;
};

// Group labels of a target: NaN, ±Inf and negative values become 0, others
// are truncated toward zero; values beyond the index range saturate.
IndexVector group_labels(const Vector& target);

// Between-group scatter Σ_g n_g (m_g - m)(m_g - m)ᵀ of the rows of S (n × p)
// over the groups 0 … n_groups - 1 (m is the mean of all rows, including rows
// in no group). Only labels present are visited, in increasing order, so a
// huge n_groups costs nothing extra.
Matrix group_scatter(const Matrix& S, const IndexVector& labels, arma::uword n_groups);

// Unit direction explained by target (length n) in the adjusted points S
// (n × p): the leading eigenvector (LAPACK's sign) of the between-group
// scatter when categorical, else S's regression on the centred target, which
// points towards larger targets. Throws std::runtime_error for fewer than two
// groups, a target with zero variance, or a zero direction.
Vector gmr_direction(const Matrix& S, const Vector& target, bool categorical, arma::uword n_groups);

// One GMR axis from V (n × p): the rows of the subset, the points adjusted for
// covariates by lasso_cv_adjust (or projected on the centred target when the
// model has no covariate columns), then gmr_direction. Out-of-range rows or
// columns fail with Armadillo's bounds errors.
Vector gmr_axis(const Matrix& V, const GmrAxisParams& axis, const LassoSettings& lasso);

// Generalized means rotation: x = GMR axis of the x target, y = GMR axis of
// the y target on V without x (or the leading SVD axis of V without x), y
// orthogonalised against x and, for two categorical groups 0 and 1, against
// their mean difference; completed by complete_rotation. Names "GMR1",
// "GMR2" or "SVD2", then "SVD3" … "SVDp". Throws std::runtime_error when y
// vanishes after orthogonalisation, plus the errors of the routines above.
RotationResult generalized_means_rotation(const Matrix& V, const GmrParams& params);

}  // namespace orvik
