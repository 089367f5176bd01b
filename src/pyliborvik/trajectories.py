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
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from . import _pyliborvik as _ext
from ._convert import as_input
from ._optional import require_pandas, require_scipy_stats
from .errors import InputError
from .slices import slice_positions
from .table import rows_with_value

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

    from .model import EnaModel
else:
    pd = require_pandas("pyliborvik.trajectories")

__all__ = ["trajectories", "trajectory_curves", "trajectory_distance", "trajectory_tests",
           "plot_trajectories", "MIN_CURVE_SLICES"]

#: Slices a group's path needs before its fitted curve is drawn.
MIN_CURVE_SLICES = 5
# Beyond the colour-blind safe pair of the other plots, for more groups.
_MORE_COLORS = ("#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#000000")


def _sliced(model: EnaModel) -> str:
    slices = model.networks.slices
    if slices is None:
        raise InputError("slices", "the model was fitted without slices; fit it with slices=COLUMN")
    return slices


def _groups(model: EnaModel, groups: str | Sequence[Any] | None) -> tuple[str, dict[Any, np.ndarray]]:
    """The group column (or "group") and the rows of each group, in order."""
    if groups is None:
        groups = model.groups
    if groups is None:
        return "group", {"all units": np.arange(len(model.points))}
    if isinstance(groups, str):
        column, wanted = groups, list(pd.unique(model.unit_values(groups)))
    else:
        try:
            column, *wanted = list(groups)
        except (TypeError, ValueError):
            raise InputError("groups", f"expected a column or (column, value, ...), got {groups!r}") from None
        if not isinstance(column, str) or not wanted:
            raise InputError("groups", f"expected a column or (column, value, ...), got {groups!r}")
    values = model.unit_values(column)
    return column, {value: rows_with_value(values, column, value) for value in wanted}


def _dims(model: EnaModel, dims: Sequence[int | str]) -> list[str]:
    from .plots import _dims as plot_dims  # the plots' check of a pair of dimensions

    return plot_dims(model, dims)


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
    slices = _sliced(model)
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


def trajectory_curves(model: EnaModel, groups: str | Sequence[Any] | None = None,
                      dims: Sequence[int | str] = (0, 1)) -> dict[Any, dict[str, Any]]:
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
    dict of group value -> dict
        The fit's result (``degree``, ``coeffs_x``, ``coeffs_y``, ``cv_error``,
        ``t``, ``fitted_points``, ...) with ``dims``, for each group with means
        at two slices or more.
    """
    x_name, y_name = _dims(model, dims)
    means = trajectories(model, groups)
    curves = {}
    for value, path in means.groupby(level=0, sort=False):
        if len(path) < 2:
            continue
        fitted = dict(_ext.trajectory.fit_poly(as_input(path[[x_name, y_name]].to_numpy()),
                                                as_input(path["t"].to_numpy())))
        fitted["dims"] = (x_name, y_name)
        curves[value] = fitted
    return curves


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

    Returns
    -------
    float
        NaN when a group has fewer than two slices.
    """
    column, rows_of = _groups(model, groups)
    if len(rows_of) != 2:
        raise InputError("groups", f"the distance is between two groups, got {len(rows_of)}")
    curves = trajectory_curves(model, (column, *rows_of), dims)
    if len(curves) != 2:
        return math.nan
    a, b = (curves[value] for value in rows_of)
    start = max(a["t"][0], b["t"][0])
    end = min(a["t"][-1], b["t"][-1])
    return float(_ext.trajectory.integrated_distance(a["coeffs_x"], a["coeffs_y"], b["coeffs_x"],
                                                     b["coeffs_y"], t_start=start, t_end=end))


