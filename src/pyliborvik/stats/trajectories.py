"""Trajectories: how groups of units move through a space fitted to networks per slice.

A model fitted with ``slices`` (see :mod:`pyliborvik.slices`) holds one point
per unit and slice, all in one space. Here: each group's mean point per slice
with its interval, a polynomial curve through those means (the extension's
trajectory fit, degree chosen by leave-one-out cross-validation), the
integrated distance between two groups' curves, paired tests of each unit's
change from the first to the last slice, and a plot of the paths.

Needs pandas; the tests need SciPy and the plot matplotlib
(``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .. import _pyliborvik as _ext
from .._convert import as_input
from .._optional import require_pandas, require_scipy_stats
from .._text import free_name
from ..errors import InputError
from ..ena.options import dimension_pair
from ..ena.slices import slice_positions
from .ranks import EXACT, NORMAL, signed_rank_exact, signed_rank_p

if TYPE_CHECKING:
    import pandas as pd
    from ..ena.model import EnaModel
else:
    pd = require_pandas("pyliborvik.trajectories")

__all__ = ["trajectories", "trajectory_curves", "trajectory_distance", "trajectory_tests",
           "MIN_CURVE_SLICES", "Curve", "fitted_curves", "sliced"]

#: Slices a group's path needs before its fitted curve is drawn.
MIN_CURVE_SLICES = 5
# The columns of trajectory_curves, after its index.
_CURVE_COLUMNS = ("t", "mean", "ci_lower", "ci_upper", "fitted", "degree", "cv_error")


def sliced(model: EnaModel) -> str:
    slices = model.networks.slices
    if slices is None:
        raise InputError("slices", "the model was fitted without slices; fit it with slices=COLUMN")
    return slices


def _groups(model: EnaModel, groups: str | Sequence[Any] | None) -> tuple[str, dict[Any, np.ndarray]]:
    """The group column (or "group") and the rows of each group, in the order of the groups' values."""
    if groups is None and model.groups is None:
        return "group", {"all units": np.arange(len(model.points))}
    chosen = model.resolve_groups(groups)
    return chosen[0], dict(zip(chosen[1:], model.networks.group_rows(chosen)))


def _dims(model: EnaModel, dims: Sequence[int | str]) -> list[str]:
    return dimension_pair(model.dimensions, dims)


def trajectories(model: EnaModel, groups: str | Sequence[Any] | None = None,
                 conf_level: float | None = None) -> pd.DataFrame:
    """Each group's mean point per slice, with its t interval, in every kept dimension.

    Parameters
    ----------
    model : EnaModel
        Fitted with ``slices``.
    groups : str or (column, value, ...), optional
        A column constant within units (every value, in order of first
        appearance) or a column and some of its values. Default: the model's
        groups, or all units as one group.
    conf_level : float, optional
        Confidence level of the intervals; default: the model's.

    Returns
    -------
    pandas.DataFrame
        Indexed by group value and slice (slices in order; a slice without any
        unit of a group is left out), with ``t`` (the slice's time on [0, 1]:
        scaled values for numeric and date-time slices, equal steps
        otherwise), ``n`` (units), and per dimension its mean and
        ``<dim>_ci_lower``, ``<dim>_ci_upper`` (infinite for a single unit).
    """
    slices = sliced(model)
    level = model.conf_level if conf_level is None else float(conf_level)
    column, rows_of = _groups(model, groups)
    order = list(model.networks.slice_order)
    times = slice_positions(order)
    slice_of_row = pd.Index(order).get_indexer(model.points.index.get_level_values(slices))
    points = model.points.to_numpy()
    records, keys = [], []
    for value, rows in rows_of.items():
        for k, name in enumerate(order):
            chosen = rows[slice_of_row[rows] == k]
            if chosen.size == 0:
                continue
            ci = np.asarray(_ext.modeling.mean_ci(as_input(points[chosen]), conf_level=level))
            record: dict[str, float] = {"t": times[k], "n": chosen.size}
            for d, dim in enumerate(model.dimensions):
                record.update({dim: ci[d, 0], f"{dim}_ci_lower": ci[d, 1], f"{dim}_ci_upper": ci[d, 2]})
            records.append(record)
            keys.append((value, name))
    frame = pd.DataFrame(records, index=pd.MultiIndex.from_tuples(keys, names=[column, slices]))
    frame["n"] = frame["n"].astype(int)
    frame.attrs.update(conf_level=level)
    return frame


