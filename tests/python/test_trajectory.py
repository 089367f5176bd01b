import numpy as np
import numpy.polynomial.polynomial as P
import pytest

from pyliborvik import trajectory as tr

FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2", "cv_error", "aic", "t",
            "fitted_points"]


def grid(n):
    return np.linspace(0.0, 1.0, n)


def loo_scores(t, points, degree):
    """LOOCV by explicit refits and AIC from the full fit, with NumPy least squares."""
    n = len(t)
    V = np.vander(t, degree + 1, increasing=True)
    loo = 0.0
    for i in range(n):
        keep = np.arange(n) != i
        for c in range(2):
            beta, *_ = np.linalg.lstsq(V[keep], points[keep, c], rcond=None)
            loo += (points[i, c] - V[i] @ beta) ** 2
    rss = 0.0
    for c in range(2):
        beta, *_ = np.linalg.lstsq(V, points[:, c], rcond=None)
        rss += np.sum((points[:, c] - V @ beta) ** 2)
    aic = n * np.log(max(rss / (2 * n), 1e-12)) + 4 * (degree + 1)
    return loo, aic


def noisy_curve(seed, n=12):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.random(n))
    x = 1 + 2 * t - 3 * t**2 + rng.normal(0, 0.2, n)
    y = np.sin(3 * t) + rng.normal(0, 0.2, n)
    return t, np.column_stack([x, y])


# ---------------------------------------------------------------- fit_poly


def test_fit_poly_record_layout():
    t, pts = noisy_curve(0)
    fit = tr.fit_poly(pts, t)
    assert list(fit) == FIT_KEYS
    assert type(fit["degree"]) is int and type(fit["basis"]) is str
    assert type(fit["cv_error"]) is float and type(fit["aic"]) is float
    d = fit["degree"]
    assert fit["coeffs_x"].shape == fit["coeffs_y"].shape == (d + 1,)
    assert fit["basis_alpha"].shape == (d,) and fit["basis_norm2"].shape == (d + 2,)
    assert fit["fitted_points"].shape == (len(t), 2)
    np.testing.assert_array_equal(fit["t"], t)


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("seed", [1, 2])
def test_fixed_degree_matches_least_squares_and_refit_loocv(basis, seed):
    t, pts = noisy_curve(seed)
    fit = tr.fit_poly(pts, t, fixed_degree=3, basis=basis)
    assert fit["degree"] == 3 and fit["basis"] == basis
    np.testing.assert_allclose(fit["coeffs_x"], P.polyfit(t, pts[:, 0], 3), rtol=1e-8, atol=1e-9)
    np.testing.assert_allclose(fit["coeffs_y"], P.polyfit(t, pts[:, 1], 3), rtol=1e-8, atol=1e-9)
    loo, aic = loo_scores(t, pts, 3)
    np.testing.assert_allclose(fit["cv_error"], loo, rtol=1e-9)
    np.testing.assert_allclose(fit["aic"], aic, rtol=1e-12)
    # The fitted points are the returned curve at the returned times.
    np.testing.assert_allclose(fit["fitted_points"], tr.eval_curve(fit["coeffs_x"], fit["coeffs_y"], fit["t"]),
                               rtol=1e-12, atol=1e-12)


def test_both_bases_give_the_same_monomial_coefficients():
    t, pts = noisy_curve(3, n=15)
    ortho = tr.fit_poly(pts, t, fixed_degree=4)
    raw = tr.fit_poly(pts, t, fixed_degree=4, basis="raw")
    np.testing.assert_allclose(ortho["coeffs_x"], raw["coeffs_x"], rtol=1e-7, atol=1e-8)
    np.testing.assert_allclose(ortho["coeffs_y"], raw["coeffs_y"], rtol=1e-7, atol=1e-8)
    assert raw["basis_alpha"].shape == (0,) and raw["basis_norm2"].shape == (0,)