def _signed_rank(changes: np.ndarray) -> tuple[float, float]:
    """V (sum of the ranks of the positive changes) and its two-sided p-value.

    Zero changes are dropped; exact below 50 changes without ties or zeros,
    else the normal approximation with tie and continuity correction.
    """
    nonzero = changes[changes != 0]
    if nonzero.size == 0:
        return math.nan, math.nan
    stats = require_scipy_stats("the paired tests of trajectories")
    ranks = stats.rankdata(np.abs(nonzero))
    exact = nonzero.size < 50 and nonzero.size == changes.size and np.unique(ranks).size == ranks.size
    test = stats.wilcoxon(nonzero, zero_method="wilcox", correction=not exact,
                          method="exact" if exact else "asymptotic")
    return float(ranks[nonzero > 0].sum()), float(test.pvalue)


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
        positive changes, and ``p_V``). Tests need two units (NaN otherwise).
    """
    slices = _sliced(model)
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
            if n >= 2:
                if np.ptp(change) > 0:
                    test = stats.ttest_rel(after[:, d], before[:, d])
                    t, p_t = float(test.statistic), float(test.pvalue)
                v, p_v = _signed_rank(change)
            records.append({"first": first, "last": last, "n": n,
                            "mean_first": before[:, d].mean() if n else math.nan,
                            "mean_last": after[:, d].mean() if n else math.nan,
                            "mean_change": change.mean() if n else math.nan,
                            "t": t, "df": n - 1 if n >= 2 else math.nan, "p_t": p_t, "V": v, "p_V": p_v})
            keys.append((value, dim))
    return pd.DataFrame(records, index=pd.MultiIndex.from_tuples(keys, names=[column, "dimension"]))


def plot_trajectories(model: EnaModel, groups: str | Sequence[Any] | None = None, *,
                      dims: Sequence[int | str] = (0, 1), title: str | None = None,
                      show_curves: bool = True) -> Figure:
    """Draw each group's mean point per slice as a path with arrows and intervals.

    Parameters
    ----------
    model : EnaModel
        Fitted with ``slices``.
    groups : str or (column, value, ...), optional
        As for :func:`trajectories`.
    dims : two ints or names
        The dimensions on the x and y axes.
    title : str, optional
        Overrides the automatic title.
    show_curves : bool
        For a path of at least five slices, also draw the curve of
        :func:`trajectory_curves`.

    Returns
    -------
    matplotlib.figure.Figure
    """
    from matplotlib.lines import Line2D

    from .plots import COLOR_A, COLOR_B, _draw_mean, _new_figure

    x_name, y_name = _dims(model, dims)
    slices = _sliced(model)
    means = trajectories(model, groups)
    curves = trajectory_curves(model, groups, (x_name, y_name)) if show_curves else {}
    fig = _new_figure()
    ax = fig.add_subplot()
    ax.axhline(0, color="#DDDDDD", lw=0.8, zorder=0)
    ax.axvline(0, color="#DDDDDD", lw=0.8, zorder=0)
    colors = (COLOR_A, COLOR_B, *_MORE_COLORS)
    handles = []
    for g, (value, path) in enumerate(means.groupby(level=0, sort=False)):
        color = colors[g % len(colors)]
        xy = path[[x_name, y_name]].to_numpy()
        for (x0, y0), (x1, y1) in zip(xy[:-1], xy[1:]):
            ax.annotate("", xy=(x1, y1), xytext=(x0, y0), zorder=4,
                        arrowprops=dict(arrowstyle="-|>", color=color, lw=1.6, mutation_scale=14,
                                        shrinkA=5, shrinkB=6))
        for k, (name, row) in enumerate(path.iterrows()):
            ci = np.array([[row[x_name], row[f"{x_name}_ci_lower"], row[f"{x_name}_ci_upper"]],
                           [row[y_name], row[f"{y_name}_ci_lower"], row[f"{y_name}_ci_upper"]]])
            _draw_mean(ax, ci, color, 5 if 0 < k < len(path) - 1 else 7, "white", 1.0)
            ax.annotate(str(name[1]), (row[x_name], row[y_name]), textcoords="offset points",
                        xytext=(6, 6), fontsize=7.5, color=color, zorder=8)
        label = f"{value} (n = {int(path['n'].max())})"
        handles.append(Line2D([], [], marker="s", color=color, label=label))
        curve = curves.get(value)
        if curve is not None and len(path) >= MIN_CURVE_SLICES:
            t = np.linspace(curve["t"][0], curve["t"][-1], 200)
            drawn = np.asarray(_ext.trajectory.eval_curve(curve["coeffs_x"], curve["coeffs_y"], t))
            ax.plot(drawn[:, 0], drawn[:, 1], color=color, lw=1.2, ls="--", alpha=0.8, zorder=3)
            handles.append(Line2D([], [], color=color, ls="--",
                                  label=f"{value}: fitted curve (degree {curve['degree']})"))
    level = means.attrs["conf_level"]
    handles.append(Line2D([], [], color="#555555", marker="|", ls="",
                          label=f"{100 * level:.0f}% CI of each mean"))
    cumulative = " (cumulative)" if model.networks.cumulative else ""
    ax.set_xlabel(model.axis_label(x_name))
    ax.set_ylabel(model.axis_label(y_name))
    ax.set_title(title if title is not None else f"Mean trajectories over {slices}{cumulative}",
                 fontsize=11)
    ax.margins(0.12)
    fig.legend(handles=handles, loc="outside lower center", ncol=2, fontsize=8.5, frameon=False)
    return fig
