/*
 * Fits a cross-validated Lasso and returns the part of the points explained by chosen columns.
 * lasso_cv_adjust standardises M, centres V and builds a log-spaced penalty grid from the largest
 * penalised correlation. Within each fold it walks the grid from the largest penalty down,
 * warm-starting every fit from the previous one through lasso_fit_columns and lasso_cd. The
 * averaged test errors pick a grid position. A final path on all rows runs up to that position,
 * and its coefficients are rescaled to M's raw units.
 */
#include "orvik/lasso.hpp"

#include <algorithm>
#include <cmath>

namespace orvik {

namespace {

constexpr double kUnpenalised = 1e-12;   // penalty factors below this are not shrunk
constexpr double kFlatColumn = 1e-14;    // squared column norms / m below this are skipped
constexpr double kFlatSigma = 1e-12;     // standard deviations below this become 1
constexpr int kMaxSweeps = 1000;
constexpr double kTolerance = 1e-7;

// Example: rho 0.5 with threshold 0.2 gives 0.3. Any |rho| up to the threshold gives 0, which is
// what drops a coefficient.
double soft_threshold(double rho, double threshold) {
  if (rho > threshold) return rho - threshold;
  if (rho < -threshold) return rho + threshold;
  return 0.0;
}

// One Lasso fit per response column, each warm-started from its column of
// warm_start (q × d).
Matrix lasso_fit_columns(const Matrix& X, const Matrix& Y, const Vector& penalty_factors, const Matrix& warm_start,
                         double lambda) {
  Matrix coefficients(X.n_cols, Y.n_cols);
  for (arma::uword l = 0; l < Y.n_cols; ++l) {
    coefficients.col(l) =
        lasso_cd(X, Y.col(l), penalty_factors, warm_start.col(l), kMaxSweeps, lambda, kTolerance);
  }
  return coefficients;
}

}  // namespace

Vector lasso_cd(const Matrix& X, const Vector& y, const Vector& penalty_factors, const Vector& warm_start,
                int max_sweeps, double lambda, double tol) {
  const double m = static_cast<double>(X.n_rows);
  const arma::uword q = X.n_cols;

  Vector column_scale(q);
  for (arma::uword k = 0; k < q; ++k) column_scale(k) = arma::dot(X.col(k), X.col(k)) / m;

  // The residual is kept equal to y - X * beta throughout, so each coordinate update needs only
  // one column dot product.
  Vector beta = warm_start.n_elem > 0 ? warm_start : Vector(q, arma::fill::zeros);
  Vector residual = y - X * beta;

  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    double largest_change = 0.0;
    for (arma::uword k = 0; k < q; ++k) {
      const double c = column_scale(k);
      if (c < kFlatColumn) continue;
      // This adds column k's own contribution back into the residual, so updated is the best value
      // for beta(k) with all other coefficients held fixed.
      const double rho = arma::dot(X.col(k), residual) / m + c * beta(k);
      const double penalty = penalty_factors(k);
      const double updated =
          penalty < kUnpenalised ? rho / c : soft_threshold(rho, lambda * penalty) / c;
      const double change = updated - beta(k);
      largest_change = std::max(largest_change, std::abs(change));
      // The residual changes at once, so later columns in the same sweep already see the new
      // beta(k).
      residual -= X.col(k) * change;
      beta(k) = updated;
    }
    if (largest_change < tol) break;
  }
  return beta;
}

std::int32_t lasso_fold_count(std::int32_t n_rows, std::int32_t k_folds) {
  // Example: n 7 with k_folds 10 gives min(10, 3) = 3 folds. n 3 gives min 1, which is raised to
  // 2.
  return std::max<std::int32_t>(2, std::min<std::int32_t>(k_folds, n_rows / 2));
}

IndexVector lasso_fold_labels(std::int32_t n_rows, std::int32_t k_folds) {
  const arma::uword folds = static_cast<arma::uword>(lasso_fold_count(n_rows, k_folds));
  IndexVector labels(static_cast<arma::uword>(std::max<std::int32_t>(n_rows, 0)));
  // Folds are assigned round robin. With 2 folds, rows 0, 2, 4, … form fold 0.
  for (arma::uword i = 0; i < labels.n_elem; ++i) labels(i) = i % folds;
  return labels;
}

