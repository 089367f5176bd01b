"""Faults the robustness suite found, kept as regular tests."""

import numpy as np
import pytest

from fuzzkit import guarded_call, lookup

I32_MAX = 2**31 - 1


def _need(qualname):
    return lookup(qualname)


@pytest.mark.parametrize("ordered", [False, True])
def test_result_too_wide_for_numpy_is_refused_cleanly(ordered):
    # Zero rows of a width no NumPy array can describe: the export used to
    # overflow the byte stride before NumPy refused the shape.
    fn = _need("accumulation.finalize_row_connections")
    with guarded_call(), pytest.raises((ValueError, MemoryError)):
        fn(np.zeros((0, 0)), I32_MAX, ordered, "binary")


@pytest.mark.parametrize("qualname, weights", [
    ("modeling.node_positions", np.array([[1.0], [2.0], [0.5]])),
    ("modeling.directed_node_positions", np.array([[0.0, 1.0, 2.0, 0.0]] * 3)),
    ("modeling.directed_node_positions_combine_pairs", np.array([[0.0, 1.0, 2.0, 0.0]] * 2)),
])
def test_num_dims_far_beyond_the_points_fails_without_a_giant_allocation(qualname, weights):
    # 2 codes and 2**31 - 1 dimensions would ask for 32 GB of node
    # coordinates; the points have 2 columns, so the call can only fail.
    fn = _need(qualname)
    points = np.arange(2.0 * weights.shape[0]).reshape(-1, 2)
    with guarded_call(), pytest.raises((IndexError, ValueError, RuntimeError)):
        fn(weights, points, I32_MAX)