def test_orthogonal_recurrence_matches_r_poly():
    # attr(poly(t, 3), "coefs") from base R 4.2.2.
    t = np.array([0.0, 0.1, 0.35, 0.5, 0.8, 1.0])
    alpha = [0.45833333333333337, 0.530923090942227, 0.49406064198823263]
    norm2 = [1.0, 6.0, 0.7620833333333331, 0.0596589119737562, 0.0032376184460320544]
    pts = np.column_stack([t**2, np.cos(t)])
    fit = tr.fit_poly(pts, t, fixed_degree=3)
    np.testing.assert_allclose(fit["basis_alpha"], alpha, rtol=1e-13)
    np.testing.assert_allclose(fit["basis_norm2"], norm2, rtol=1e-12)


@pytest.mark.parametrize("criterion", ["loocv", "aic", "AIC", "Loocv", "anything"])
@pytest.mark.parametrize("seed", [4, 5, 6])
def test_degree_selection_follows_the_criterion(criterion, seed):
    t, pts = noisy_curve(seed, n=9)
    fit = tr.fit_poly(pts, t, max_degree=5, criterion=criterion)
    scores = {d: loo_scores(t, pts, d) for d in range(1, 6)}
    pick = 1 if criterion == "aic" else 0
    expected = min(scores, key=lambda d: (scores[d][pick], d))
    assert fit["degree"] == expected
    np.testing.assert_allclose([fit["cv_error"], fit["aic"]], scores[expected], rtol=1e-8)


def test_criteria_can_disagree():
    # A case (found with NumPy alone) where leave-one-out and AIC choose differently,
    # so the capitalised spelling visibly falls back to leave-one-out.
    for seed in range(200):
        t, pts = noisy_curve(seed, n=9)
        scores = {d: loo_scores(t, pts, d) for d in range(1, 6)}
        by_loo = min(scores, key=lambda d: (scores[d][0], d))
        by_aic = min(scores, key=lambda d: (scores[d][1], d))
        if by_loo != by_aic:
            break
    else:
        pytest.fail("no disagreeing case")
    assert tr.fit_poly(pts, t, 5, 0, "aic")["degree"] == by_aic
    assert tr.fit_poly(pts, t, 5, 0, "AIC")["degree"] == by_loo


def test_two_points_fit_a_line_through_both():
    pts = np.array([[1.0, 2.0], [3.0, -1.0]])
    fit = tr.fit_poly(pts)
    assert fit["degree"] == 1
    np.testing.assert_allclose(fit["coeffs_x"], [1.0, 2.0], atol=1e-12)
    np.testing.assert_allclose(fit["coeffs_y"], [2.0, -3.0], atol=1e-12)
    np.testing.assert_allclose(fit["fitted_points"], pts, atol=1e-12)
    assert fit["cv_error"] < 1e-20
    np.testing.assert_array_equal(fit["t"], [0.0, 1.0])


def test_three_points_default_to_a_line():
    pts = np.array([[0.0, 0.0], [1.0, 5.0], [0.0, 1.0]])
    assert tr.fit_poly(pts)["degree"] == 1


def test_exact_quadratic_is_found_and_aic_is_floored():
    t = grid(4)
    pts = np.column_stack([3 * t, 9 * t**2 - 1])
    for criterion in ("loocv", "aic"):
        fit = tr.fit_poly(pts, criterion=criterion)
        assert fit["degree"] == 2
        np.testing.assert_allclose(fit["coeffs_y"], [-1, 0, 9], atol=1e-12)
        np.testing.assert_allclose(fit["aic"], 4 * np.log(1e-12) + 4 * 3, rtol=1e-14)


@pytest.mark.parametrize(
    "n, kwargs",
    [
        (10, {"fixed_degree": 10}),
        (10, {"max_degree": 0}),
        (10, {"max_degree": -2, "basis": "not a basis"}),
    ],
)
def test_no_candidate_returns_the_initial_record(n, kwargs):
    t, pts = noisy_curve(7, n=n)
    fit = tr.fit_poly(pts, t, **kwargs)
    assert list(fit) == FIT_KEYS
    assert fit["degree"] == 1 and fit["basis"] == "orthogonal"
    assert fit["cv_error"] == 0.0 and fit["aic"] == 0.0
    for key in ("coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"):
        assert fit[key].shape == (0,)
    assert fit["fitted_points"].shape == (0, 0)


