import json
from pathlib import Path

import numpy as np
import pytest

from pyliborvik import rotation

# Base R prcomp results with their inputs, kept beside the tests.
PEER_VALUES = Path(__file__).resolve().parents[1] / "data" / "base_r_values.json"
EMPTY_M = np.empty((0, 0))
EMPTY_V = np.empty(0)


def sample(n, p, seed):
    return np.random.default_rng(seed).standard_normal((n, p))


def assert_orthonormal(r, atol=1e-12):
    np.testing.assert_allclose(r.T @ r, np.eye(r.shape[1]), rtol=0, atol=atol)


def same_axis(a, b):
    """|cos| of the angle between two axes: 1 when they agree up to sign."""
    return abs(a @ b) / (np.linalg.norm(a) * np.linalg.norm(b))


# ---------------------------------------------------------------- ena_svd


def prcomp_cases():
    cases = json.loads(PEER_VALUES.read_text())["prcomp_no_centre_no_scale"]["cases"]
    return [pytest.param(np.array(c["points"]), np.array(c["prcomp_sdev_squared"]), id=f"{len(c['points'])}x{len(c['points'][0])}")
            for c in cases]


@pytest.mark.parametrize("points, sdev_squared", prcomp_cases())
def test_ena_svd_eigenvalues_match_prcomp(points, sdev_squared):
    r = rotation.ena_svd(points)
    n, p = points.shape
    k = min(n, p)
    np.testing.assert_allclose(r.eigenvalues[:k], sdev_squared, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(r.eigenvalues[k:], 0.0)
    assert r.rotation.shape == (p, p)
    assert_orthonormal(r.rotation)
    assert r.column_names == [f"SVD{i + 1}" for i in range(p)]


@pytest.mark.parametrize("n, p", [(10, 3), (2, 5), (1, 4), (40, 40), (3, 3)])
def test_ena_svd_against_numpy(n, p):
    points = sample(n, p, n * 100 + p)
    r = rotation.ena_svd(points)
    _, s, vt = np.linalg.svd(points)
    divisor = max(1, n - 1)
    expected = np.zeros(p)
    expected[: len(s)] = s**2 / divisor
    np.testing.assert_allclose(r.eigenvalues, expected, rtol=1e-12, atol=1e-14)
    assert_orthonormal(r.rotation)
    # Axes of the non-zero singular values agree with NumPy's up to sign.
    for j in range(len(s)):
        assert same_axis(r.rotation[:, j], vt[j]) == pytest.approx(1.0, abs=1e-10)
    # The trailing axes span the null space of the points.
    np.testing.assert_allclose(points @ r.rotation[:, len(s):], 0.0, atol=1e-12)


def test_ena_svd_variance_along_axes():
    points = sample(10, 3, 7)
    points -= points.mean(axis=0)
    r = rotation.ena_svd(points)
    np.testing.assert_allclose(r.eigenvalues, (points @ r.rotation).var(axis=0, ddof=1), rtol=1e-12)
    np.testing.assert_allclose(r.eigenvalues.sum(), points.var(axis=0, ddof=1).sum(), rtol=1e-12)


def test_ena_svd_many_units():
    # Tens of thousands of units: only the small right factor is formed.
    points = sample(20000, 66, 8)
    r = rotation.ena_svd(points)
    s = np.linalg.svd(points, compute_uv=False)
    np.testing.assert_allclose(r.eigenvalues, s**2 / 19999, rtol=1e-10)
    assert r.rotation.shape == (66, 66)
    assert_orthonormal(r.rotation, atol=1e-11)


def test_ena_svd_empty_conventions():
    r = rotation.ena_svd(np.empty((0, 3)))
    np.testing.assert_array_equal(r.rotation, np.eye(3))
    np.testing.assert_array_equal(r.eigenvalues, np.zeros(3))
    assert r.column_names == ["SVD1", "SVD2", "SVD3"]
    r = rotation.ena_svd(np.empty((4, 0)))
    assert r.rotation.shape == (0, 0)
    assert r.eigenvalues.shape == (0,)
    assert r.column_names == []
    assert repr(r) == "<RotationResult rotation=0x0 labels=[]>"


def test_ena_svd_single_row_divides_by_one():
    r = rotation.ena_svd(np.array([[1.0, -2.0, 2.0]]))
    np.testing.assert_allclose(r.eigenvalues, [9.0, 0.0, 0.0], atol=1e-13)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_ena_svd_refuses_non_finite(bad):
    points = sample(5, 3, 9)
    points[1, 2] = bad
    with pytest.raises(ValueError, match=r"^points contains NaN or Inf \u2014 filter or impute"):
        rotation.ena_svd(points)


def test_ena_svd_is_deterministic():
    points = sample(50, 7, 10)
    a, b = rotation.ena_svd(points), rotation.ena_svd(points)
    np.testing.assert_array_equal(a.rotation, b.rotation)
    np.testing.assert_array_equal(a.eigenvalues, b.eigenvalues)


# ---------------------------------------------------------------- deflate


def test_deflate_removes_the_axis_component():
    data = sample(8, 4, 11)
    axis = np.array([1.0, 2.0, -2.0, 4.0]) / 5.0
    out = rotation.deflate(data, axis)
    assert out.shape == data.shape
    np.testing.assert_allclose(out @ axis, 0.0, atol=1e-13)
    np.testing.assert_allclose(out, data - np.outer(data @ axis, axis), atol=1e-13)


def test_deflate_does_not_normalise_the_axis():
    data = sample(6, 3, 12)
    unit = np.array([0.6, 0.0, 0.8])
    out = rotation.deflate(data, 2 * unit)
    np.testing.assert_allclose(out, data - 4 * np.outer(data @ unit, unit), atol=1e-13)


def test_deflate_length_mismatch():
    with pytest.raises(RuntimeError, match="matrix multiplication: incompatible matrix dimensions"):
        rotation.deflate(sample(4, 3, 13), np.ones(4))


# ---------------------------------------------------------------- orthogonal_svd


@pytest.mark.parametrize(
    "axis, expected",
    [
        ([3.0, 4.0, 0.0], [-0.6, -0.8, 0.0]),  # reflected: Householder sign
        ([1.0, 0.0, 0.0], [1.0, 0.0, 0.0]),  # nothing below the pivot: no reflection
        ([-2.0, 0.0, 0.0], [1.0, 0.0, 0.0]),  # ... whatever the sign of the pivot
        ([-3.0, 0.0, 4.0], [-0.6, 0.0, 0.8]),  # negative pivot with entries below: kept
        ([0.0, 0.0, 2.0], [0.0, 0.0, -1.0]),  # zero pivot counts as positive
    ],
)
def test_orthogonal_svd_householder_signs(axis, expected):
    data = sample(10, 3, 14)
    r = rotation.orthogonal_svd(data, np.array(axis)[:, None], ["named"])
    np.testing.assert_allclose(r.rotation[:, 0], expected, atol=1e-15)
    assert r.eigenvalues[0] == 0.0
    assert r.column_names == ["named", "SVD2", "SVD3"]
    assert_orthonormal(r.rotation)


def test_orthogonal_svd_tail_is_svd_in_the_complement():
    data = sample(12, 4, 15)
    weights = sample(4, 2, 16)
    r = rotation.orthogonal_svd(data, weights, ["A", "B"])
    assert r.column_names == ["A", "B", "SVD3", "SVD4"]
    assert_orthonormal(r.rotation)
    # The leading columns span the named axes.
    q, _ = np.linalg.qr(weights)
    np.testing.assert_allclose(np.abs(q.T @ r.rotation[:, :2]), np.eye(2), atol=1e-12)
    complement = r.rotation[:, 2:]
    s = np.linalg.svd(data @ complement, compute_uv=False)
    np.testing.assert_allclose(r.eigenvalues, [0, 0, *(s**2 / 11)], rtol=1e-12)
    # Uncentred variance along each filled axis (the data are not centred here).
    np.testing.assert_allclose(r.eigenvalues[2:], ((data @ complement) ** 2).sum(axis=0) / 11, rtol=1e-12)


def test_orthogonal_svd_without_named_axes_is_ena_svd():
    data = sample(9, 3, 17)
    r, plain = rotation.orthogonal_svd(data, np.empty((3, 0)), []), rotation.ena_svd(data)
    np.testing.assert_array_equal(r.rotation, plain.rotation)
    np.testing.assert_array_equal(r.eigenvalues, plain.eigenvalues)
    assert r.column_names == plain.column_names


def test_orthogonal_svd_full_rank_weights_ignore_data():
    weights = sample(3, 3, 18)
    data = np.full((4, 3), np.nan)
    r = rotation.orthogonal_svd(data, weights, ["a", "b", "c"])
    q, _ = np.linalg.qr(weights)
    np.testing.assert_allclose(np.abs(r.rotation), np.abs(q), atol=1e-12)
    np.testing.assert_array_equal(r.eigenvalues, 0.0)
    assert r.column_names == ["a", "b", "c"]


@pytest.mark.parametrize("func, axes_name", [(rotation.orthogonal_svd, "weights"), (rotation.complete_rotation, "named_axes")])
def test_named_axis_size_checks(func, axes_name):
    name = func.__name__
    with pytest.raises(RuntimeError, match=rf"^{name}: data.n_cols must equal {axes_name}.n_rows$"):
        func(sample(6, 4, 19), sample(5, 1, 20), ["a", "b"])  # labels wrong too: size check comes first
    with pytest.raises(RuntimeError, match=rf"^{name}: named_labels.size\(\) must equal {axes_name}.n_cols$"):
        func(sample(6, 4, 19), sample(4, 1, 20), ["a", "b"])
    with pytest.raises(IndexError, match=r"Mat::cols\(\): indices out of bounds or incorrectly used"):
        func(sample(6, 2, 19), np.eye(2, 3) / 1.0, ["a", "b", "c"])


# ---------------------------------------------------------------- complete_rotation


def orthonormal_axes(p, k, seed):
    q, _ = np.linalg.qr(sample(p, k, seed))
    return np.ascontiguousarray(q)


def test_complete_rotation_keeps_named_axes_verbatim():
    data = sample(15, 5, 21)
    axes = orthonormal_axes(5, 2, 22)
    r = rotation.complete_rotation(data, axes, ["GMR1", "GMR2"])
    np.testing.assert_array_equal(r.rotation[:, :2], axes)
    assert_orthonormal(r.rotation)
    assert r.column_names == ["GMR1", "GMR2", "SVD3", "SVD4", "SVD5"]
    residual = data - data @ axes @ axes.T
    s = np.linalg.svd(residual, compute_uv=False)
    np.testing.assert_allclose(r.eigenvalues, [0, 0, *(s[:3] ** 2 / 14)], rtol=1e-10, atol=1e-14)
    assert np.all(np.diff(r.eigenvalues[2:]) <= 0)


@pytest.mark.parametrize("n, p, zero_cols", [(12, 5, [3]), (20, 6, [0, 4]), (3, 6, [2]), (40, 4, [])])
def test_complete_rotation_orthonormal_on_rank_deficient_data(n, p, zero_cols):
    data = sample(n, p, 23 + n)
    data[:, zero_cols] = 0.0
    if not zero_cols:
        data[:, 3] = data[:, 0] - data[:, 1]  # an exact linear dependence instead
    axes = orthonormal_axes(p, 2, 24)
    r = rotation.complete_rotation(data, axes, ["GMR1", "SVD2"])
    assert_orthonormal(r.rotation, atol=1e-10)
    np.testing.assert_array_equal(r.rotation[:, :2], axes)
    assert np.all(r.eigenvalues >= 0)


def test_complete_rotation_non_orthogonal_axes_are_copied():
    data = sample(10, 3, 25)
    axes = np.array([[1.0, 0.6], [0.0, 0.8], [0.0, 0.0]])
    r = rotation.complete_rotation(data, axes, ["a", "b"])
    np.testing.assert_array_equal(r.rotation[:, :2], axes)
    assert abs(r.rotation[:, 0] @ r.rotation[:, 1]) > 0.5


def test_complete_rotation_without_axes_and_non_finite_data():
    data = sample(9, 3, 26)
    r = rotation.complete_rotation(data, np.empty((3, 0)), [])
    np.testing.assert_array_equal(r.rotation, rotation.ena_svd(data).rotation)
    data[0, 0] = np.nan
    with pytest.raises(ValueError, match="^ena_svd: input matrix must not contain NaN or Inf$"):
        rotation.complete_rotation(data, np.eye(3, 1), ["a"])


# ---------------------------------------------------------------- means_rotation


def two_group_points(a_point, b_point):
    return np.array([a_point, a_point, b_point, b_point], dtype=float)


@pytest.mark.parametrize(
    "a_point, b_point, mr1",
    [
        ((1, 0), (-1, 0), (1, 0)),  # u = (1, 0): a multiple of e1, no reflection
        ((-1, 0), (1, 0), (1, 0)),  # u = (-1, 0): still e1
        ((0.3, 0.4), (-0.3, -0.4), (-0.6, -0.8)),  # first entry positive: -u
        ((-0.3, 0.4), (0.3, -0.4), (-0.6, 0.8)),  # first entry negative: u
        ((0, 1), (0, -1), (0, -1)),  # first entry zero counts as positive: -u
    ],
)
def test_means_rotation_sign_rules(a_point, b_point, mr1):
    r = rotation.means_rotation(two_group_points(a_point, b_point), [([0, 1], [2, 3])])
    np.testing.assert_allclose(r.rotation[:, 0], mr1, atol=1e-15)
    assert same_axis(r.rotation[:, 1], np.array([-mr1[1], mr1[0]])) == pytest.approx(1.0)
    assert r.eigenvalues[0] == 0.0
    assert r.column_names == ["MR1", "SVD2"]


def test_means_rotation_two_pairs():
    points = sample(16, 4, 31)
    pairs = [(list(range(0, 5)), list(range(5, 10))), ([10, 11, 12, 0], [13, 14, 15])]
    r = rotation.means_rotation(points, pairs)
    assert r.column_names == ["MR1", "MR2", "SVD3", "SVD4"]
    assert_orthonormal(r.rotation)
    np.testing.assert_array_equal(r.eigenvalues[:2], 0.0)
    # Independent computation: second difference on the data deflated by the first.
    d = points - points.mean(axis=0)
    u0 = d[pairs[0][0]].mean(axis=0) - d[pairs[0][1]].mean(axis=0)
    u0 /= np.linalg.norm(u0)
    d = d - np.outer(d @ u0, u0)
    u1 = d[pairs[1][0]].mean(axis=0) - d[pairs[1][1]].mean(axis=0)
    u1 /= np.linalg.norm(u1)
    d = d - np.outer(d @ u1, u1)
    assert same_axis(r.rotation[:, 0], u0) == pytest.approx(1.0, abs=1e-12)
    assert same_axis(r.rotation[:, 1], u1) == pytest.approx(1.0, abs=1e-12)
    s = np.linalg.svd(d @ r.rotation[:, 2:], compute_uv=False)
    np.testing.assert_allclose(r.eigenvalues[2:], s**2 / 15, rtol=1e-10)


def test_means_rotation_ignores_a_constant_shift():
    points = sample(12, 5, 32)
    pairs = [([0, 1, 2, 3], [4, 5, 6]), ([7, 8], [9, 10, 11, 0])]
    r = rotation.means_rotation(points, pairs)
    shifted = rotation.means_rotation(points + np.array([3.0, -7.0, 0.5, 100.0, 2.0]), pairs)
    np.testing.assert_allclose(shifted.rotation, r.rotation, atol=1e-10)
    np.testing.assert_allclose(shifted.eigenvalues, r.eigenvalues, atol=1e-10)


def test_means_rotation_accepts_sized_iterables_and_repeats():
    points = sample(8, 3, 33)
    as_lists = rotation.means_rotation(points, [([0, 1, 1, 2], [3, 4])])
    as_arrays = rotation.means_rotation(points, [(np.array([0, 1, 1, 2]), (3, 4))])
    np.testing.assert_array_equal(as_lists.rotation, as_arrays.rotation)
    # The repeated row counts twice in its group mean.
    centred = points - points.mean(axis=0)
    u = centred[[0, 1, 1, 2]].mean(axis=0) - centred[[3, 4]].mean(axis=0)
    assert same_axis(as_lists.rotation[:, 0], u) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize(
    "group_pairs, error, message",
    [
        ([], RuntimeError, r"^Unable to rotate without 2 groups\.$"),
        ([([0], [1]), ([0], [1], [2])], RuntimeError, r"^group_pairs\[1\] must be a length-2 sequence \(a, b\)$"),
        ([([0, 1, 2],)], RuntimeError, r"^group_pairs\[0\] must be a length-2 sequence \(a, b\)$"),
        ([5], TypeError, "has no len"),
        ([([0], [1, -1])], ValueError, r"^means_rotation: group_pairs\[0\]\[1\] must not hold negative row indices \(got -1\)$"),
        ([([0, 1.5], [2])], TypeError, r"^means_rotation: group_pairs\[0\]\[0\] must hold integer row indices$"),
        ([([0], [6])], IndexError, r"^Mat::elem\(\): index out of bounds$"),
        ([([0], [2**70])], IndexError, r"^Mat::elem\(\): index out of bounds$"),
        ([([0], [])], RuntimeError, "requested size is not compatible with row vector layout"),
    ],
)
def test_means_rotation_refusals(group_pairs, error, message):
    with pytest.raises(error, match=message):
        rotation.means_rotation(sample(6, 3, 34), group_pairs)


def test_means_rotation_group_pairs_must_be_a_list():
    with pytest.raises(TypeError):
        rotation.means_rotation(sample(6, 3, 35), (([0], [1]),))


def test_means_rotation_equal_means():
    points = sample(6, 3, 36)
    with pytest.raises(ValueError, match="^ena_svd: input matrix must not contain NaN or Inf$"):
        rotation.means_rotation(points, [([0, 1], [1, 0])])
    # With as many pairs as dimensions no SVD is taken: NaN axes come back.
    r = rotation.means_rotation(points[:, :2], [([0, 1], [1, 0]), ([2], [3])])
    assert np.isnan(r.rotation).all()
    np.testing.assert_array_equal(r.eigenvalues, 0.0)


def test_means_rotation_more_pairs_than_dimensions():
    with pytest.raises(IndexError, match=r"Mat::cols\(\): indices out of bounds"):
        rotation.means_rotation(sample(6, 1, 37), [([0], [1]), ([2], [3])])


# ---------------------------------------------------------------- generalized_means_rotation


def gmr(V, x_model, x_target, x1_cols, x_categorical=False, x_n_groups=0, x_subset=(), has_y=False,
        y_model=EMPTY_M, y_target=EMPTY_V, y1_cols=(), y_categorical=False, y_n_groups=0, **lasso):
    return rotation.generalized_means_rotation(V, x_model, x_target, list(x1_cols), x_categorical, x_n_groups,
                                               list(x_subset), has_y, y_model, y_target, list(y1_cols),
                                               y_categorical, y_n_groups, **lasso)


def continuous_data(n=30, p=5, seed=41):
    V = sample(n, p, seed)
    target = np.linspace(0.0, 3.0, n) + 0.5 * V[:, -1]
    return V, target


# A continuous second target for the 30-unit data above.
Y_AXIS = dict(has_y=True, y_model=np.linspace(-1.0, 1.0, 30)[:, None] ** 3, y_target=np.linspace(-1.0, 1.0, 30) ** 3,
              y1_cols=[0])


def test_gmr_continuous_axis_points_to_larger_targets():
    V, target = continuous_data()
    r = gmr(V, target[:, None], target, [0])
    x = r.rotation[:, 0]
    centred = target - target.mean()
    np.testing.assert_allclose(x, V.T @ centred / np.linalg.norm(V.T @ centred), atol=1e-13)
    assert np.cov(V @ x, target)[0, 1] > 0
    assert r.column_names == ["GMR1", "SVD2", "SVD3", "SVD4", "SVD5"]
    np.testing.assert_array_equal(r.eigenvalues[:2], 0.0)
    assert_orthonormal(r.rotation, atol=1e-11)
    # y is the leading SVD axis of V without x.
    without_x = V - np.outer(V @ x, x)
    vt = np.linalg.svd(without_x)[2]
    assert same_axis(r.rotation[:, 1], vt[0]) == pytest.approx(1.0, abs=1e-10)


def test_gmr_model_without_columns_is_never_read():
    V, target = continuous_data()
    with_column = gmr(V, target[:, None], target, [0])
    no_columns = gmr(V, np.empty((0, 0)), target, [])
    np.testing.assert_array_equal(with_column.rotation, no_columns.rotation)


def test_gmr_subset():
    V, target = continuous_data()
    everything = gmr(V, target[:, None], target, [0])
    listed = gmr(V, target[:, None], target, [0], x_subset=range(30))
    np.testing.assert_array_equal(everything.rotation, listed.rotation)
    rows = [0, 2, 2, 5, 9, 17, 28]
    sub = gmr(V, target[:, None], target, [0], x_subset=rows)
    centred = target[rows] - target[rows].mean()
    expected = V[rows].T @ centred
    np.testing.assert_allclose(sub.rotation[:, 0], expected / np.linalg.norm(expected), atol=1e-13)


def test_gmr_categorical_two_groups_is_the_mean_difference():
    V = sample(20, 4, 42)
    target = np.tile([0.0, 1.0], 10)
    r = gmr(V, target[:, None], target, [0], x_categorical=True, x_n_groups=2)
    difference = V[target == 0].mean(axis=0) - V[target == 1].mean(axis=0)
    assert same_axis(r.rotation[:, 0], difference) == pytest.approx(1.0, abs=1e-12)
    assert_orthonormal(r.rotation, atol=1e-11)


def test_gmr_second_axis_is_orthogonal_to_the_whole_group_difference():
    # The x axis comes from a subset; y is still cleared of the difference
    # between groups 0 and 1 over all rows (a value of 2 is in neither).
    V = sample(24, 5, 50)
    target = np.tile([0.0, 1.0, 2.0], 8)
    subset = list(range(12))
    r = gmr(V, target[:, None], target, [0], x_categorical=True, x_n_groups=3, x_subset=subset)
    difference = V[target == 0].mean(axis=0) - V[target == 1].mean(axis=0)
    y = r.rotation[:, 1]
    assert abs(y @ difference) / np.linalg.norm(difference) < 1e-12
    assert np.linalg.norm(y) == pytest.approx(1.0, abs=1e-14)
    assert same_axis(r.rotation[:, 0], difference) < 0.999  # x itself is not that difference


def test_gmr_categorical_labels_truncate_toward_zero():
    # Three groups coded by two dummy columns plus a covariate: the adjusted
    # points have rank 2, so the axis depends on the group labels.
    n = 30
    labels = np.arange(n) % 3
    V = sample(n, 4, 48) + np.outer(labels == 1, [2.0, 0.0, 1.0, 0.0]) + np.outer(labels == 2, [0.0, 3.0, 0.0, 1.0])
    covariate = V[:, 3] + sample(n, 1, 49)[:, 0]
    model = np.column_stack([labels == 1, labels == 2, covariate]).astype(float)
    exact = gmr(V, model, labels.astype(float), [0, 1], x_categorical=True, x_n_groups=3)
    read_as = np.choose(labels, [-3.0, 1.9, 2.0])  # -3 -> 0, 1.9 -> 1
    read_as[::7] = np.where(labels[::7] == 0, 0.7, read_as[::7])  # 0.7 -> 0
    truncated = gmr(V, model, read_as, [0, 1], x_categorical=True, x_n_groups=3)
    np.testing.assert_array_equal(truncated.rotation, exact.rotation)
    rounded = gmr(V, model, np.round(read_as).clip(0, None), [0, 1], x_categorical=True, x_n_groups=3)
    assert not np.allclose(np.abs(rounded.rotation[:, 0]), np.abs(exact.rotation[:, 0]), atol=1e-6)


def test_gmr_second_target():
    V, target = continuous_data(40, 5, 43)
    second = V[:, 3] - 0.5 * V[:, 0]
    r = gmr(V, target[:, None], target, [0], has_y=True, y_model=second[:, None], y_target=second, y1_cols=[0])
    assert r.column_names == ["GMR1", "GMR2", "SVD3", "SVD4", "SVD5"]
    assert_orthonormal(r.rotation, atol=1e-11)
    x = r.rotation[:, 0]
    without_x = V - np.outer(V @ x, x)
    centred = second - second.mean()
    y = without_x.T @ centred
    y -= (y @ x) * x
    np.testing.assert_allclose(r.rotation[:, 1], y / np.linalg.norm(y), atol=1e-12)


def test_gmr_covariate_orthogonal_to_target_leaves_the_axis():
    # The covariate is orthogonal to the centred target, so the unpenalised
    # target coefficient is plain least squares whatever the penalty.
    n = 24
    target = np.arange(n, dtype=float)
    covariate = np.tile([1.0, -1.0, -1.0, 1.0], n // 4)
    covariate[n // 2:] *= -1
    assert abs(covariate @ (target - target.mean())) < 1e-12
    V = sample(n, 4, 44) + np.outer(covariate, [1.0, 0.0, -2.0, 0.5])
    adjusted = gmr(V, np.column_stack([target, covariate]), target, [0])
    plain = gmr(V, target[:, None], target, [0])
    np.testing.assert_allclose(adjusted.rotation[:, 0], plain.rotation[:, 0], atol=1e-8)


def test_gmr_with_covariates_is_deterministic():
    V, target = continuous_data(37, 6, 45)
    model = np.column_stack([target, V[:, 0] + sample(37, 1, 46)[:, 0], sample(37, 2, 47)])
    a = gmr(V, model, target, [0], n_lambda=20, k_folds=4)
    b = gmr(V, model, target, [0], n_lambda=20, k_folds=4)
    np.testing.assert_array_equal(a.rotation, b.rotation)
    np.testing.assert_array_equal(a.eigenvalues, b.eigenvalues)
    assert_orthonormal(a.rotation, atol=1e-10)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(x_categorical=True, x_n_groups=1), RuntimeError,
         r"^gmr_direction: x_n_groups must be >= 2 for categorical target$"),
        (dict(x_target=np.full(30, 2.5)), RuntimeError, r"^gmr_direction: target has zero variance after centering$"),
        (dict(x_categorical=True, x_n_groups=-1), ValueError,
         r"^generalized_means_rotation: x_n_groups must be non-negative \(got -1\)$"),
        (dict(Y_AXIS, y_categorical=True, y_n_groups=-2), ValueError,
         r"^generalized_means_rotation: y_n_groups must be non-negative \(got -2\)$"),
        (dict(x1_cols=[-1]), ValueError, r"^generalized_means_rotation: x1_cols must not hold negative indices \(got -1\)$"),
        (dict(x_subset=[0, -3]), ValueError, r"^generalized_means_rotation: x_subset must not hold negative indices \(got -3\)$"),
        (dict(Y_AXIS, y1_cols=[-1]), ValueError,
         r"^generalized_means_rotation: y1_cols must not hold negative indices \(got -1\)$"),
        (dict(x_subset=[0, 30]), IndexError, r"^Mat::elem\(\): index out of bounds$"),
        (dict(x_model=np.ones((30, 2)), x1_cols=[2]), IndexError, r"^Mat::operator\(\): index out of bounds$"),
        # The model's rows are taken before its columns are looked up, and a
        # model with columns must cover every row even when it has no covariates.
        (dict(x_model=np.ones((29, 2)), x1_cols=[2]), IndexError, r"^Mat::elem\(\): index out of bounds$"),
        (dict(x_model=np.ones((29, 1))), IndexError, r"^Mat::elem\(\): index out of bounds$"),
        (dict(x_model=np.ones((20, 1)), x_subset=[0, 25]), IndexError, r"^Mat::elem\(\): index out of bounds$"),
        (dict(Y_AXIS, y_model=np.ones((29, 1))), IndexError, r"^Mat::elem\(\): index out of bounds$"),
        (dict(x_model=None), TypeError, "incompatible function arguments"),
    ],
)
def test_gmr_refusals(kwargs, error, message):
    V, target = continuous_data()
    args = dict(x_model=target[:, None].copy(), x_target=target, x1_cols=[0])
    args.update(kwargs)
    with pytest.raises(error, match=message):
        gmr(V, **args)


