"""Tests of the modeling submodule: centering, goodness of fit, group
intervals and comparison, and the node-position solvers."""

import json
import pathlib

import numpy as np
import pytest

from pyliborvik import modeling

GUARD_TEXT = " contains NaN or Inf \u2014 filter or impute rows with non-finite values before calling"
# Independent values computed with base R (t.test, wilcox.test, quantile type 7).
BASE_R_VALUES = pathlib.Path(__file__).resolve().parents[1] / "data" / "base_r_values.json"


def col(*values):
    return np.array(values, dtype=float).reshape(-1, 1)


@pytest.fixture(scope="module")
def peer():
    return json.loads(BASE_R_VALUES.read_text())


# ----------------------------------------------------------------- centering


def test_center_points_zeroes_column_means_and_keeps_shape():
    rng = np.random.default_rng(1)
    values = rng.normal(5.0, 3.0, size=(7, 3))
    centred = modeling.center_points(values)
    np.testing.assert_allclose(centred, values - values.mean(axis=0), rtol=0, atol=1e-13)
    np.testing.assert_array_equal(modeling.center_points(np.array([[1.5, -2.0, 7.0]])), np.zeros((1, 3)))
    np.testing.assert_array_equal(modeling.center_points(np.full((4, 2), 3.25)), np.zeros((4, 2)))


def test_center_points_without_rows_is_refused():
    with pytest.raises(RuntimeError, match="each_row"):
        modeling.center_points(np.zeros((0, 3)))


# ---------------------------------------------------------- goodness of fit


def pair_differences(x):
    i, j = np.triu_indices(x.shape[0], k=1)
    return x[i] - x[j]


def test_ena_correlation_worked_example():
    result = modeling.ena_correlation(col(0, 1, 2, 4), col(0, 1, 3, 4), conf_level=0.95)
    assert result.shape == (1, 3)
    np.testing.assert_allclose(result[0, 0], 0.800498735891619, rtol=1e-14)
    np.testing.assert_allclose(result[0, 1:], [-0.0315760303, 0.9772111193], rtol=0, atol=1e-10)


def test_ena_correlation_matches_explicit_pair_differences():
    # Pearson correlation of the explicit pair differences (NumPy), Fisher z
    # bounds with the exact normal quantile (ours is Acklam's, good to ~1e-9).
    from statistics import NormalDist

    rng = np.random.default_rng(7)
    n, d = 60, 4
    points = rng.normal(size=(n, d)) + np.linspace(0, 3, n)[:, None]
    # Centroids may carry extra rows and columns; they are ignored.
    centroids = np.hstack([points + rng.normal(scale=0.8, size=(n, d)), rng.normal(size=(n, 2))])
    centroids = np.vstack([centroids, rng.normal(size=(5, d + 2))])
    result = modeling.ena_correlation(points, centroids, 0.9)

    dp, dc = pair_differences(points), pair_differences(centroids[:n, :d])
    m = dp.shape[0]
    r = np.array([np.corrcoef(dp[:, k], dc[:, k])[0, 1] for k in range(d)])
    z = np.arctanh(r)
    half = NormalDist().inv_cdf(0.95) / np.sqrt(m - 3)
    np.testing.assert_allclose(result[:, 0], r, rtol=1e-12)
    np.testing.assert_allclose(result[:, 1], np.tanh(z - half), rtol=1e-8)
    np.testing.assert_allclose(result[:, 2], np.tanh(z + half), rtol=1e-8)


def test_ena_correlation_ignores_a_common_offset():
    # Differences do not see a shift, so a large offset must not cost accuracy.
    rng = np.random.default_rng(3)
    points = rng.normal(size=(50, 2))
    centroids = points + rng.normal(scale=0.5, size=(50, 2))
    base = modeling.ena_correlation(points, centroids)
    shifted = modeling.ena_correlation(points + 1e6, centroids - 3e5)
    np.testing.assert_allclose(shifted, base, rtol=1e-8)


@pytest.mark.parametrize("n_dims", [1, 2, 5])
def test_ena_correlation_two_units_is_nan_in_every_dimension(n_dims):
    points = np.arange(2.0 * n_dims).reshape(2, n_dims) ** 2
    result = modeling.ena_correlation(points, points[::-1] + 1.0)
    assert result.shape == (n_dims, 3)
    assert np.isnan(result).all()


def test_ena_correlation_three_units_has_infinite_standard_error():
    result = modeling.ena_correlation(col(0, 1, 3), col(0, 2, 1))
    assert abs(result[0, 0]) < 1
    np.testing.assert_array_equal(result[0, 1:], [-1.0, 1.0])


