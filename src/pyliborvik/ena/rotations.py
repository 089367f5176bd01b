"""The rotations of a fitted space, one registry entry each: :data:`ROTATIONS`.

Every rotation is named once here with what it needs (its checks), how it
is fitted and how the report and the methods paragraph describe it: the SVD,
the means rotation between two groups, or the generalized means rotation
with the groups as a categorical target or a numeric column as a continuous
target, adjusted for covariates by the extension's cross-validated Lasso.
Adding a rotation means adding an entry.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, NamedTuple, Sequence

import numpy as np

from .. import _pyliborvik as _ext
from .._convert import as_input
from ..errors import InputError
from .._text import series

__all__ = ["Rotation", "RotationKind", "ROTATIONS", "default_rotation", "orient_axes", "rotate"]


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
    kind : str
        A name in :data:`ROTATIONS`.
    group_rows : sequence of numpy.ndarray, optional
        Row numbers of each group's units ("means").
    target : numpy.ndarray, optional
        The target value of every unit ("target").
    covariates : numpy.ndarray (units × covariates), optional
        Columns to adjust the generalized means rotation for.

    Returns
    -------
    Rotation
        Every SVD axis oriented by :func:`orient_axes`; the first axis of the
        means and target rotations keeps its own orientation (towards the
        other groups, towards larger target values).
    """
    rotation = ROTATIONS[kind].fit(centred, line_weights, group_rows, target, covariates)
    return orient_axes(rotation, 0 if kind == "svd" else 1)


def orient_axes(rotation: Rotation, start: int = 0) -> Rotation:
    """The rotation with each axis from `start` on pointing towards its largest loading.

    An SVD axis is unique only up to its sign, which follows the order of the
    rows; flipping each axis so that its loading of largest magnitude is
    positive (the first such connection on a tie) makes the space the same
    whatever the order of the units (scikit-learn's ``svd_flip`` on the
    right singular vectors).
    """
    axes = rotation.axes[:, start:]
    if axes.size == 0:
        return rotation
    largest = axes[np.argmax(np.abs(axes), axis=0), np.arange(axes.shape[1])]
    signs = np.where(largest < 0, -1.0, 1.0)
    if (signs > 0).all():
        return rotation
    oriented = rotation.axes.copy()
    oriented[:, start:] *= signs
    return rotation._replace(axes=oriented)


def _svd(centred: np.ndarray, line_weights: np.ndarray, group_rows: Sequence[np.ndarray] | None,
         target: np.ndarray | None, covariates: np.ndarray | None) -> Rotation:
    return Rotation.of(_ext.rotation.ena_svd(centred))


def _target(centred: np.ndarray, line_weights: np.ndarray, group_rows: Sequence[np.ndarray] | None,
            target: np.ndarray | None, covariates: np.ndarray | None) -> Rotation:
    assert target is not None
    return Rotation.of(_target_rotation(centred, target, covariates))


def _means(centred: np.ndarray, line_weights: np.ndarray, group_rows: Sequence[np.ndarray] | None,
           target: np.ndarray | None, covariates: np.ndarray | None) -> Rotation:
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


def _adjusted(covariates: Sequence[str], lasso: str) -> str:
    return f", adjusted for {series(list(covariates))} {lasso}" if covariates else ""


def _two_groups(groups: Sequence[Any] | None, covariates: Sequence[str]) -> bool:
    return groups is not None and len(groups) == 3 and not covariates


def _check_svd(groups: Sequence[Any] | None, target: str | None, covariates: Sequence[str]) -> None:
    if covariates:
        raise InputError("covariates", "covariates adjust the means or target rotation; the SVD "
                                       "rotation takes none")


def _check_means(groups: Sequence[Any] | None, target: str | None, covariates: Sequence[str]) -> None:
    if groups is None:
        raise InputError("groups", "the means rotation needs groups (a column, or the column and "
                                   "two or more of its values)")
    if groups[0] in covariates:
        raise InputError("covariates", f"column '{groups[0]}' is also the group column")


