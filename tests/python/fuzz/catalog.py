"""Representative well-formed calls of every public function, and calls that
fail inside the library, for the leak and thread tests.

Inputs are fixed (seeded) and large enough that a leaked result or argument
copy shows up in the heap after a few hundred calls.
"""

from __future__ import annotations

import numpy as np

_rng = np.random.default_rng(20240611)

CODES = (_rng.random((150, 6)) < 0.4).astype(float)
POINTS = _rng.normal(size=(80, 5))
CENTRED = POINTS - POINTS.mean(axis=0)
CENTROIDS = POINTS + 0.3 * _rng.normal(size=POINTS.shape)
ADJ = _rng.random((80, 15))  # 6 codes, undirected
LINE_WEIGHTS = _rng.random((80, 36))  # 6 codes, directed
ROW_CONN = np.floor(_rng.random((100, 36)) * 3)
UNIT_ROWS = list(range(5, 150, 7))
LOOKUP = np.stack([_rng.integers(0, 2, 150), _rng.integers(0, 3, 150)], axis=1).astype(np.int32)
TENSOR = np.concatenate([_rng.random(6), _rng.integers(1, 5, 6).astype(float)])  # weights, then windows
TIMES = np.arange(150, dtype=float)
BLOCK = _rng.poisson(1.0, size=(120, 10)).astype(float)
BLOCK[5, 3] = np.nan
SEGMENTS = [i // 30 for i in range(120)]
TRAJ = np.column_stack([np.linspace(0, 1, 30) ** 2, np.sin(np.linspace(0, 3, 30))]) + 0.01 * _rng.normal(size=(30, 2))
TURNS_A = _rng.normal(size=(40, 2))
TURNS_B = _rng.normal(size=(35, 2))
CONVERSATIONS = [_rng.normal(size=(40, 3)), _rng.normal(size=(30, 3)), _rng.normal(size=(12, 3))]
AXES = np.linalg.qr(_rng.normal(size=(5, 2)))[0]


def _unit_axis():
    a = _rng.normal(size=5)
    return a / np.linalg.norm(a)


AXIS = _unit_axis()
GROUP_A = list(range(0, 40))
GROUP_B = list(range(40, 80))
X_MODEL = np.column_stack([POINTS[:, 0] + 0.5 * _rng.normal(size=80), _rng.normal(size=80)])
X_TARGET = X_MODEL[:, 0].copy()
CATEGORIES = (np.arange(80) % 2).astype(float)


class OnesDecay:
    """Decay of accumulate_unit: weight 1 for every earlier row."""

    def __call__(self, distances):
        return np.ones(distances.size)


class RowsDecay:
    """Decay of accumulate_unit_with_rows: weight falling with distance."""

    def __call__(self, unit_row, ground):
        return np.exp(-(unit_row - ground) / 4.0)


def _gmr(**over):
    args = dict(V=CENTRED, x_model=X_MODEL, x_target=X_TARGET, x1_cols=[0], x_categorical=False, x_n_groups=0,
                x_subset=[], has_y=False, y_model=np.zeros((0, 0)), y_target=np.zeros(0), y1_cols=[],
                y_categorical=False, y_n_groups=0, n_lambda=8, k_folds=4, lasso_eps=0.01)
    args.update(over)
    return args


def ex(*args, **kwargs):
    return (args, kwargs)


# Calls that succeed, by function.
CALLS = {
    "adjacency.choose_two": [ex(1000)],
    "adjacency.connection_indices": [ex(80), ex(80, 1)],
    "adjacency.code_connections": [ex(_rng.normal(size=100))],
    "adjacency.fold_directed_network": [ex(_rng.normal(size=10000))],
    "adjacency.network_to_vector": [ex(_rng.normal(size=(60, 60))), ex(_rng.normal(size=(60, 60)), False)],
    "adjacency.connection_names": [ex([f"code{i}" for i in range(40)])],
    "normalization.normalize_networks": [ex(np.vstack([ADJ, np.zeros((1, 15)), np.full((1, 15), np.nan)]))],
    "normalization.scale_networks": [ex(ADJ)],
    "modeling.center_points": [ex(POINTS)],
    "modeling.ena_correlation": [ex(POINTS[:60], CENTROIDS[:60], 0.9)],
    "modeling.mean_ci": [ex(POINTS, 0.95)],
    "modeling.outlier_ci": [ex(POINTS, 1.5)],
    "modeling.group_stats": [ex(POINTS[:30], POINTS[30:55])],
    "modeling.node_positions": [ex(ADJ, CENTRED, 3)],
    "modeling.directed_node_positions": [ex(LINE_WEIGHTS, CENTRED, 3)],
    "modeling.directed_node_positions_combine_pairs": [ex(LINE_WEIGHTS, CENTRED[:, :3], 3)],
    "accumulation.connection_matrix": [ex(CODES[3], CODES[4]), ex(CODES[3], CODES[4], 0.5, False)],
    "accumulation.accumulate_stanza": [ex(CODES, 3, 1, False, False), ex(CODES, 4, 0, True, True)],
    "accumulation.row_connections": [ex(CODES, False)],
    "accumulation.rolling_window_sum": [ex(CODES, 4)],
    "accumulation.flat_index": [ex([1, 2, 1], [3, 4, 2])],
    "accumulation.accumulate_unit": [ex(CODES, UNIT_ROWS, OnesDecay()), ex(CODES, UNIT_ROWS, OnesDecay(), True)],
    "accumulation.accumulate_unit_with_rows": [ex(CODES, UNIT_ROWS, RowsDecay(), True)],
    "accumulation.apply_tensor_unit": [
        ex(TENSOR, [2, 3, 2], [0], [1], [2], LOOKUP, UNIT_ROWS, CODES, TIMES),
        ex(np.array([1.0, 3.0]), [2], [], [], [], LOOKUP, UNIT_ROWS, CODES, TIMES, False)],
    "accumulation.aggregate_row_connections": [ex(ROW_CONN, 6, False, "sqrt"), ex(ROW_CONN, 6, True, True)],
    "accumulation.finalize_row_connections": [ex(ROW_CONN, 6, False, "binary"), ex(ROW_CONN, 6, True, "LOG")],
    "rotation.ena_svd": [ex(CENTRED)],
    "rotation.deflate": [ex(CENTRED, AXIS)],
    "rotation.orthogonal_svd": [ex(CENTRED, AXES, ["A", "B"])],
    "rotation.complete_rotation": [ex(CENTRED, AXES, ["GMR1", "GMR2"])],
    "rotation.means_rotation": [ex(POINTS, [[GROUP_A, GROUP_B]]), ex(POINTS, [(GROUP_A[:20], GROUP_B), [GROUP_B[:10], GROUP_A]])],
    "rotation.generalized_means_rotation": [
        ex(**_gmr()),
        ex(**_gmr(x_model=CATEGORIES[:, None], x_target=CATEGORIES, x_categorical=True, x_n_groups=2,
                  has_y=True, y_model=X_MODEL, y_target=X_TARGET, y1_cols=[0]))],
    "door.lookback_block": [ex(BLOCK, 5, True, True, SEGMENTS), ex(BLOCK)],
    "door.ema_block": [ex(BLOCK, 0.3, SEGMENTS)],
    "trajectory.fit_poly": [ex(TRAJ), ex(TRAJ, np.linspace(0, 2, 30), 4, 0, "aic", "raw")],
    "trajectory.eval_curve": [ex(np.array([0.1, 1.0, -2.0, 0.5]), np.array([0.0, 0.3]), np.linspace(0, 1, 500))],
    "trajectory.eval_derivatives": [ex(np.array([0.1, 1.0, -2.0, 0.5]), np.array([0.0, 0.3, 1.0]),
                                       np.linspace(0, 1, 500))],
    "trajectory.integrated_distance": [ex(np.array([0.0, 1.0]), np.array([1.0, 0.0, 2.0]), np.array([0.5]),
                                          np.array([0.0, -1.0]), 0.1, 0.9)],
    "trajectory.lagged_distance": [ex(np.array([0.0, 1.0]), np.array([1.0, 0.0, 2.0]), np.array([0.5, 0.9]),
                                      np.array([0.0, -1.0]), 0.2)],
    "trajectory.signed_turn_lag": [ex(TURNS_A, TURNS_B, np.arange(40.0), np.arange(35.0) * 1.1, 2)],
    "trajectory.sweep_signed_turn_lags": [ex(TURNS_A, TURNS_B, np.arange(40.0), np.arange(35.0) * 1.1, 6)],
    "trajectory.dist_dist_correlation": [ex(POINTS[:50, :3], CENTROIDS[:50, :2])],
    "ccd.ccd_window": [ex(CONVERSATIONS, 8, 10)],
}


class RaisingDecay:
    def __call__(self, *args):
        raise KeyError("decay failed")


class ShortDecay:
    def __call__(self, *args):
        return np.ones(1)


# Calls that fail inside the library or in argument conversion, by function.
FAILING = {
    "adjacency.network_to_vector": [ex(np.zeros((3, 4)), False), ex(np.zeros(3))],
    "adjacency.connection_names": [ex([1, 2])],
    "normalization.normalize_networks": [ex(np.zeros((2, 2, 2)))],
    "modeling.center_points": [ex(np.zeros((0, 3)))],
    "modeling.ena_correlation": [ex(POINTS[:1], CENTROIDS[:1])],
    "modeling.outlier_ci": [ex(np.full((3, 2), np.nan))],
    "modeling.group_stats": [ex(np.full((3, 2), np.nan), POINTS)],
    "modeling.node_positions": [ex(np.full((4, 3), np.nan), POINTS[:4], 1), ex(ADJ, CENTRED, 9)],
    "modeling.directed_node_positions_combine_pairs": [ex(LINE_WEIGHTS[:3], CENTRED[:3], 5)],
    "accumulation.connection_matrix": [ex(CODES[0], CODES[1, :4])],
    "accumulation.flat_index": [ex([1], [2, 3])],
    "accumulation.accumulate_unit": [ex(CODES, UNIT_ROWS, RaisingDecay()), ex(CODES, UNIT_ROWS, ShortDecay()),
                                     ex(CODES, [400], OnesDecay())],
    "accumulation.accumulate_unit_with_rows": [ex(CODES, UNIT_ROWS, RaisingDecay()), ex(CODES, UNIT_ROWS, ShortDecay())],
    "accumulation.aggregate_row_connections": [ex(ROW_CONN, 6, False, "max"), ex(ROW_CONN, 5)],
    "accumulation.finalize_row_connections": [ex(ROW_CONN, 6, False, 1)],
    "rotation.ena_svd": [ex(np.full((3, 3), np.inf))],
    "rotation.deflate": [ex(CENTRED, AXIS[:3])],
    "rotation.orthogonal_svd": [ex(CENTRED, AXES, ["A"])],
    "rotation.complete_rotation": [ex(CENTRED, AXES[:4], ["A", "B"])],
    "rotation.means_rotation": [ex(POINTS, []), ex(POINTS, [[GROUP_A, [500]]])],
    "rotation.generalized_means_rotation": [ex(**_gmr(x_target=np.ones(80)))],
    "door.lookback_block": [ex(BLOCK, 5, 1)],
    "trajectory.fit_poly": [ex(TRAJ[:1]), ex(TRAJ, None, 3, 0, "loocv", "legendre")],
    "trajectory.eval_curve": [ex(np.zeros((2, 2)), np.zeros(2), np.zeros(2))],
    "ccd.ccd_window": [ex([CONVERSATIONS[0], np.ones((30, 4))], 3, 10), ex((CONVERSATIONS[0],))],
}
