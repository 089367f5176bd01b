"""The one style of every figure: group colours and markers, dimensions, group means.

Static plots, interactive figures and trajectory plots take their palette
from here, so a group has the same colour in every output.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .. import _pyliborvik as _ext
from .._convert import as_input
from .._optional import require_matplotlib
from ..ena.options import dimension_pair

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from ..ena.model import EnaModel

__all__ = ["COLOR_A", "COLOR_B", "COLOR_NEUTRAL", "COLOR_OTHER", "GROUP_COLORS", "group_color", "group_marker",
           "count_label", "count_text", "plot_dims", "group_mean_ci", "draw_mean", "plot_axes",
           "add_legend", "FIGSIZE"]

COLOR_A = "#0072B2"  # blue: first group (colour-blind safe pair with vermillion)
COLOR_B = "#D55E00"  # vermillion: second group
COLOR_NEUTRAL = "#3B3B3B"
COLOR_OTHER = "#B0B0B0"
#: Colours of the groups in order: the Okabe–Ito colour-blind safe palette
#: (its yellow darkened to read on white).
GROUP_COLORS = (COLOR_A, COLOR_B, "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#8C6D1F", "#000000")
_GROUP_MARKERS = ("o", "^", "s", "D", "v", "P", "X", "*")
#: Size of a figure drawn for a printed page (one column and a half), inches.
FIGSIZE = (6.8, 6.4)


def group_color(k: int) -> str:
    """Colour of the k-th group (0-based); colours repeat after eight groups, markers after that."""
    return GROUP_COLORS[k % len(GROUP_COLORS)]


def group_marker(k: int) -> str:
    """Marker of the k-th group (0-based), so that groups sharing a colour still differ."""
    return _GROUP_MARKERS[(k // len(GROUP_COLORS) + k) % len(_GROUP_MARKERS)]


def _row_numbers(rows: np.ndarray) -> np.ndarray:
    rows = np.asarray(rows)
    return np.flatnonzero(rows) if rows.dtype == bool else rows


def count_text(model: EnaModel, rows: np.ndarray) -> str:
    """"8 units" for these rows of the model's points (row numbers or a boolean mask).

    With slices a unit has a point per slice: both counts are given
    ("8 units, 21 unit–slice points").
    """
    rows = _row_numbers(rows)
    units = model.networks.distinct_units(rows)
    text = f"{units:,} unit{'s' if units != 1 else ''}"
    if model.networks.slices is None:
        return text
    return f"{text}, {rows.size:,} unit–slice point{'s' if rows.size != 1 else ''}"


def count_label(model: EnaModel, rows: np.ndarray) -> str:
    """"n = 8" of a legend entry for these rows; with slices "n = 8 units, 21 unit–slice points"."""
    rows = _row_numbers(rows)
    return f"n = {rows.size:,}" if model.networks.slices is None else f"n = {count_text(model, rows)}"


def plot_dims(model: EnaModel, dims: Sequence[int | str]) -> list[str]:
    """The two dimensions a plot shows, by position or name (see :func:`pyliborvik.ena.options.dimension_pair`)."""
    return dimension_pair(model.dimensions, dims)


def group_mean_ci(points: np.ndarray, conf_level: float) -> np.ndarray:
    """Mean and t interval of a group's points per dimension: rows (mean, lower, upper)."""
    return np.asarray(_ext.modeling.mean_ci(as_input(points), conf_level=conf_level))


def draw_mean(ax: Axes, ci: np.ndarray, color: str, size: float, edge: str, width: float) -> None:
    """A group mean with its interval as error bars (none where the interval is infinite)."""
    mean = ci[:, 0]
    half = np.vstack([mean - ci[:, 1], ci[:, 2] - mean])
    errors = [half[:, k:k + 1] if np.isfinite(half[:, k]).all() else None for k in range(2)]
    ax.errorbar(mean[0], mean[1], xerr=errors[0], yerr=errors[1], fmt="s", ms=size, color=color,
                mec=edge, mew=0.9, elinewidth=width, capsize=3 + width, zorder=7)


def plot_axes(ax: Axes | None) -> tuple[Figure, Axes, bool]:
    """The axes to draw on, their figure, and whether the figure is new (the plot's own).

    Without `ax`, a figure of :data:`FIGSIZE` from ``matplotlib.pyplot.subplots``,
    so that ``plt.show()`` and notebooks show it as any other figure.
    """
    if ax is not None:
        # An Axes of a subfigure draws into its parent figure all the same.
        root = ax.get_figure(root=True)
        if root is None:
            raise ValueError("ax: the Axes belong to no figure")
        return root, ax, False
    require_matplotlib("plotting")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=FIGSIZE, layout="constrained")
    return fig, ax, True


def add_legend(ax: Axes, handles: list[Any], own_figure: bool) -> None:
    """The legend below the plot: the whole figure's when the plot has it alone, else the axes'."""
    options: dict[str, Any] = dict(handles=handles, ncol=2, fontsize=8.5, frameon=False)
    if own_figure:
        ax.figure.legend(loc="outside lower center", **options)
    else:
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), **options)