def test_ena_correlation_degenerate_dimensions():
    rng = np.random.default_rng(5)
    points = rng.normal(size=(8, 3))
    points[:, 1] = 0.1  # constant points: zero-variance differences
    centroids = rng.normal(size=(8, 3))
    centroids[:, 2] = 3 * points[:, 2] + 2  # exactly proportional differences
    centroids_const = centroids.copy()
    centroids_const[:, 0] = -4.0
    result = modeling.ena_correlation(points, centroids)
    assert np.isnan(result[1]).all()
    np.testing.assert_array_equal(result[2], [1.0, 1.0, 1.0])
    assert np.isnan(modeling.ena_correlation(points, centroids_const)[0]).all()


def test_ena_correlation_conf_level_extremes():
    points, centroids = col(0, 1, 2, 4, 7), col(1, 0, 3, 3, 6)
    at_zero = modeling.ena_correlation(points, centroids, 0.0)
    np.testing.assert_allclose(at_zero[0, 1:], [at_zero[0, 0]] * 2, rtol=1e-14)
    at_one = modeling.ena_correlation(points, centroids, 1.0)
    assert np.isfinite(at_one[0, 0]) and np.isnan(at_one[0, 1:]).all()


def test_ena_correlation_size_errors():
    with pytest.raises(IndexError, match=r"Mat::operator\(\): index out of bounds"):
        modeling.ena_correlation(np.ones((1, 2)), np.ones((1, 2)))
    assert modeling.ena_correlation(np.ones((1, 0)), np.ones((1, 0))).shape == (0, 3)
    with pytest.raises(IndexError, match=r"Mat::elem\(\): index out of bounds"):
        modeling.ena_correlation(col(0, 1, 2, 3), col(0, 1, 2))
    with pytest.raises(IndexError, match=r"Mat::operator\(\): index out of bounds"):
        modeling.ena_correlation(np.ones((4, 2)) * np.arange(4)[:, None], col(0, 1, 2, 3))


@pytest.mark.parametrize("n", [46342, 100_000])
def test_ena_correlation_fits_units_beyond_a_32_bit_pair_count(n):
    # points mark the last unit, centroids the one before it. Over the m pairs
    # (i < j) the differences of points are -1 on the n - 1 pairs (i, n-1); those
    # of centroids are -1 on the n - 2 pairs (i, n-2) and +1 on (n-2, n-1), the
    # one pair where both are non-zero (product -1). Hence, by hand:
    # sum dp = -(n-1), sum dc = -(n-3), sum dp^2 = sum dc^2 = n-1, sum dp dc = -1.
    m = n * (n - 1) / 2
    r = (-m - (n - 1) * (n - 3)) / np.sqrt((m * (n - 1) - (n - 1) ** 2) * (m * (n - 1) - (n - 3) ** 2))
    half_width = 1.959963984540054 / np.sqrt(m - 3)
    points, centroids = np.zeros((n, 1)), np.zeros((n, 1))
    points[-1], centroids[-2] = 1.0, 1.0
    expected = [[r, np.tanh(np.arctanh(r) - half_width), np.tanh(np.arctanh(r) + half_width)]]
    np.testing.assert_allclose(modeling.ena_correlation(points, centroids), expected, rtol=1e-9, atol=1e-12)


# ------------------------------------------------------- interval estimates


def test_mean_ci_worked_values():
    np.testing.assert_allclose(
        modeling.mean_ci(col(1, 2, 3, 4)), [[2.5, 0.4457397432, 4.5542602568]], rtol=0, atol=1e-10
    )
    np.testing.assert_allclose(
        modeling.mean_ci(np.arange(10.0).reshape(-1, 1), 0.9),
        [[4.5, 2.7449279867, 6.2550720133]],
        rtol=0,
        atol=1e-10,
    )


def test_mean_ci_matches_r_t_test(peer):
    for case in peer["t_interval_of_mean"]["cases"]:
        x = np.array(case["x"])
        result = modeling.mean_ci(x.reshape(-1, 1), conf_level=case["conf_level"])
        np.testing.assert_allclose(result[0], [case["mean"], case["lower"], case["upper"]], rtol=1e-12)


def test_mean_ci_each_dimension_separately():
    points = np.column_stack([np.arange(5.0), np.arange(5.0) * -2 + 1, np.full(5, 2.5)])
    result = modeling.mean_ci(points)
    for k in range(3):
        np.testing.assert_allclose(result[k], modeling.mean_ci(points[:, [k]])[0], rtol=1e-15)
    # A constant column has a zero-width interval.
    np.testing.assert_array_equal(result[2], [2.5, 2.5, 2.5])