def _check_target(groups: Sequence[Any] | None, target: str | None, covariates: Sequence[str]) -> None:
    if target is None:
        raise InputError("target", "the target rotation needs a target column")


def _svd_summary(groups: Sequence[Any] | None, target: str | None, covariates: Sequence[str]) -> str:
    return "SVD (axes of largest variance)"


def _svd_method(groups: Sequence[Any] | None, target: str | None, covariates: Sequence[str]) -> str:
    return "singular value decomposition"


def _means_summary(groups: Sequence[Any] | None, target: str | None, covariates: Sequence[str]) -> str:
    assert groups is not None
    column, values = groups[0], groups[1:]
    if _two_groups(groups, covariates):
        return (f"means rotation: {column} = {values[0]} against {values[1]} on the first axis, "
                f"pointing from {values[0]} (negative side) towards {values[1]}")
    return (f"generalized means rotation: the groups of {column} ({', '.join(map(str, values))}) "
            f"as a categorical target; the first axis spreads their means most"
            f"{_adjusted(covariates, '(cross-validated Lasso)')}, "
            f"pointing from {values[0]} (negative side) towards the other groups")


def _means_method(groups: Sequence[Any] | None, target: str | None, covariates: Sequence[str]) -> str:
    assert groups is not None
    if _two_groups(groups, covariates):
        column, value_a, value_b = groups[:3]
        return (f"a means rotation placing the difference between the mean networks of "
                f"{column} = {value_a} and {column} = {value_b} on the first axis (oriented "
                f"from {value_a} towards {value_b}), followed by singular value decomposition")
    return (f"a generalized means rotation with the groups of {groups[0]} "
            f"({series([str(v) for v in groups[1:]])}) as a categorical target, the first "
            f"axis spreading their means most{_adjusted(covariates, 'by a cross-validated Lasso')}, "
            "followed by singular value decomposition")


def _target_summary(groups: Sequence[Any] | None, target: str | None, covariates: Sequence[str]) -> str:
    return (f"generalized means rotation: towards larger {target} on the first axis"
            f"{_adjusted(covariates, '(cross-validated Lasso)')}")


def _target_method(groups: Sequence[Any] | None, target: str | None, covariates: Sequence[str]) -> str:
    return (f"a generalized means rotation placing the direction of larger {target} on the "
            f"first axis{_adjusted(covariates, 'by a cross-validated Lasso')}, followed by singular "
            "value decomposition")


# What a rotation is told about the fit: the groups (column, values...), the
# target column and the covariate columns.
_Describe = Callable[[Sequence[Any] | None, str | None, Sequence[str]], str]


@dataclass(frozen=True)
class RotationKind:
    """A rotation: its checks of the fit's options, its fit and its descriptions.

    Attributes
    ----------
    check : callable(groups, target, covariates)
        Refuses options the rotation cannot use (an InputError naming the option).
    fit : callable(centred, line_weights, group_rows, target, covariates) -> Rotation
    summary : callable(groups, target, covariates) -> str
        One line for the report's settings.
    method : callable(groups, target, covariates) -> str
        The phrase of the methods paragraph ("rotated by ...").
    """

    check: Callable[[Sequence[Any] | None, str | None, Sequence[str]], None]
    fit: Callable[..., Rotation]
    summary: _Describe
    method: _Describe


#: Every rotation by its name.
ROTATIONS: dict[str, RotationKind] = {
    "svd": RotationKind(_check_svd, _svd, _svd_summary, _svd_method),
    "means": RotationKind(_check_means, _means, _means_summary, _means_method),
    "target": RotationKind(_check_target, _target, _target_summary, _target_method),
}


def default_rotation(groups: Sequence[Any] | None, target: str | None) -> str:
    """The rotation used when none is named: towards a target, else between the groups, else the SVD."""
    return "target" if target is not None else "means" if groups is not None else "svd"
