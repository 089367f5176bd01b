"""Row normalization and scaling."""

import numpy as np
import pytest

NAN = np.nan


@pytest.mark.parametrize(
    "m, normalized, scaled",
    [
        ([[3, 4], [0, 1]], [[0.6, 0.8], [0, 1]], [[0.6, 0.8], [0, 0.2]]),
        ([[0, 0], [1, 0]], [[0, 0], [1, 0]], [[0, 0], [1, 0]]),
        ([[NAN, 1], [3, 4]], [[0, 0], [0.6, 0.8]], [[NAN, 0.2], [0.6, 0.8]]),
        ([[np.inf, 1], [0, 2]], [[0, 0], [0, 1]], [[np.inf, 0.5], [0, 1]]),
    ],
)
def test_worked_values(ext, m, normalized, scaled):
    m = np.array(m, dtype=float)
    np.testing.assert_allclose(ext.normalization.normalize_networks(m), normalized, rtol=1e-15)
    np.testing.assert_allclose(ext.normalization.scale_networks(m), scaled, rtol=1e-15)


@pytest.mark.parametrize("shape", [(3, 4), (0, 4), (4, 0), (0, 0)])
def test_zero_and_empty_matrices_unchanged(ext, shape):
    m = np.zeros(shape)
    for func in (ext.normalization.normalize_networks, ext.normalization.scale_networks):
        out = func(m)
        assert out.shape == shape
        np.testing.assert_array_equal(out, m)


def test_huge_rows_do_not_overflow(ext):
    m = np.array([[1e200, 2e200, 2e200], [3e200, 0.0, 4e200]])
    out = ext.normalization.normalize_networks(m)
    np.testing.assert_allclose(out, [[1 / 3, 2 / 3, 2 / 3], [0.6, 0, 0.8]], rtol=1e-14)
    np.testing.assert_allclose(ext.normalization.scale_networks(m), m / 5e200, rtol=1e-14)


def test_normalize_matches_numpy(ext):
    m = np.random.default_rng(3).normal(size=(20, 15))
    expected = m / np.linalg.norm(m, axis=1, keepdims=True)
    np.testing.assert_allclose(ext.normalization.normalize_networks(m), expected, rtol=1e-14)
    scaled = ext.normalization.scale_networks(m)
    np.testing.assert_allclose(scaled, m / np.linalg.norm(m, axis=1).max(), rtol=1e-14)
