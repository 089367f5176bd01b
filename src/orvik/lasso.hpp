// Lasso path with k-fold cross-validation: the covariate adjustment of the
// generalized means rotation. Deterministic: folds by row position, fixed
// sweep order, no random numbers.
#pragma once

#include "orvik/types.hpp"

namespace orvik {

// Coordinate-descent Lasso for one response column y (length m) on X (m × q),
// no intercept (the caller centres):
//   minimise (1 / 2m) ||y - X beta||^2 + lambda * sum_k penalty_factors[k] |beta_k|.
// Columns with a penalty factor below 1e-12 are fitted without shrinkage;
// columns whose squared norm over m is below 1e-14 are never moved.
// warm_start (length q, or empty for zeros) seeds the coefficients. Runs at
// most max_sweeps cyclic sweeps (none when max_sweeps <= 0), stopping after a
// sweep whose largest coefficient change is below tol. Returns beta (length
// q). Size mismatches fail with Armadillo's size or bounds errors.
Vector lasso_cd(const Matrix& X, const Vector& y, const Vector& penalty_factors, const Vector& warm_start,
                int max_sweeps, double lambda, double tol);

// Number of cross-validation folds for n rows: max(2, min(k_folds, n / 2)).
std::int32_t lasso_fold_count(std::int32_t n_rows, std::int32_t k_folds);

// Fold of every row: row i belongs to fold i mod lasso_fold_count(n, k_folds).
IndexVector lasso_fold_labels(std::int32_t n_rows, std::int32_t k_folds);

// Decreasing penalty grid: exp of n_lambda points evenly spaced from
// log(lambda_max) to log(lasso_eps * lambda_max), both ends included (a single
// point is the smaller end). A negative n_lambda is read as a huge count and
// fails with Armadillo's allocation error.
Vector lasso_penalty_grid(double lambda_max, std::int32_t n_lambda, double lasso_eps);

// Position of the smallest cross-validation error: the first on ties (the
// larger penalty), NaN never wins, 0 when all are NaN. An empty vector fails
// with Armadillo's "index_min(): object has no elements".
arma::uword lasso_select_penalty(const Vector& cv_error);

// Target-explained part of the points V (n × d) under a cross-validated Lasso
// of every column of V on the model matrix M (n × q): M is standardised
// (constant columns keep sigma 1), V centred, the penalty chosen on the grid
// above by the mean squared test error over lasso_fold_count folds, then the
// path refitted on all rows. Returns M(:, cols) · B(cols, :) on the raw scale
// of M (n × d); all zeros when no penalised column correlates with V.
// penalty_factors (length q) is 0 for the target columns, 1 elsewhere.
Matrix lasso_cv_adjust(const Matrix& M, const Matrix& V, const IndexVector& cols, const Vector& penalty_factors,
                       std::int32_t n_lambda, double lasso_eps, std::int32_t k_folds);

}  // namespace orvik