def test_gmr_ignores_the_arguments_of_an_unused_axis():
    # Without a y target the y arguments are ignored, and a continuous x axis
    # ignores its group count, whatever their values.
    V, target = continuous_data()
    plain = gmr(V, target[:, None], target, [0])
    ignored = gmr(V, target[:, None], target, [0], x_n_groups=-1, y_model=np.ones((2, 3)), y_target=np.ones(1),
                  y1_cols=[-1, 7], y_categorical=True, y_n_groups=-5)
    np.testing.assert_array_equal(ignored.rotation, plain.rotation)
    np.testing.assert_array_equal(ignored.eigenvalues, plain.eigenvalues)
    # A continuous y axis ignores its group count too.
    y_args = dict(Y_AXIS)
    with_y = gmr(V, target[:, None], target, [0], **y_args)
    np.testing.assert_array_equal(gmr(V, target[:, None], target, [0], **dict(y_args, y_n_groups=-3)).rotation,
                                  with_y.rotation)


def test_gmr_one_dimension_has_no_second_axis():
    V, target = continuous_data(p=1)
    with pytest.raises(RuntimeError, match="^generalized_means_rotation: y_vector has zero norm after orthogonalization$"):
        gmr(V, target[:, None], target, [0])


@pytest.mark.parametrize("n_lambda", [0, -1])
def test_gmr_bad_lambda_path_length_is_an_error(n_lambda):
    V, target = continuous_data()
    model = np.column_stack([target, V[:, 2]])
    with pytest.raises(RuntimeError):
        gmr(V, model, target, [0], n_lambda=n_lambda)


def test_gmr_without_units_fails_cleanly():
    with pytest.raises(RuntimeError):
        gmr(np.empty((0, 3)), np.empty((0, 1)), EMPTY_V, [0])
    with pytest.raises(RuntimeError):
        gmr(np.empty((0, 3)), np.empty((0, 2)), EMPTY_V, [0])
