import numpy as np
import pytest

from pyliborvik import door

NAN = np.nan


def col(*values):
    return np.array(values, dtype=float).reshape(-1, 1)


def reference_lookback(block, size, mean, linear, ids):
    """Plain re-derivation of the lookback pool, row by row."""
    n, m = block.shape
    out = np.zeros((n, m))
    length = max(size, 1)
    use_ids = len(ids) > 0 and len(ids) >= n
    for i in range(n):
        start = max(0, i - length + 1)
        if use_ids:
            for j in range(i, start - 1, -1):
                if ids[j] != ids[i]:
                    start = j + 1
                    break
        for k in range(m):
            total = weights = 0.0
            for j in range(start, i + 1):
                w = (j - start + 1) if linear else 1.0
                if not np.isnan(block[j, k]):
                    total += block[j, k] * w
                    weights += w
            out[i, k] = (total / weights if weights > 0 else NAN) if mean else total
    return out


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [1, 3, 6]),
        ({"aggregate_mean": True}, [1, 1.5, 2]),
        ({"weighting_linear": True}, [1, 1 * 1 + 2 * 2, 1 * 1 + 2 * 2 + 3 * 3]),
        ({"aggregate_mean": True, "weighting_linear": True}, [1, 5 / 3, 14 / 6]),
        ({"lookback_size": 2}, [1, 3, 5]),
        ({"lookback_size": 2, "weighting_linear": True}, [1, 5, 2 + 6]),
    ],
)
def test_lookback_worked_values(kwargs, expected):
    out = door.lookback_block(col(1, 2, 3), **kwargs)
    np.testing.assert_allclose(out, col(*expected), rtol=0, atol=1e-15)


@pytest.mark.parametrize("size", [1, 0, -7])
def test_lookback_of_one_row_is_the_block(size):
    block = np.array([[1.0, NAN], [NAN, 4.0], [5.0, -2.0]])
    summed = door.lookback_block(block, size)
    np.testing.assert_array_equal(summed, np.nan_to_num(block, nan=0.0))
    averaged = door.lookback_block(block, size, aggregate_mean=True)
    np.testing.assert_array_equal(averaged, block)


@pytest.mark.parametrize(
    "ids, expected",
    [
        # Rows hold 1, 2, 4, 8, 16 so each sum names the rows it pooled.
        ([1, 1, 2, 2, 2], [1, 3, 4, 12, 28]),
        ([7, 9, 7, 7, 3], [1, 2, 4, 12, 16]),
        ([1, 1, 1, 1], [1, 3, 7, 15, 31]),  # n - 1 ids: ignored
        ([], [1, 3, 7, 15, 31]),
        ([5, 5, 6, 6, 6, 1, 2], [1, 3, 4, 12, 28]),  # extra ids ignored
    ],
)
def test_lookback_stays_inside_segments(ids, expected):
    out = door.lookback_block(col(1, 2, 4, 8, 16), segment_ids=ids)
    np.testing.assert_array_equal(out, col(*expected))


def test_lookback_linear_weights_count_from_segment_start():
    # Segment (2, 2) starts at row 2: weights 1, 2 for rows 2, 3.
    out = door.lookback_block(col(1, 2, 4, 8), weighting_linear=True, segment_ids=[1, 1, 2, 2])
    np.testing.assert_array_equal(out, col(1, 1 + 2 * 2, 4, 4 + 2 * 8))


def test_lookback_nan_and_inf():
    block = np.array([[NAN, 1.0], [NAN, np.inf], [NAN, 2.0]])
    summed = door.lookback_block(block)
    np.testing.assert_array_equal(summed[:, 0], [0, 0, 0])
    np.testing.assert_array_equal(summed[:, 1], [1, np.inf, np.inf])
    averaged = door.lookback_block(block, aggregate_mean=True)
    assert np.isnan(averaged[:, 0]).all()
    # A NaN is skipped and its weight not counted.
    skipped = door.lookback_block(col(2, NAN, 4), aggregate_mean=True, weighting_linear=True)
    np.testing.assert_allclose(skipped, col(2, 2, (2 * 1 + 4 * 3) / 4), rtol=1e-15)


@pytest.mark.parametrize("seed", range(4))
def test_lookback_matches_reference(seed):
    rng = np.random.default_rng(seed)
    block = rng.poisson(2.0, size=(40, 3)).astype(float)
    block[rng.random(block.shape) < 0.15] = NAN
    ids = [int(v) for v in np.repeat(rng.integers(0, 3, size=8), 5)]
    size = int(rng.integers(1, 9))
    for mean in (False, True):
        for linear in (False, True):
            out = door.lookback_block(block, size, mean, linear, ids)
            np.testing.assert_allclose(out, reference_lookback(block, size, mean, linear, ids), rtol=1e-14)


@pytest.mark.parametrize("shape", [(0, 3), (4, 0), (0, 0)])
def test_empty_blocks_keep_their_shape(shape):
    block = np.zeros(shape)
    assert door.lookback_block(block).shape == shape
    assert door.ema_block(block).shape == shape


def test_defaults_and_bool_strictness():
    block = np.arange(30.0).reshape(30, 1) % 7
    np.testing.assert_array_equal(door.lookback_block(block), door.lookback_block(block, 20, False, False, []))
    np.testing.assert_array_equal(door.ema_block(block), door.ema_block(block, 0.1, []))
    with pytest.raises(TypeError):
        door.lookback_block(block, aggregate_mean=1)
    with pytest.raises(TypeError):
        door.lookback_block(block, segment_ids=None)


@pytest.mark.parametrize(
    "alpha, ids, expected",
    [
        (0.5, [], [1, 1.5, 2.25]),
        (0.5, [1, 1, 2], [1, 1.5, 3]),
        (0.5, [1, 1], [1, 1.5, 2.25]),  # too short: ignored
        (1.0, [], [1, 2, 3]),
        (2.0, [], [1, 2, 3]),
        (NAN, [], [1, 2, 3]),
        (0.0, [], [1, 1 + 1e-6, (1 + 1e-6) * (1 - 1e-6) + 3e-6]),
        (-3.0, [], [1, 1 + 1e-6, (1 + 1e-6) * (1 - 1e-6) + 3e-6]),
    ],
)
def test_ema_worked_values(alpha, ids, expected):
    out = door.ema_block(col(1, 2, 3), alpha, ids)
    np.testing.assert_allclose(out, col(*expected), rtol=1e-14, atol=0)


def test_ema_nan_handling():
    # alpha 1: a NaN repeats the previous result.
    out = door.ema_block(col(1, NAN, NAN, 4), 1.0)
    np.testing.assert_array_equal(out, col(1, 1, 1, 4))
    # Mid-segment NaN carries the smoothed value forward unchanged.
    out = door.ema_block(col(2, 4, NAN, 8), 0.5)
    np.testing.assert_array_equal(out, col(2, 3, 3, 5.5))
    # A NaN first row poisons its segment; the next segment restarts clean.
    out = door.ema_block(np.array([[NAN, 1.0], [2.0, 3.0], [5.0, NAN], [6.0, 7.0]]), 0.5, [1, 1, 2, 2])
    np.testing.assert_array_equal(out[:, 0], [NAN, NAN, 5, 5.5])
    np.testing.assert_array_equal(out[:, 1], [1, 2, NAN, NAN])


def test_inputs_are_not_modified():
    block = np.array([[1.0, NAN], [3.0, 4.0]])
    before = block.copy()
    door.lookback_block(block)
    door.ema_block(block, 0.3)
    np.testing.assert_array_equal(block, before)