def test_fixed_degree_within_range():
    t, pts = noisy_curve(8, n=10)
    fit = tr.fit_poly(pts, t, fixed_degree=2)
    loo, aic = loo_scores(t, pts, 2)
    assert fit["degree"] == 2
    np.testing.assert_allclose([fit["cv_error"], fit["aic"]], [loo, aic], rtol=1e-9)
    # n - 1 is still allowed when fixed.
    assert tr.fit_poly(pts, t, fixed_degree=9)["degree"] == 9


def test_time_argument_length_and_none():
    t, pts = noisy_curve(9, n=6)
    np.testing.assert_array_equal(tr.fit_poly(pts, t[:-1])["t"], grid(6))
    np.testing.assert_array_equal(tr.fit_poly(pts, None)["t"], grid(6))
    a, b = tr.fit_poly(pts), tr.fit_poly(pts, None)
    np.testing.assert_array_equal(a["coeffs_x"], b["coeffs_x"])
    # Extra columns are ignored.
    wide = np.column_stack([pts, np.arange(6.0)])
    np.testing.assert_array_equal(tr.fit_poly(wide, t)["coeffs_y"], tr.fit_poly(pts, t)["coeffs_y"])


@pytest.mark.parametrize(
    "pts, kwargs, error, message",
    [
        (np.zeros((1, 2)), {}, ValueError, "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        (np.zeros((5, 1)), {}, ValueError, "fit_poly_loocv2d requires at least 2 points and 2 columns."),
        (np.zeros((5, 2)), {"basis": "Orthogonal"}, ValueError, "basis must be 'orthogonal' or 'raw'."),
        (np.zeros((5, 2)), {"t": np.array([0.0, 0, 1, 1, 1]), "fixed_degree": 2}, ValueError,
         "orthogonal polynomial degree must be less than number of unique time points."),
        (np.zeros((4, 2)), {"t": np.array([0.0, np.nan, 1, 2])}, RuntimeError, "unique(): detected NaN"),
    ],
)
def test_fit_poly_refusals(pts, kwargs, error, message):
    with pytest.raises(error) as info:
        tr.fit_poly(pts, **kwargs)
    assert str(info.value) == message


def test_fit_poly_nonfinite_coordinates_propagate():
    t, pts = noisy_curve(10, n=8)
    pts[3, 1] = np.nan
    fit = tr.fit_poly(pts, t, fixed_degree=2)
    assert np.isnan(fit["coeffs_y"]).all() and np.isfinite(fit["coeffs_x"]).all()
    assert np.isnan(fit["cv_error"])


# ---------------------------------------------------------------- evaluation


def test_eval_curve_matches_numpy():
    rng = np.random.default_rng(11)
    cx, cy = rng.normal(size=4), rng.normal(size=2)
    t = np.linspace(-2, 3, 13)
    out = tr.eval_curve(cx, cy, t)
    assert out.shape == (13, 2)
    np.testing.assert_allclose(out[:, 0], P.polyval(t, cx), rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(out[:, 1], P.polyval(t, cy), rtol=1e-13, atol=1e-13)
    assert tr.eval_curve(cx, cy, np.zeros(0)).shape == (0, 2)


def test_derivatives_match_numpy():
    rng = np.random.default_rng(12)
    cx, cy = rng.normal(size=5), rng.normal(size=3)
    t = np.linspace(-1, 2, 9)
    d = tr.eval_derivatives(cx, cy, t)
    assert list(d) == ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]
    vx, vy = P.polyval(t, P.polyder(cx)), P.polyval(t, P.polyder(cy))
    ax, ay = P.polyval(t, P.polyder(cx, 2)), P.polyval(t, P.polyder(cy, 2))
    speed = np.hypot(vx, vy)
    expected = dict(t=t, vx=vx, vy=vy, speed=speed, ax=ax, ay=ay, heading_rate=vx * ay - vy * ax,
                    curvature=(vx * ay - vy * ax) / speed**3)
    for key, value in expected.items():
        np.testing.assert_allclose(d[key], value, rtol=1e-12, atol=1e-12, err_msg=key)


def test_derivative_worked_example_and_degenerate_curves():
    d = tr.eval_derivatives(np.array([0.0, 1.0]), np.array([0.0, 0.0, 1.0]), np.array([0.0]))
    got = [d[k][0] for k in ("vx", "vy", "ax", "ay", "speed", "heading_rate", "curvature")]
    assert got == [1.0, 0.0, 0.0, 2.0, 1.0, 2.0, 2.0]

    t = np.array([-1.0, 0.5, 4.0])
    empty = tr.eval_derivatives(np.zeros(0), np.zeros(0), t)
    constant = tr.eval_derivatives(np.array([3.0]), np.array([-2.0]), t)
    for d in (empty, constant):
        for key in ("vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"):
            np.testing.assert_array_equal(d[key], 0.0)
    np.testing.assert_array_equal(tr.eval_curve(np.zeros(0), np.array([3.0]), t), [[0, 3]] * 3)

    # Speed just below the cube-root of 1e-12 gives curvature 0, not a huge number.
    slow = tr.eval_derivatives(np.array([0.0, 5e-5]), np.array([0.0, 0.0, 1.0]), np.array([0.0]))
    assert slow["curvature"][0] == 0.0 and slow["heading_rate"][0] == pytest.approx(1e-4)


# ---------------------------------------------------------------- distances


def const(v):
    return np.array([float(v)])


@pytest.mark.parametrize(
    "t_start, t_end, expected",
    [(0.0, 1.0, 5.0), (0.25, 0.75, 2.5), (0.5, 0.5, 0.0), (1.0, 0.0, 0.0), (-2.0, 3.0, 25.0)],
)
def test_integrated_distance_of_constant_curves(t_start, t_end, expected):
    out = tr.integrated_distance(const(0), const(0), const(3), const(4), t_start, t_end)
    assert out == pytest.approx(expected, rel=1e-14, abs=0)


def test_integrated_distance_of_polynomial_gap():
    # A - B = (t^2, 0): the integral over [0, 2] is 8/3, exact under the rule.
    a_x, a_y = np.array([1.0, 0.0, 1.0]), np.array([0.5, 2.0])
    b_x, b_y = np.array([1.0]), np.array([0.5, 2.0])
    assert tr.integrated_distance(a_x, a_y, b_x, b_y, 0.0, 2.0) == pytest.approx(8 / 3, rel=1e-14)
    assert tr.integrated_distance(a_x, a_y, a_x, a_y) == 0.0
    assert np.isnan(tr.integrated_distance(a_x, a_y, b_x, b_y, np.nan, 1.0))
    # Defaults are 0 and 1.
    assert tr.integrated_distance(a_x, a_y, b_x, b_y) == pytest.approx(1 / 3, rel=1e-14)


def test_lagged_distance():
    fx, fy = np.array([0.0, 1.0]), np.array([1.0])
    # Leader ahead by s: L(t) = F(t + s).
    s = 0.3
    lx, ly = np.array([s, 1.0]), np.array([1.0])
    assert tr.lagged_distance(fx, fy, lx, ly, s) == pytest.approx(0.0, abs=1e-14)
    assert tr.lagged_distance(fx, fy, fx, fy) == 0.0
    # Lag 0 is the mean gap over [0, 1]; for F = (t, 0) against a resting leader that is 1/2.
    rest = np.zeros(0)
    assert tr.lagged_distance(fx, rest, rest, rest) == pytest.approx(0.5, rel=1e-14)
    # Over [0.5, 1] the mean of t is 0.75.
    assert tr.lagged_distance(fx, rest, rest, rest, 0.5) == pytest.approx(0.75, rel=1e-14)
    # Constant gap 5 at any allowed lag.
    assert tr.lagged_distance(const(0), const(0), const(3), const(4), 0.998) == pytest.approx(5.0, rel=1e-12)


@pytest.mark.parametrize("lag", [0.999, 1.0, 2.0, -0.1, np.nan])
def test_lagged_distance_out_of_range_is_zero(lag):
    assert tr.lagged_distance(const(0), const(0), const(3), const(4), lag) == 0.0


def test_no_docstrings_and_rejected_lists():
    for name in ("eval_curve", "eval_derivatives", "integrated_distance", "lagged_distance", "signed_turn_lag",
                 "sweep_signed_turn_lags", "dist_dist_correlation"):
        doc = getattr(tr, name).__doc__
        assert doc.strip().startswith(name + "(") and doc.count("\n") == 0, name
    with pytest.raises(TypeError):
        tr.eval_curve([0.0, 1.0], np.zeros(1), np.zeros(1))
    with pytest.raises(TypeError):
        tr.fit_poly(np.zeros((3, 2)), max_degree=None)


# ---------------------------------------------------------------- turn lags


def reference_match(pa, pb, ta, tb, delta):
    count, total = 0, 0.0
    for j in range(len(pa)):
        target = ta[j] - delta
        k = 0
        while k < len(pb) and target >= tb[k]:
            k += 1
        if k:
            count += 1
            total += np.hypot(*(pa[j, :2] - pb[k - 1, :2]))
    return count, (total / count if count else 0.0)


def turns(seed, n_a=7, n_b=9):
    rng = np.random.default_rng(seed)
    return (rng.normal(size=(n_a, 3)), rng.normal(size=(n_b, 2)), np.sort(rng.integers(0, 12, n_a)).astype(float),
            np.sort(rng.integers(0, 12, n_b)).astype(float))


def test_signed_turn_lag_integer_times():
    pa = np.array([[0.0, 0.0]])
    ta = np.array([5.0])
    tb = np.arange(1.0, 11.0)
    pb = np.column_stack([tb, np.zeros(10)])  # B's x equals its time
    lead = tr.signed_turn_lag(pa, pb, ta, tb, 1)
    assert list(lead) == ["mean_distance", "valid_count"]
    assert lead == {"mean_distance": 4.0, "valid_count": 1}
    assert tr.signed_turn_lag(pa, pb, ta, tb, -1)["mean_distance"] == 6.0
    assert tr.signed_turn_lag(pa, pb, ta, tb, 0)["mean_distance"] == 5.0


def test_signed_turn_lag_scan_rules():
    pa = np.array([[0.0, 0.0]])
    pb = np.array([[3.0, 4.0], [30.0, 40.0], [6.0, 8.0]])
    # Target 2.5 against times (1, 3, 2): the scan stops at 3, so time 1 matches.
    assert tr.signed_turn_lag(pa, pb, np.array([3.5]), np.array([1.0, 3.0, 2.0]), 1) == {
        "mean_distance": 5.0, "valid_count": 1}
    # All B turns after the target.
    assert tr.signed_turn_lag(pa, pb, np.array([0.0]), np.array([1.0, 2.0, 3.0]), 0) == {
        "mean_distance": 0.0, "valid_count": 0}
    # A NaN B time stops the scan; a NaN A time never matches.
    assert tr.signed_turn_lag(pa, pb, np.array([9.0]), np.array([1.0, np.nan, 2.0]), 0)["mean_distance"] == 5.0
    assert tr.signed_turn_lag(pa, pb, np.array([np.nan]), np.array([1.0, 2.0, 3.0]), 0)["valid_count"] == 0
    # Empty sides.
    assert tr.signed_turn_lag(np.zeros((0, 2)), pb, np.zeros(0), np.ones(3), 0)["valid_count"] == 0


def test_identical_trajectories_at_zero_lag():
    pa, _, _, _ = turns(13)
    ta = np.array([0.0, 1.5, 2.0, 4.0, 7.0, 8.0, 11.0])
    out = tr.signed_turn_lag(pa, pa, ta, ta, 0)
    assert out == {"mean_distance": 0.0, "valid_count": len(ta)}


@pytest.mark.parametrize("seed", range(3))
def test_turn_lags_match_reference(seed):
    pa, pb, ta, tb = turns(seed)
    for delta in (-3, 0, 2):
        count, mean = reference_match(pa, pb, ta, tb, delta)
        out = tr.signed_turn_lag(pa, pb, ta, tb, delta)
        assert out["valid_count"] == count
        np.testing.assert_allclose(out["mean_distance"], mean, rtol=1e-14)
    sweep = tr.sweep_signed_turn_lags(pa, pb, ta, tb, 4)
    assert list(sweep) == ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]
    lags = np.arange(-4, 5)
    np.testing.assert_array_equal(sweep["lags"], lags)
    ref = [reference_match(pa, pb, ta, tb, lag) for lag in lags]
    np.testing.assert_array_equal(sweep["valid_counts"], [c for c, _ in ref])
    np.testing.assert_allclose(sweep["mean_distances"], [m for _, m in ref], rtol=1e-14)
    matched = [(m, lag) for (c, m), lag in zip(ref, lags) if c > 0]
    best_mean, best_lag = min(matched)
    assert sweep["best_lag"] == best_lag
    np.testing.assert_allclose(sweep["min_mean_distance"], best_mean, rtol=1e-14)
    assert sweep["lags"].dtype == sweep["valid_counts"].dtype == np.float64


