"""Rotations of a fitted space by the units' groups or by a target column.

:func:`rotate` picks the rotation: the SVD, the means rotation between two
groups, or the generalized means rotation with the groups as a categorical
target or a numeric column as a continuous target, adjusted for covariates
by the extension's cross-validated Lasso.
"""

from __future__ import annotations

from typing import Any, NamedTuple, Sequence

import numpy as np

from . import _pyliborvik as _ext
from ._convert import as_input
from .errors import InputError

__all__ = ["Rotation", "rotate"]


class Rotation(NamedTuple):
    """A full rotation: its axes (connections × axes), eigenvalues and axis names."""

    axes: np.ndarray
    eigenvalues: np.ndarray
    names: list[str]

    @classmethod
    def of(cls, result: Any) -> Rotation:
        """From the extension's RotationResult."""
        return cls(np.asarray(result.rotation), np.asarray(result.eigenvalues), list(result.column_names))

# The y-axis arguments of the generalized means rotation, unused: the second axis is an SVD axis.
_NO_Y: tuple[np.ndarray, np.ndarray, list[int], bool, int] = (np.zeros((0, 0)), np.zeros(0), [], False, 0)


def rotate(centred: np.ndarray, line_weights: np.ndarray, kind: str, group_rows: Sequence[np.ndarray] | None,
           target: np.ndarray | None, covariates: np.ndarray | None) -> Rotation:
    """The rotation of the centred networks.

    Parameters
    ----------
    centred : numpy.ndarray (units × connections)
        The centred line weights.
    line_weights : numpy.ndarray (units × connections)
        The line weights (the means rotation centres them itself).
    kind : {"svd", "means", "target"}
    group_rows : sequence of numpy.ndarray, optional
        Row numbers of each group's units ("means").
    target : numpy.ndarray, optional
        The target value of every unit ("target").
    covariates : numpy.ndarray (units × covariates), optional
        Columns to adjust the generalized means rotation for.

    Returns
    -------
    Rotation
    """
    if kind == "svd":
        return Rotation.of(_ext.rotation.ena_svd(centred))
    if kind == "target":
        assert target is not None
        return Rotation.of(_target_rotation(centred, target, covariates))
    assert group_rows is not None
    if len(group_rows) == 2 and covariates is None:
        rows_a, rows_b = group_rows
        try:
            rotation = Rotation.of(_ext.rotation.means_rotation(line_weights,
                                                                [[rows_a.tolist(), rows_b.tolist()]]))
        except ValueError as error:
            raise InputError(
                "groups", f"the means rotation failed ({error}); the two groups' mean networks "
                "probably coincide"
            ) from error
    else:
        rotation = _group_rotation(centred, group_rows, covariates)
    return _from_first_group(rotation, centred, group_rows)


def _from_first_group(rotation: Rotation, centred: np.ndarray, group_rows: Sequence[np.ndarray]) -> Rotation:
    """The rotation with its first axis pointing from the first group's mean towards the other groups'.

    The rotations' own sign of the first axis follows their numerical steps,
    not the groups; this puts the first group on the negative side, for two
    groups and for more alike.
    """
    first = centred[group_rows[0]].mean(axis=0)
    others = centred[np.concatenate(group_rows[1:])].mean(axis=0)
    if (others - first) @ rotation.axes[:, 0] >= 0:
        return rotation
    axes = rotation.axes.copy()
    axes[:, 0] *= -1
    return rotation._replace(axes=axes)


def _group_rotation(centred: np.ndarray, group_rows: Sequence[np.ndarray],
                    covariates: np.ndarray | None) -> Rotation:
    """Generalized means rotation with the groups as a categorical target.

    GMR1 is the leading eigenvector of the between-group scatter
    Σ n_g (m_g − m)(m_g − m)ᵀ of the group means (after the covariates'
    share is removed); the rest is filled by an SVD of what it leaves.
    """
    in_groups = np.concatenate(group_rows)
    if covariates is None:
        # Without covariates the extension reads a categorical target as a number
        # (a trend over the group labels), which is the group difference only for
        # two groups; the between-group scatter of the means is taken here instead.
        points = centred[in_groups]
        overall = points.mean(axis=0)
        scatter = np.zeros((centred.shape[1], centred.shape[1]))
        for rows in group_rows:
            gap = centred[rows].mean(axis=0) - overall
            scatter += len(rows) * np.outer(gap, gap)
        eigenvalues, eigenvectors = np.linalg.eigh(scatter)
        if not eigenvalues[-1] > 1e-12 * max(1.0, float(np.abs(points).max(initial=0.0))) ** 2:
            raise InputError("groups", "the groups' mean networks coincide; no axis separates them")
        axis = eigenvectors[:, -1]
        result = _ext.rotation.complete_rotation(centred, as_input(axis[:, None]), ["GMR1"])
    else:
        n_groups = len(group_rows)
        # Labels 1 … k (no group 0): the extension's extra step that keeps the
        # second axis orthogonal to the difference of groups 0 and 1 would tilt
        # it off the first axis when there are three or more groups.
        labels = np.full(len(centred), n_groups + 1.0)
        indicators = np.zeros((len(centred), n_groups - 1))
        for g, rows in enumerate(group_rows):
            labels[rows] = g + 1
            if g > 0:
                indicators[rows, g - 1] = 1.0
        model = as_input(np.hstack([indicators, covariates]))
        result = _gmr(centred, model, labels, list(range(n_groups - 1)), True, n_groups + 1,
                      sorted(in_groups.tolist()), "groups")
    return Rotation.of(result)


def _target_rotation(centred: np.ndarray, target: np.ndarray, covariates: np.ndarray | None) -> Any:
    """Generalized means rotation towards larger values of a continuous target."""
    columns = [target[:, None]] + ([covariates] if covariates is not None else [])
    return _gmr(centred, as_input(np.hstack(columns)), as_input(target), [0], False, 0, [], "target")


def _gmr(centred: np.ndarray, model: np.ndarray, target: np.ndarray, target_columns: list[int],
         categorical: bool, n_groups: int, subset: list[int], option: str) -> Any:
    try:
        return _ext.rotation.generalized_means_rotation(
            centred, model, as_input(target), target_columns, categorical, n_groups, subset, False, *_NO_Y)
    except RuntimeError as error:
        if "zero norm" not in str(error):
            raise
        raise InputError(option, "no direction of the networks follows it once the covariates are "
                                 f"accounted for ({error})") from error