@dataclass(frozen=True)
class Curve:
    """The extension's polynomial fit through one group's mean points in two dimensions.

    ``t`` are the slices' times the fit went through, ``fitted`` (slices × 2)
    the curve's points there; ``coeffs_x`` and ``coeffs_y`` are what
    the extension's ``eval_curve`` and ``integrated_distance`` take.
    """

    degree: int
    cv_error: float
    t: np.ndarray
    fitted: np.ndarray
    coeffs_x: np.ndarray
    coeffs_y: np.ndarray

    def sample(self, n: int) -> np.ndarray:
        """The curve at `n` equally spaced times over the span of its slices, as (n × 2) points."""
        t = np.linspace(self.t[0], self.t[-1], n)
        return np.asarray(_ext.trajectory.eval_curve(self.coeffs_x, self.coeffs_y, t))


def fitted_curves(means: pd.DataFrame, dims: Sequence[str]) -> dict[Any, Curve]:
    """The curve through each group's means of :func:`trajectories` in `dims` (x, y), for each group
    with means at two slices or more, in the groups' order."""
    curves = {}
    for value, path in means.groupby(level=0, sort=False):
        if len(path) < 2:
            continue
        fit = _ext.trajectory.fit_poly(as_input(path[list(dims)].to_numpy()), as_input(path["t"].to_numpy()))
        curves[value] = Curve(int(fit["degree"]), float(fit["cv_error"]), np.asarray(fit["t"]),
                              np.asarray(fit["fitted_points"]), np.asarray(fit["coeffs_x"]),
                              np.asarray(fit["coeffs_y"]))
    return curves


def trajectory_curves(model: EnaModel, groups: str | Sequence[Any] | None = None,
                      dims: Sequence[int | str] = (0, 1)) -> pd.DataFrame:
    """A polynomial curve through each group's mean points, in two dimensions.

    The extension's trajectory fit (orthogonal basis, degree up to 3 chosen by
    its leave-one-out criterion, at most the number of slices less two) with
    the slices' times on [0, 1] as the curve's parameter.

    Parameters
    ----------
    model : EnaModel
        Fitted with ``slices``.
    groups : str or (column, value, ...), optional
        As for :func:`trajectories`.
    dims : two ints or names
        The dimensions giving x and y.

    Returns
    -------
    pandas.DataFrame
        Long: one row per group, slice and dimension (x, then y), indexed by
        the group column (or "group"), the slice column and ``dimension``, for
        each group with means at two slices or more. Columns: ``t`` (the
        slice's time on [0, 1]), ``mean`` with its t interval (``ci_lower``,
        ``ci_upper``, as in :func:`trajectories`), ``fitted`` (the curve at
        ``t``), and the curve's ``degree`` and leave-one-out ``cv_error``
        (the same on every row of a group). ``attrs`` holds ``conf_level``
        and ``dims`` (the x and y dimensions).

    Raises
    ------
    InputError
        Naming ``slices`` for a model fitted without them, ``groups`` or
        ``dims``.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"), slices="Activity")
    >>> from pyliborvik.stats.trajectories import trajectory_curves
    >>> curves = trajectory_curves(model)
    >>> curves.index.names
    FrozenList(['Condition', 'Activity', 'dimension'])
    >>> curves.columns.tolist()
    ['t', 'mean', 'ci_lower', 'ci_upper', 'fitted', 'degree', 'cv_error']
    """
    x_name, y_name = _dims(model, dims)
    means = trajectories(model, groups)
    names = [*means.index.names, free_name("dimension", means.index.names)]
    keys: list[Any] = []
    columns: dict[str, list[Any]] = {name: [] for name in _CURVE_COLUMNS}
    for value, curve in fitted_curves(means, (x_name, y_name)).items():
        path = means.xs(value, level=0, drop_level=False)
        # Rows by slice, then dimension: x and y of one mean point together.
        for k, (key, row) in enumerate(path.iterrows()):
            for d, dim in enumerate((x_name, y_name)):
                keys.append((*key, dim))
                for name, cell in zip(_CURVE_COLUMNS, (row["t"], row[dim], row[f"{dim}_ci_lower"],
                                                       row[f"{dim}_ci_upper"], curve.fitted[k, d],
                                                       curve.degree, curve.cv_error)):
                    columns[name].append(cell)
    index = pd.MultiIndex.from_tuples(keys, names=names) if keys else \
        pd.MultiIndex.from_arrays([[]] * len(names), names=names)
    frame = pd.DataFrame(columns, index=index).astype({"degree": int})
    frame.attrs.update(conf_level=means.attrs["conf_level"], dims=(x_name, y_name))
    return frame