def test_mean_ci_small_groups_and_zero_confidence():
    np.testing.assert_array_equal(modeling.mean_ci(np.array([[3.0, -1.0]])), [[3.0, -np.inf, np.inf], [-1.0, -np.inf, np.inf]])
    empty = modeling.mean_ci(np.zeros((0, 2)))
    assert empty.shape == (2, 3) and np.isnan(empty).all()
    np.testing.assert_allclose(modeling.mean_ci(col(1, 5, 6), conf_level=0.0), [[4.0, 4.0, 4.0]], rtol=1e-15)


def test_outlier_ci_worked_and_r_values(peer):
    np.testing.assert_allclose(modeling.outlier_ci(col(1, 2, 3, 4)), [[-2.25, 2.25]], rtol=1e-15)
    for case in peer["quantile_type7"]["cases"]:
        x = np.array(case["x"])
        result = modeling.outlier_ci(x.reshape(-1, 1), iqr_factor=2.0)
        iqr = case["q75"] - case["q25"]
        np.testing.assert_allclose(result[0], [-2.0 * iqr, 2.0 * iqr], rtol=1e-13)
        np.testing.assert_allclose(iqr, case["iqr"], rtol=1e-13)


def test_outlier_ci_matches_numpy_linear_percentiles():
    rng = np.random.default_rng(11)
    points = rng.normal(size=(23, 4))
    q1, q3 = np.percentile(points, [25, 75], axis=0, method="linear")
    result = modeling.outlier_ci(points, 1.5)
    np.testing.assert_allclose(result[:, 1], 1.5 * (q3 - q1), rtol=1e-13)
    np.testing.assert_allclose(result[:, 0], -1.5 * (q3 - q1), rtol=1e-13)


def test_outlier_ci_degenerate_inputs():
    single = modeling.outlier_ci(np.array([[4.0, -2.0]]))
    np.testing.assert_array_equal(single, np.zeros((2, 2)))
    assert np.signbit(single[:, 0]).all() and not np.signbit(single[:, 1]).any()
    empty = modeling.outlier_ci(np.zeros((0, 3)))
    assert empty.shape == (3, 2) and np.isnan(empty).all()
    zero_factor = modeling.outlier_ci(col(1, 2, 9), iqr_factor=0.0)
    np.testing.assert_array_equal(zero_factor, [[0.0, 0.0]])
    lower, upper = modeling.outlier_ci(col(1, 2, 3, 4), iqr_factor=-1.0)[0]
    assert lower > upper
    with pytest.raises(RuntimeError, match=r"sort\(\): detected NaN"):
        modeling.outlier_ci(col(1, np.nan, 3))


# ------------------------------------------------------ two-group comparison

FIELDS_1D = ["t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"]


def test_group_stats_worked_example_without_ties():
    r = modeling.group_stats(col(1, 2, 3, 4, 5), col(3, 4, 5, 6, 7, 8))
    assert (r.n1, r.n2) == (5, 6)
    np.testing.assert_allclose(r.means, [[3.0], [5.5]], rtol=1e-15)
    np.testing.assert_allclose(r.sds, [[1.5811388301], [1.8708286934]], rtol=1e-10)
    np.testing.assert_allclose(r.medians, [[3.0], [5.5]], rtol=1e-15)
    np.testing.assert_allclose(r.t, [-2.4019223071], rtol=1e-10)
    np.testing.assert_allclose(r.df, [8.9893617021], rtol=1e-10)
    np.testing.assert_allclose(r.pvalue_t, [0.0398030820], rtol=1e-8)
    np.testing.assert_allclose(r.cohens_d, [-1.4301938839], rtol=1e-10)
    np.testing.assert_array_equal(r.U, [4.5])
    np.testing.assert_allclose(r.pvalue_u, [0.0660154315], rtol=1e-8)
    np.testing.assert_allclose(r.effect_r, [0.7], rtol=1e-15)


def test_group_stats_worked_example_with_ties():
    r = modeling.group_stats(col(1, 2, 2, 3), col(2, 3, 3, 4, 5))
    np.testing.assert_array_equal(r.U, [3.0])
    np.testing.assert_allclose(r.pvalue_u, [0.0993422479], rtol=1e-8)
    np.testing.assert_allclose(r.effect_r, [0.7], rtol=1e-15)
    np.testing.assert_allclose(r.t, [-2.1433035249], rtol=1e-10)
    np.testing.assert_allclose(r.df, [6.9590825428], rtol=1e-10)
    np.testing.assert_allclose(r.pvalue_t, [0.0695243695], rtol=1e-8)


