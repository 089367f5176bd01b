/*
 * Binds the trajectory routines: 2-D polynomial curve fitting, curve and derivative evaluation,
 * distances between fitted curves, turn-lag matching between point sequences, and a
 * distance-distance correlation. Each lambda converts its NumPy arguments and calls one orvik
 * routine. It returns a scalar, an array from to_numpy, or a plain dict built from the routine's
 * result struct, with array fields passed through to_object and scalar fields cast by nanobind. No
 * record classes are registered here, so callers read multi-part results by dict key.
 */
#include <optional>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings/convert.hpp"
#include "bindings/submodules.hpp"
#include "orvik/trajectory.hpp"

namespace orvik::py {

void register_trajectory(nb::module_& m) {
  m.def(
      "fit_poly",
      [](const MArg& points, const std::optional<VArg>& t, std::int32_t max_degree, std::int32_t fixed_degree,
         const std::string& criterion, const std::string& basis) {
        // t=None passes an empty Vector in place of a parameterization; max_degree, fixed_degree,
        // criterion and basis reach the library unchecked, with defaults 3, 0, "loocv" and
        // "orthogonal".
        const PolyFit fit = orvik::fit_poly_loocv2d(to_matrix(points), t ? to_vector(*t) : Vector(), max_degree,
                                                    fixed_degree, criterion, basis);
        // degree, basis, cv_error and aic are scalars or strings cast by nanobind; every other
        // entry is an array from to_object.
        nb::dict out;
        out["degree"] = fit.degree;
        out["coeffs_x"] = to_object(fit.coeffs_x);
        out["coeffs_y"] = to_object(fit.coeffs_y);
        out["basis"] = fit.basis;
        out["basis_alpha"] = to_object(fit.basis_alpha);
        out["basis_norm2"] = to_object(fit.basis_norm2);
        out["cv_error"] = fit.cv_error;
        out["aic"] = fit.aic;
        out["t"] = to_object(fit.t);
        out["fitted_points"] = to_object(fit.fitted_points);
        return out;
      },
      nb::arg("points"), nb::arg("t") = nb::none(), nb::arg("max_degree") = 3, nb::arg("fixed_degree") = 0,
      nb::arg("criterion") = "loocv", nb::arg("basis") = "orthogonal",
      "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");

  m.def(
      "eval_curve",
      [](const VArg& coeffs_x, const VArg& coeffs_y, const VArg& t_eval) {
        // The result is a bare array from to_numpy rather than a dict.
        return to_numpy(orvik::eval_curve(to_vector(coeffs_x), to_vector(coeffs_y), to_vector(t_eval)));
      },
      nb::arg("coeffs_x"), nb::arg("coeffs_y"), nb::arg("t_eval"));

  m.def(
      "eval_derivatives",
      [](const VArg& coeffs_x, const VArg& coeffs_y, const VArg& t_eval) {
        const CurveDerivatives d =
            orvik::eval_derivatives(to_vector(coeffs_x), to_vector(coeffs_y), to_vector(t_eval));
        // Each field of CurveDerivatives becomes one dict entry under its own name, so the keys
        // are t, vx, vy, speed, ax, ay, heading_rate and curvature.
        nb::dict out;
        out["t"] = to_object(d.t);
        out["vx"] = to_object(d.vx);
        out["vy"] = to_object(d.vy);
        out["speed"] = to_object(d.speed);
        out["ax"] = to_object(d.ax);
        out["ay"] = to_object(d.ay);
        out["heading_rate"] = to_object(d.heading_rate);
        out["curvature"] = to_object(d.curvature);
        return out;
      },
      nb::arg("coeffs_x"), nb::arg("coeffs_y"), nb::arg("t_eval"));

  m.def(
      "integrated_distance",
      [](const VArg& coeffs_ax, const VArg& coeffs_ay, const VArg& coeffs_bx, const VArg& coeffs_by,
         double t_start, double t_end) {
        // Returns a plain float; t_start and t_end default to 0.0 and 1.0.
        return orvik::integrated_distance(to_vector(coeffs_ax), to_vector(coeffs_ay), to_vector(coeffs_bx),
                                          to_vector(coeffs_by), t_start, t_end);
      },
      nb::arg("coeffs_ax"), nb::arg("coeffs_ay"), nb::arg("coeffs_bx"), nb::arg("coeffs_by"),
      nb::arg("t_start") = 0.0, nb::arg("t_end") = 1.0);

  m.def(
      "lagged_distance",
      [](const VArg& coeffs_fol_x, const VArg& coeffs_fol_y, const VArg& coeffs_ldr_x, const VArg& coeffs_ldr_y,
         double lag) {
        // The names fol and ldr are kept as they stand; lag defaults to 0.0 and the result is a
        // plain float.
        return orvik::lagged_distance(to_vector(coeffs_fol_x), to_vector(coeffs_fol_y), to_vector(coeffs_ldr_x),
                                      to_vector(coeffs_ldr_y), lag);
      },
      nb::arg("coeffs_fol_x"), nb::arg("coeffs_fol_y"), nb::arg("coeffs_ldr_x"), nb::arg("coeffs_ldr_y"),
      nb::arg("lag") = 0.0);

  m.def(
      "signed_turn_lag",
      [](const MArg& pts_a, const MArg& pts_b, const VArg& times_a, const VArg& times_b, std::int32_t delta) {
        const TurnLagMatch match = orvik::turn_lag_mean_distance(to_matrix(pts_a), to_matrix(pts_b),
                                                                 to_vector(times_a), to_vector(times_b), delta);
        // The dict holds the match's mean distance and valid count as two scalars.
        nb::dict out;
        out["mean_distance"] = match.mean_distance;
        out["valid_count"] = match.valid_count;
        return out;
      },
      nb::arg("pts_a"), nb::arg("pts_b"), nb::arg("times_a"), nb::arg("times_b"), nb::arg("delta"));

  m.def(
      "sweep_signed_turn_lags",
      [](const MArg& pts_a, const MArg& pts_b, const VArg& times_a, const VArg& times_b, std::int32_t max_lag) {
        const TurnLagSweep sweep = orvik::sweep_signed_turn_lags(to_matrix(pts_a), to_matrix(pts_b),
                                                                 to_vector(times_a), to_vector(times_b), max_lag);
        // best_lag and min_mean_distance are scalars and the other three entries are arrays;
        // max_lag defaults to 15.
        nb::dict out;
        out["best_lag"] = sweep.best_lag;
        out["min_mean_distance"] = sweep.min_mean_distance;
        out["lags"] = to_object(sweep.lags);
        out["mean_distances"] = to_object(sweep.mean_distances);
        out["valid_counts"] = to_object(sweep.valid_counts);
        return out;
      },
      nb::arg("pts_a"), nb::arg("pts_b"), nb::arg("times_a"), nb::arg("times_b"), nb::arg("max_lag") = 15);

  m.def(
      "dist_dist_correlation",
      [](const MArg& X, const MArg& Y) { return orvik::dist_dist_correlation(to_matrix(X), to_matrix(Y)); },
      nb::arg("X"), nb::arg("Y"));
}

}  // namespace orvik::py