def trajectory_distance(model: EnaModel, groups: str | Sequence[Any] | None = None,
                        dims: Sequence[int | str] = (0, 1)) -> float:
    """The integrated distance between two groups' fitted curves.

    The integral over time of the distance between the two curves of
    :func:`trajectory_curves` (the extension's Gauss–Legendre rule), over the
    span of slices both groups have (the whole [0, 1] when both have all).

    Parameters
    ----------
    model : EnaModel
        Fitted with ``slices``.
    groups : (column, value_a, value_b), optional
        Default: the model's groups.
    dims : two ints or names
        The dimensions giving x and y.

    Returns
    -------
    float
        NaN when a group has fewer than two slices.

    Raises
    ------
    InputError
        Naming ``groups`` when they are not two, ``slices`` for a model fitted
        without them, or ``dims``.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"), slices="Activity")
    >>> from pyliborvik.stats.trajectories import trajectory_distance
    >>> bool(trajectory_distance(model) > 0)
    True
    """
    column, rows_of = _groups(model, groups)
    if len(rows_of) != 2:
        raise InputError("groups", f"the distance is between two groups, got {len(rows_of)}")
    curves = fitted_curves(trajectories(model, (column, *rows_of)), _dims(model, dims))
    if len(curves) != 2:
        return math.nan
    a, b = (curves[value] for value in rows_of)
    start = max(a.t[0], b.t[0])
    end = min(a.t[-1], b.t[-1])
    return float(_ext.trajectory.integrated_distance(a.coeffs_x, a.coeffs_y, b.coeffs_x, b.coeffs_y,
                                                     t_start=start, t_end=end))


def _signed_rank(changes: np.ndarray) -> tuple[float, float, str | None]:
    """V (sum of the ranks of the positive changes), its two-sided p-value and how p was computed.

    Zero changes are dropped; exact below 50 changes without ties or zeros,
    else the normal approximation with tie and continuity correction (base R's
    choice).
    """
    nonzero = changes[changes != 0]
    if nonzero.size == 0:
        return math.nan, math.nan, None
    stats = require_scipy_stats("the paired tests of trajectories")
    ranks = stats.rankdata(np.abs(nonzero))
    v = float(ranks[nonzero > 0].sum())
    if signed_rank_exact(changes):
        return v, signed_rank_p(v, nonzero.size), EXACT
    test = stats.wilcoxon(nonzero, zero_method="wilcox", correction=True, method="asymptotic")
    return v, float(test.pvalue), NORMAL


def trajectory_tests(model: EnaModel, groups: str | Sequence[Any] | None = None) -> pd.DataFrame:
    """Each unit's change from the first to the last slice: paired tests per group and dimension.

    The pairs are the units with a point at both the first and the last slice
    of the model (in slice order).

    Parameters
    ----------
    model : EnaModel
        Fitted with ``slices``.
    groups : str or (column, value, ...), optional
        As for :func:`trajectories`.

    Returns
    -------
    pandas.DataFrame
        Indexed by group value and dimension: ``first`` and ``last`` slice,
        ``n`` (units with both), ``mean_first``, ``mean_last``, ``mean_change``
        (last − first), the paired t test (``t``, ``df``, ``p_t``) and the
        Wilcoxon signed-rank test (``V``, the sum of the ranks of the
        positive changes, ``p_V``, and ``V_method``: "exact" with fewer than
        50 pairs and no zero or tied changes, else "normal approximation" with
        continuity correction). Tests need two units (NaN otherwise).
    """
    slices = sliced(model)
    column, rows_of = _groups(model, groups)
    order = list(model.networks.slice_order)
    first, last = order[0], order[-1]
    index = model.points.index
    units = pd.factorize(index.droplevel(slices))[0]
    slice_values = index.get_level_values(slices)
    points = model.points.to_numpy()
    stats = require_scipy_stats("the paired tests of trajectories")
    records, keys = [], []
    for value, rows in rows_of.items():
        at_first = pd.Series(rows[slice_values[rows] == first])
        at_last = pd.Series(rows[slice_values[rows] == last])
        pairs = pd.merge(pd.DataFrame({"unit": units[at_first], "a": at_first}),
                         pd.DataFrame({"unit": units[at_last], "b": at_last}), on="unit")
        before, after = points[pairs["a"].to_numpy()], points[pairs["b"].to_numpy()]
        for d, dim in enumerate(model.dimensions):
            change = after[:, d] - before[:, d]
            n = len(change)
            t = p_t = v = p_v = math.nan
            v_method = None
            if n >= 2:
                if np.ptp(change) > 0:
                    test = stats.ttest_rel(after[:, d], before[:, d])
                    t, p_t = float(test.statistic), float(test.pvalue)
                v, p_v, v_method = _signed_rank(change)
            records.append({"first": first, "last": last, "n": n,
                            "mean_first": before[:, d].mean() if n else math.nan,
                            "mean_last": after[:, d].mean() if n else math.nan,
                            "mean_change": change.mean() if n else math.nan,
                            "t": t, "df": n - 1 if n >= 2 else math.nan, "p_t": p_t, "V": v, "p_V": p_v,
                            "V_method": v_method})
            keys.append((value, dim))
    return pd.DataFrame(records, index=pd.MultiIndex.from_tuples(keys, names=[column, "dimension"]))