Vector lasso_penalty_grid(double lambda_max, std::int32_t n_lambda, double lasso_eps) {
  // Sign extension makes a negative count enormous, so its allocation fails.
  const auto count = static_cast<arma::uword>(static_cast<std::int64_t>(n_lambda));
  return arma::exp(arma::linspace<Vector>(std::log(lambda_max), std::log(lasso_eps * lambda_max), count));
}

arma::uword lasso_select_penalty(const Vector& cv_error) { return cv_error.index_min(); }

Matrix lasso_cv_adjust(const Matrix& M, const Matrix& V, const IndexVector& cols, const Vector& penalty_factors,
                       std::int32_t n_lambda, double lasso_eps, std::int32_t k_folds) {
  const auto n_rows = static_cast<std::int32_t>(M.n_rows);
  const double n = static_cast<double>(M.n_rows);
  const arma::uword q = M.n_cols;
  const arma::uword d = V.n_cols;

  const RowVector mu = arma::mean(M, 0);
  RowVector sigma = arma::stddev(M, 0, 0);
  // Near-constant columns keep sigma 1, so after centring they stay near zero instead of being
  // divided by almost nothing.
  sigma.elem(arma::find(sigma < kFlatSigma)).ones();

  Matrix standardised = M;
  standardised.each_row() -= mu;
  standardised.each_row() /= sigma;

  Matrix centred_points = V;
  centred_points.each_row() -= arma::mean(V, 0);

  // Largest penalty at which a penalised column would enter, judged against
  // the centred responses themselves.
  const Matrix correlation = arma::abs(standardised.t() * centred_points) / n;
  double lambda_max = 0.0;
  for (arma::uword k = 0; k < q; ++k) {
    if (penalty_factors(k) < kUnpenalised) continue;
    for (arma::uword l = 0; l < d; ++l) lambda_max = std::max(lambda_max, correlation(k, l));
  }
  // Below this, every penalised coefficient would stay at zero at every grid penalty.
  if (lambda_max < 1e-12) return Matrix(M.n_rows, d, arma::fill::zeros);

  const Vector penalties = lasso_penalty_grid(lambda_max, n_lambda, lasso_eps);
  const IndexVector fold_of_row = lasso_fold_labels(n_rows, k_folds);
  const std::int32_t folds = lasso_fold_count(n_rows, k_folds);

  Vector cv_error(penalties.n_elem, arma::fill::zeros);
  for (std::int32_t fold = 0; fold < folds; ++fold) {
    const IndexVector train = arma::find(fold_of_row != static_cast<arma::uword>(fold));
    const IndexVector test = arma::find(fold_of_row == static_cast<arma::uword>(fold));
    const Matrix z_train = standardised.rows(train), z_test = standardised.rows(test);
    const Matrix v_train = centred_points.rows(train), v_test = centred_points.rows(test);
    const double entries = static_cast<double>(d) * static_cast<double>(test.n_elem);

    // Each fold restarts from zero coefficients. Within the fold, every penalty is warm-started
    // from the fit at the penalty just above it.
    Matrix coefficients(q, d, arma::fill::zeros);
    for (arma::uword j = 0; j < penalties.n_elem; ++j) {
      coefficients = lasso_fit_columns(z_train, v_train, penalty_factors, coefficients, penalties(j));
      const Matrix test_residual = v_test - z_test * coefficients;
      // Dividing by d times the test row count gives the mean squared error per entry of this
      // fold.
      cv_error(j) += arma::accu(arma::square(test_residual)) / entries;
    }
  }
  cv_error /= static_cast<double>(folds);

  const arma::uword selected = lasso_select_penalty(cv_error);

  Matrix coefficients(q, d, arma::fill::zeros);
  // Refitting every penalty up to the selected one reproduces the warm-start chain used in
  // cross-validation.
  for (arma::uword j = 0; j <= selected; ++j) {
    coefficients = lasso_fit_columns(standardised, centred_points, penalty_factors, coefficients, penalties(j));
  }
  // Dividing row k by sigma(k) turns the coefficients of standardised columns into coefficients on
  // M's raw columns.
  coefficients.each_col() /= sigma.t();
  return M.cols(cols) * coefficients.rows(cols);
}

}  // namespace orvik