def test_group_stats_matches_r(peer):
    for case in peer["welch_and_rank_sum"]["cases"]:
        r = modeling.group_stats(col(*case["g1"]), col(*case["g2"]))
        np.testing.assert_allclose(r.t, [case["t"]], rtol=1e-12)
        np.testing.assert_allclose(r.df, [case["df"]], rtol=1e-12)
        np.testing.assert_allclose(r.pvalue_t, [case["pvalue_t"]], rtol=1e-10)
        np.testing.assert_array_equal(r.U, [case["W"]])
        np.testing.assert_allclose(r.pvalue_u, [case["pvalue_w"]], rtol=1e-12)
        np.testing.assert_allclose(r.means[:, 0], case["means"], rtol=1e-14)
        np.testing.assert_allclose(r.sds[:, 0], case["sds"], rtol=1e-13)
        np.testing.assert_allclose(r.medians[:, 0], case["medians"], rtol=1e-15)


def test_group_stats_matches_scipy_on_random_groups():
    stats = pytest.importorskip("scipy.stats")
    rng = np.random.default_rng(2024)
    for n1, n2, n_dims, rounding in [(9, 14, 3, None), (30, 25, 2, 1), (120, 80, 4, 0)]:
        g1 = rng.normal(0.0, 1.5, size=(n1, n_dims))
        g2 = rng.normal(0.4, 1.0, size=(n2, n_dims + 1))
        if rounding is not None:  # many ties
            g1, g2 = np.round(g1, rounding), np.round(g2, rounding)
        r = modeling.group_stats(g1, g2)
        welch = stats.ttest_ind(g1, g2[:, :n_dims], equal_var=False)
        ranks = stats.mannwhitneyu(g1, g2[:, :n_dims], use_continuity=True, method="asymptotic")
        np.testing.assert_allclose(r.t, welch.statistic, rtol=1e-12)
        np.testing.assert_allclose(r.df, welch.df, rtol=1e-12)
        np.testing.assert_allclose(r.pvalue_t, welch.pvalue, rtol=1e-9)
        np.testing.assert_array_equal(r.U, ranks.statistic)
        np.testing.assert_allclose(r.pvalue_u, ranks.pvalue, rtol=1e-10)
        s1, s2 = g1.std(axis=0, ddof=1), g2[:, :n_dims].std(axis=0, ddof=1)
        pooled = np.sqrt(((n1 - 1) * s1**2 + (n2 - 1) * s2**2) / (n1 + n2 - 2))
        np.testing.assert_allclose(r.cohens_d, (g1.mean(0) - g2[:, :n_dims].mean(0)) / pooled, rtol=1e-12)
        np.testing.assert_allclose(r.effect_r, 1 - 2 * ranks.statistic / (n1 * n2), rtol=1e-12)
        np.testing.assert_allclose(r.medians, [np.median(g1, 0), np.median(g2[:, :n_dims], 0)], rtol=1e-15)


def test_group_stats_large_groups_with_long_tie_runs():
    # Runs of thousands of equal values and n1*n2 beyond 32 bits: the tie
    # correction and the U moments must stay exact.
    stats = pytest.importorskip("scipy.stats")
    rng = np.random.default_rng(99)
    g1 = rng.integers(0, 4, size=(60000, 1)).astype(float)
    g2 = rng.integers(0, 5, size=(50000, 1)).astype(float)
    r = modeling.group_stats(g1, g2)
    ranks = stats.mannwhitneyu(g1[:, 0], g2[:, 0], use_continuity=True, method="asymptotic")
    np.testing.assert_array_equal(r.U, [ranks.statistic])
    np.testing.assert_allclose(r.pvalue_u, [ranks.pvalue], rtol=1e-9)
    np.testing.assert_allclose(r.effect_r, [1 - 2 * ranks.statistic / (60000 * 50000)], rtol=1e-12)