@pytest.mark.parametrize("seed", range(4))
def test_turn_lags_follow_the_scan_on_unordered_times(seed):
    # B's times out of order, repeated, infinite and NaN; A's too. Whatever
    # search finds the match must stop where a scan from B's first turn stops.
    rng = np.random.default_rng(100 + seed)
    n_a, n_b = 30, 25
    pa, pb = rng.normal(size=(n_a, 2)), rng.normal(size=(n_b, 2))
    pool = np.array([np.nan, np.inf, -np.inf, *range(-3, 15)], dtype=float)
    tb = rng.choice(pool[3:], n_b)
    tb[rng.choice(n_b, 3, replace=False)] = rng.choice(pool[:3], 3)
    if seed % 2:
        tb[rng.integers(n_b // 2, n_b)] = np.nan  # a late NaN cuts the scan short
    else:
        tb[~np.isfinite(tb)] = np.inf  # no NaN: the scan may pass every turn
    ta = rng.choice(pool, n_a)
    for delta in (-4, -1, 0, 1, 3, 20):
        count, mean = reference_match(pa, pb, ta, tb, delta)
        out = tr.signed_turn_lag(pa, pb, ta, tb, delta)
        assert out["valid_count"] == count, delta
        np.testing.assert_allclose(out["mean_distance"], mean, rtol=1e-14, atol=0)
    sweep = tr.sweep_signed_turn_lags(pa, pb, ta, tb, 6)
    ref = [reference_match(pa, pb, ta, tb, lag) for lag in range(-6, 7)]
    np.testing.assert_array_equal(sweep["valid_counts"], [c for c, _ in ref])
    np.testing.assert_allclose(sweep["mean_distances"], [m for _, m in ref], rtol=1e-14, atol=0)


@pytest.mark.parametrize("max_lag", [0, -5, 1])
def test_sweep_covers_at_least_one_step(max_lag):
    pa, pb, ta, tb = turns(20)
    sweep = tr.sweep_signed_turn_lags(pa, pb, ta, tb, max_lag)
    np.testing.assert_array_equal(sweep["lags"], [-1, 0, 1])


def test_sweep_ties_and_unmatched_lags():
    pa = np.array([[0.0, 0.0]])
    pb = np.array([[3.0, 4.0]])
    # A at 10, B at 5: lags up to 5 match, all at distance 5. Tie -> most negative lag;
    # the unmatched lags 6..8 report 0.0 but never win.
    sweep = tr.sweep_signed_turn_lags(pa, pb, np.array([10.0]), np.array([5.0]), 8)
    assert sweep["best_lag"] == -8 and sweep["min_mean_distance"] == 5.0
    np.testing.assert_array_equal(sweep["valid_counts"], [1] * 14 + [0] * 3)
    # Lags -3 and -2 reach B's turn at 12 (distance 1), the rest its turn at 5.
    pb2 = np.array([[3.0, 4.0], [0.6, 0.8]])
    sweep = tr.sweep_signed_turn_lags(pa, pb2, np.array([10.0]), np.array([5.0, 12.0]), 3)
    assert sweep["best_lag"] == -3 and sweep["min_mean_distance"] == 1.0
    np.testing.assert_array_equal(sweep["mean_distances"], [1, 1, 5, 5, 5, 5, 5])
    # Nothing ever matches.
    sweep = tr.sweep_signed_turn_lags(pa, pb, np.array([0.0]), np.array([50.0]), 2)
    assert sweep["best_lag"] == 0 and sweep["min_mean_distance"] == 0.0
    np.testing.assert_array_equal(sweep["mean_distances"], 0.0)
    np.testing.assert_array_equal(sweep["valid_counts"], 0.0)


def test_turn_lag_refusals():
    pa, pb, ta, tb = turns(21)
    with pytest.raises(ValueError, match=r"^turn_lag_mean_distance: times_a has 6 entries but pts_a has 7 rows"):
        tr.signed_turn_lag(pa, pb, ta[:-1], tb, 0)
    with pytest.raises(ValueError, match=r"^sweep_signed_turn_lags: times_b has 0 entries but pts_b has 9 rows"):
        tr.sweep_signed_turn_lags(pa, pb, ta, np.zeros(0))
    # Longer time vectors are fine.
    assert tr.signed_turn_lag(pa, pb, np.append(ta, 99.0), tb, 0) == tr.signed_turn_lag(pa, pb, ta, tb, 0)
    # One position column: Armadillo's bound check at the first match.
    with pytest.raises(IndexError, match="Mat::operator\\(\\): index out of bounds"):
        tr.signed_turn_lag(pa[:, :1], pb, ta, tb, -20)


# ---------------------------------------------------------------- distance correlation


def pairwise(X):
    i, j = np.triu_indices(len(X), 1)
    return np.linalg.norm(X[j] - X[i], axis=1)


def test_dist_dist_correlation_matches_numpy():
    rng = np.random.default_rng(30)
    X, Y = rng.normal(size=(25, 3)), rng.normal(size=(25, 5))
    Y[:, :3] += 2 * X
    expected = np.corrcoef(pairwise(X), pairwise(Y))[0, 1]
    assert tr.dist_dist_correlation(X, Y) == pytest.approx(expected, rel=1e-12)


def test_dist_dist_correlation_invariances_and_degenerate_sets():
    rng = np.random.default_rng(31)
    X = rng.normal(size=(10, 2))
    assert tr.dist_dist_correlation(X, X) == pytest.approx(1.0, rel=1e-14)
    assert tr.dist_dist_correlation(X, 2 * X + np.array([5.0, -3.0])) == pytest.approx(1.0, rel=1e-14)
    triangle = np.array([[0.0, 0.0], [1.0, 0.0], [0.5, np.sqrt(3) / 2]])
    same = np.ones((4, 2))
    assert tr.dist_dist_correlation(triangle, rng.normal(size=(3, 2))) == 0.0
    assert tr.dist_dist_correlation(X[:4], same) == 0.0
    assert tr.dist_dist_correlation(X[:2], X[:2]) == 0.0
    assert tr.dist_dist_correlation(X, X[:9]) == 0.0
    assert tr.dist_dist_correlation(np.zeros((5, 0)), X[:5]) == 0.0