def test_group_stats_swapping_groups():
    rng = np.random.default_rng(4)
    g1 = np.round(rng.normal(size=(11, 3)), 1)
    g2 = np.round(rng.normal(0.3, 2.0, size=(7, 3)), 1)
    a, b = modeling.group_stats(g1, g2), modeling.group_stats(g2, g1)
    np.testing.assert_allclose(b.t, -a.t, rtol=1e-14)
    np.testing.assert_allclose(b.cohens_d, -a.cohens_d, rtol=1e-14)
    np.testing.assert_allclose(b.df, a.df, rtol=1e-14)
    np.testing.assert_allclose(b.pvalue_t, a.pvalue_t, rtol=1e-12)
    np.testing.assert_allclose(b.pvalue_u, a.pvalue_u, rtol=1e-12)
    np.testing.assert_allclose(b.U, 11 * 7 - a.U, rtol=1e-14)
    np.testing.assert_allclose(b.effect_r, -a.effect_r, rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(b.means, a.means[::-1])
    np.testing.assert_array_equal(b.medians, a.medians[::-1])


def test_group_stats_constant_equal_groups():
    r = modeling.group_stats(col(2, 2, 2), col(2, 2))
    np.testing.assert_array_equal(r.sds, [[0.0], [0.0]])
    assert np.isnan(r.t).all() and np.isnan(r.df).all() and np.isnan(r.pvalue_t).all()
    np.testing.assert_array_equal(r.cohens_d, [0.0])
    np.testing.assert_array_equal(r.U, [3.0])
    np.testing.assert_array_equal(r.pvalue_u, [1.0])
    np.testing.assert_array_equal(r.effect_r, [0.0])


def test_group_stats_single_unit_group():
    r = modeling.group_stats(col(1), col(2, 3, 4))
    np.testing.assert_array_equal(r.means, [[1.0], [3.0]])
    np.testing.assert_array_equal(r.medians, [[1.0], [3.0]])
    assert np.isnan(r.sds[0, 0]) and r.sds[1, 0] == 1.0
    for name in ["t", "df", "pvalue_t", "cohens_d"]:
        assert np.isnan(getattr(r, name)).all(), name
    np.testing.assert_array_equal(r.U, [0.0])
    np.testing.assert_allclose(r.pvalue_u, [0.3710933695], rtol=1e-9)
    np.testing.assert_array_equal(r.effect_r, [1.0])


@pytest.mark.parametrize("shapes", [((0, 3), (4, 3)), ((5, 3), (0, 3)), ((0, 3), (0, 3))])
def test_group_stats_empty_group_gives_nan(shapes):
    r = modeling.group_stats(np.ones(shapes[0]), np.ones(shapes[1]))
    assert (r.n1, r.n2) == (shapes[0][0], shapes[1][0])
    for name in FIELDS_1D:
        value = getattr(r, name)
        assert value.shape == (3,) and np.isnan(value).all(), name
    for name in ["means", "sds", "medians"]:
        value = getattr(r, name)
        assert value.shape == (2, 3) and np.isnan(value).all(), name
    assert repr(r) == f"<GroupStatsResult n1={shapes[0][0]} n2={shapes[1][0]}>"


def test_group_stats_infinite_values_keep_rank_statistics():
    r = modeling.group_stats(col(1, 2, np.inf), col(0, 0.5, 4))
    assert np.isnan(r.t).all() and np.isnan(r.cohens_d).all()
    np.testing.assert_array_equal(r.U, [7.0])  # every pair but (1, 4) and (2, 4) favours group 1
    assert np.isfinite(r.pvalue_u).all()


def test_group_stats_errors():
    with pytest.raises(RuntimeError, match=r"median\(\): detected NaN"):
        modeling.group_stats(col(1, np.nan, 3), col(1, 2))
    with pytest.raises(IndexError, match=r"Mat::col\(\): index out of bounds"):
        modeling.group_stats(np.ones((3, 2)), np.ones((3, 1)))


# ------------------------------------------------------------ node positions


def undirected_weights(adj, n_codes):
    """Half-edge weights built pair by pair, then L1-normalised (floor 1e-4)."""
    weights = np.zeros((adj.shape[0], n_codes))
    k = 0
    for b in range(1, n_codes):
        for a in range(b):
            weights[:, a] += 0.5 * adj[:, k]
            weights[:, b] += 0.5 * adj[:, k]
            k += 1
    return weights / np.maximum(np.abs(weights).sum(axis=1), 1e-4)[:, None]


def test_node_positions_exact_fit():
    adj = np.array([[1.0, 0, 0], [0, 3, 0], [0, 0, 0.5]])
    points = np.array([[1.0, 10], [2, 20], [3, 30]])
    r = modeling.node_positions(adj, points, 1)
    np.testing.assert_allclose(r.weights, [[0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]], rtol=1e-15)
    np.testing.assert_allclose(r.nodes, [[0.0], [2.0], [4.0]], rtol=0, atol=1e-13)
    np.testing.assert_allclose(r.centroids, [[1.0], [2.0], [3.0]], rtol=1e-13)
    np.testing.assert_array_equal(r.points, points)
    assert repr(r) == "<NodePositions nodes=3x1 centroids=3x1>"


def test_node_positions_overdetermined():
    adj = np.array([[1.0, 0, 0], [0, 3, 0], [0, 0, 0.5], [1, 1, 0]])
    points = np.array([[1.0, 10], [2, 20], [3, 30], [2, 0]])
    r = modeling.node_positions(adj, t=points, num_dims=1)
    np.testing.assert_allclose(r.weights[3], [0.5, 0.25, 0.25], rtol=1e-15)
    np.testing.assert_allclose(r.nodes, [[1 / 3], [2.0], [4.0]], rtol=1e-13)
    np.testing.assert_allclose(r.centroids, [[7 / 6], [13 / 6], [3.0], [5 / 3]], rtol=1e-13)


def test_node_positions_match_independent_least_squares():
    rng = np.random.default_rng(21)
    n_codes, n_units, n_dims = 6, 40, 3
    adj = rng.poisson(1.5, size=(n_units, n_codes * (n_codes - 1) // 2)).astype(float)
    adj[5] = 0.0  # a unit without connections
    points = rng.normal(size=(n_units, n_dims + 1))
    r = modeling.node_positions(adj, points, n_dims)
    weights = undirected_weights(adj, n_codes)
    nodes = np.linalg.lstsq(weights, points[:, :n_dims], rcond=None)[0]
    np.testing.assert_allclose(r.weights, weights, rtol=1e-14, atol=1e-16)
    np.testing.assert_allclose(r.nodes, nodes, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(r.centroids, weights @ nodes, rtol=1e-10, atol=1e-12)
    np.testing.assert_array_equal(r.weights[5], 0.0)
    np.testing.assert_array_equal(r.centroids[5], 0.0)
    np.testing.assert_array_equal(r.points, points)


def test_node_positions_scaling_a_unit_changes_nothing():
    rng = np.random.default_rng(8)
    adj = rng.uniform(0, 2, size=(12, 10))
    points = rng.normal(size=(12, 2))
    base = modeling.node_positions(adj, points, 2)
    scaled_adj = adj.copy()
    scaled_adj[3] *= 250.0
    scaled_adj[7] *= 0.01
    scaled = modeling.node_positions(scaled_adj, points, 2)
    for name in ["nodes", "centroids", "weights"]:
        np.testing.assert_allclose(getattr(scaled, name), getattr(base, name), rtol=1e-12, atol=1e-14)


def test_node_positions_unused_code_gives_zero_node_and_warning(capfd):
    # Code 3 of four touches no connection: a zero weight column, singular system.
    adj = np.zeros((5, 6))
    adj[:, :3] = [[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 2, 1]]
    points = np.array([[1.0], [2.0], [0.5], [3.0], [-1.0]])
    r = modeling.node_positions(adj, points, 1)
    assert "solve(): system is singular; attempting approx solution" in capfd.readouterr().err
    assert r.nodes[3, 0] == 0.0
    weights = undirected_weights(adj, 4)
    np.testing.assert_allclose(r.nodes[:3], np.linalg.lstsq(weights[:, :3], points, rcond=None)[0], rtol=1e-10)


def test_node_positions_zero_dims():
    adj = np.array([[1.0, 2, 0], [0, 1, 1]])
    r = modeling.node_positions(adj, np.ones((2, 3)), 0)
    assert r.nodes.shape == (3, 0) and r.centroids.shape == (2, 0)
    assert r.weights.shape == (2, 3) and r.points.shape == (2, 3)


@pytest.mark.parametrize("name, position", [("adj_mats", 0), ("t", 1)])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_node_positions_guard(name, position, bad):
    args = [np.ones((3, 3)), np.ones((3, 2))]
    args[position][1, 1] = bad
    with pytest.raises(ValueError) as info:
        modeling.node_positions(*args, 1)
    assert str(info.value) == name + GUARD_TEXT


@pytest.mark.parametrize("adj_width, t_bad, num_dims, name", [
    (4, False, 1, "adj_mats"),  # also not triangular
    (3, True, -1, "adj_mats"),  # both guarded arguments bad, and a bad num_dims
    (3, None, 1, "t"),
    (4, None, -1, "t"),
])
def test_node_positions_guard_comes_before_other_errors(adj_width, t_bad, num_dims, name):
    adj, t = np.ones((3, adj_width)), np.ones((3, 2))
    if t_bad is not None:
        adj[2, 0] = np.nan
    if t_bad is not False:
        t[0, 1] = np.inf
    with pytest.raises(ValueError) as info:
        modeling.node_positions(adj, t, num_dims)
    assert str(info.value) == name + GUARD_TEXT


def test_node_positions_finite_networks_whose_sums_overflow_pass_the_guard():
    # Each code's weight is 1e308, their L1 sum overflows to inf: the weights
    # come out as 1e308 / inf = 0, with no error.
    r = modeling.node_positions(np.full((2, 3), 1e308), np.ones((2, 1)), 1)
    np.testing.assert_array_equal(r.weights, np.zeros((2, 3)))


def test_node_positions_argument_errors():
    with pytest.raises(ValueError, match=r"^node_positions: adj_mats.n_cols \(4\) must be a triangular"):
        modeling.node_positions(np.ones((3, 4)), np.ones((3, 1)), 1)
    with pytest.raises(ValueError, match=r"^node_positions: num_dims must be non-negative"):
        modeling.node_positions(np.ones((3, 3)), np.ones((3, 1)), -1)
    # Far more dimensions than points has: refused without sizing a result for them.
    for num_dims in [2, 2**31 - 1]:
        with pytest.raises(IndexError, match=r"Mat::col\(\): index out of bounds"):
            modeling.node_positions(np.ones((3, 3)), np.ones((3, 1)), num_dims)
    with pytest.raises(RuntimeError, match="matrix multiplication"):
        modeling.node_positions(np.ones((3, 3)), np.ones((4, 1)), 1)


def directed_weights(lw, n_codes):
    weights = np.zeros((lw.shape[0], n_codes))
    for c in range(n_codes):
        for r in range(n_codes):
            weights[:, c] += lw[:, r + c * n_codes]
            if r != c:
                weights[:, r] += lw[:, r + c * n_codes]
    return weights / np.maximum(np.abs(weights).sum(axis=1), 1e-4)[:, None]


def test_directed_node_positions_worked_example():
    r = modeling.directed_node_positions(np.array([[0.0, 1, 0, 0], [2, 0, 0, 0]]), col(1, 3), 1)
    np.testing.assert_allclose(r.weights, [[0.5, 0.5], [1.0, 0.0]], rtol=1e-15)
    np.testing.assert_allclose(r.nodes, [[3.0], [-1.0]], rtol=1e-13)
    np.testing.assert_allclose(r.centroids, [[1.0], [3.0]], rtol=1e-13)


def test_directed_node_positions_combined_pairs_worked_example():
    lw = np.array([[0.0, 1, 0, 0], [0, 0, 1, 0], [2, 0, 0, 0], [0, 0, 0, 0]])
    r = modeling.directed_node_positions_combine_pairs(lw, col(1, 1, 3, 3), 1)
    np.testing.assert_allclose(r.weights, [[0.5, 0.5], [0.5, 0.5], [1, 0], [0, 0]], rtol=1e-15)
    np.testing.assert_allclose(r.nodes, [[6.0], [-4.0]], rtol=1e-13)
    np.testing.assert_allclose(r.centroids, [[1.0], [1.0], [6.0], [0.0]], rtol=1e-13, atol=1e-13)
    np.testing.assert_array_equal(r.points, col(1, 1, 3, 3))


def test_directed_node_positions_match_independent_least_squares():
    rng = np.random.default_rng(31)
    n_codes, n_rows = 4, 30
    lw = rng.poisson(1.0, size=(n_rows, n_codes * n_codes)).astype(float)
    points = rng.normal(size=(n_rows, 2))
    weights = directed_weights(lw, n_codes)

    r = modeling.directed_node_positions(lw, points, 2)
    nodes = np.linalg.lstsq(weights, points, rcond=None)[0]
    np.testing.assert_allclose(r.weights, weights, rtol=1e-14, atol=1e-16)
    np.testing.assert_allclose(r.nodes, nodes, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(r.centroids, weights @ nodes, rtol=1e-10, atol=1e-12)

    combined = modeling.directed_node_positions_combine_pairs(lw, points, 2)
    pair_weights = weights[0::2] + weights[1::2]
    pair_nodes = np.linalg.lstsq(pair_weights, points[0::2] + points[1::2], rcond=None)[0]
    np.testing.assert_allclose(combined.nodes, pair_nodes, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(combined.centroids, weights @ pair_nodes, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(combined.weights, weights, rtol=1e-14, atol=1e-16)


def test_directed_weights_ignore_direction():
    rng = np.random.default_rng(12)
    n_codes = 3
    lw = rng.uniform(size=(6, n_codes * n_codes))
    # Flat index r + c*n_codes <-> c + r*n_codes: the transposed networks.
    transposed = lw.reshape(6, n_codes, n_codes).transpose(0, 2, 1).reshape(6, -1)
    points = rng.normal(size=(6, 1))
    a = modeling.directed_node_positions(lw, points, 1)
    b = modeling.directed_node_positions(transposed, points, 1)
    np.testing.assert_allclose(b.weights, a.weights, rtol=1e-14)
    np.testing.assert_allclose(b.nodes, a.nodes, rtol=1e-10)


@pytest.mark.parametrize(
    "solver", [modeling.directed_node_positions, modeling.directed_node_positions_combine_pairs]
)
@pytest.mark.parametrize("name, position", [("line_weights", 0), ("points", 1)])
def test_directed_node_positions_guard(solver, name, position):
    args = [np.ones((4, 4)), np.ones((4, 1))]
    args[position][2, 0] = np.nan
    with pytest.raises(ValueError) as info:
        solver(*args, 1)
    assert str(info.value) == name + GUARD_TEXT


@pytest.mark.parametrize(
    "solver", [modeling.directed_node_positions, modeling.directed_node_positions_combine_pairs]
)
def test_directed_node_positions_argument_errors(solver):
    with pytest.raises(ValueError, match=r"^directed_node_positions: line_weights.n_cols \(5\) must be a perfect square"):
        solver(np.ones((4, 5)), np.ones((4, 1)), 1)
    with pytest.raises(ValueError, match=r"^directed_node_positions: num_dims must be non-negative"):
        solver(np.ones((4, 4)), np.ones((4, 1)), -2)


def test_directed_combine_pairs_shape_errors():
    solve = modeling.directed_node_positions_combine_pairs
    with pytest.raises(IndexError, match=r"Mat::row\(\): index out of bounds"):
        solve(np.ones((3, 4)), np.ones((3, 1)), 1)
    with pytest.raises(IndexError, match=r"Mat::row\(\): index out of bounds"):
        solve(np.ones((4, 4)), np.ones((3, 1)), 1)
    with pytest.raises(RuntimeError, match="copy into submatrix"):
        solve(np.ones((4, 4)), np.ones((4, 2)), 1)
    with pytest.raises(RuntimeError, match=r"^copy into submatrix: incompatible matrix dimensions: 1x2147483647 and 1x2$"):
        solve(np.ones((4, 4)), np.ones((4, 2)), 2**31 - 1)
    # Two rows make one pair.
    assert solve(np.array([[0.0, 1, 0, 0], [1, 0, 0, 1]]), col(1, 2), 1).nodes.shape == (2, 1)


def test_directed_node_positions_shape_errors():
    for num_dims in [2, 2**31 - 1]:
        with pytest.raises(IndexError, match=r"Mat::col\(\): index out of bounds"):
            modeling.directed_node_positions(np.ones((4, 4)), np.ones((4, 1)), num_dims)
    with pytest.raises(RuntimeError, match="matrix multiplication"):
        modeling.directed_node_positions(np.ones((4, 4)), np.ones((5, 1)), 1)


# -------------------------------------------------------------- registration


def test_defaults_and_keywords():
    points = np.array([[0.0, 1], [1, 3], [2, 2], [4, 7], [5, 5]])
    centroids = points + np.array([[0.1, 0], [0, 0.2], [-0.3, 0], [0, 0], [0.2, -0.1]])
    np.testing.assert_array_equal(
        modeling.ena_correlation(points, centroids),
        modeling.ena_correlation(points=points, centroids=centroids, conf_level=0.95),
    )
    np.testing.assert_array_equal(modeling.mean_ci(points), modeling.mean_ci(points=points, conf_level=0.95))
    np.testing.assert_array_equal(modeling.outlier_ci(points), modeling.outlier_ci(points=points, iqr_factor=1.5))
    r = modeling.group_stats(g1=points, g2=centroids)
    assert r.n1 == 5
    adj = np.array([[1.0, 0, 1], [0, 1, 1], [1, 1, 0]])
    assert modeling.node_positions(adj_mats=adj, t=points[:3], num_dims=2).nodes.shape == (3, 2)
    lw = np.ones((2, 4))
    assert modeling.directed_node_positions(line_weights=lw, points=points[:2], num_dims=1).nodes.shape == (2, 1)
    with pytest.raises(TypeError):
        modeling.node_positions(adj, points=points[:3], num_dims=1)


def test_registration_order_and_docstrings():
    names = [n for n in vars(modeling) if not n.startswith("__")]
    assert names == [
        "NodePositions",
        "center_points",
        "ena_correlation",
        "mean_ci",
        "outlier_ci",
        "GroupStatsResult",
        "group_stats",
        "node_positions",
        "directed_node_positions",
        "directed_node_positions_combine_pairs",
    ]
    assert modeling.center_points.__doc__.endswith("Subtract column means (center each column to zero).")
    assert "Multiobjective least-squares node positions for undirected ENA." in modeling.node_positions.__doc__
