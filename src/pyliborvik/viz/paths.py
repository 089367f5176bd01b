"""The trajectories of a model fitted per slice, drawn: :func:`plot_trajectories`.

Needs matplotlib (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .._optional import require_matplotlib
from ..stats.trajectories import MIN_CURVE_SLICES, fitted_curves, sliced, trajectories
from .style import add_legend, draw_mean, group_color, plot_axes, plot_dims

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from ..ena.model import EnaModel

__all__ = ["plot_trajectories"]


def plot_trajectories(model: EnaModel, groups: str | Sequence[Any] | None = None, *,
                      dims: Sequence[int | str] = (0, 1), title: str | None = None,
                      show_curves: bool = True, ax: Axes | None = None) -> Axes:
    """Draw each group's mean point per slice as a path with arrows and intervals.

    Parameters
    ----------
    model : EnaModel
        Fitted with ``slices``.
    groups : str or (column, value, ...), optional
        As for :func:`pyliborvik.stats.trajectories.trajectories`.
    dims : two ints or names
        The dimensions on the x and y axes.
    title : str, optional
        Overrides the automatic title.
    show_curves : bool
        For a path of at least five slices, also draw the curve of
        :func:`pyliborvik.stats.trajectories.trajectory_curves`.
    ax : matplotlib.axes.Axes, optional
        Draw here (default: a new pyplot figure).

    Returns
    -------
    matplotlib.axes.Axes
    """
    require_matplotlib("plotting")
    from matplotlib.lines import Line2D

    x_name, y_name = plot_dims(model, dims)
    slices = sliced(model)
    means = trajectories(model, groups)
    curves = fitted_curves(means, (x_name, y_name)) if show_curves else {}
    _, ax, own_figure = plot_axes(ax)
    ax.axhline(0, color="#DDDDDD", lw=0.8, zorder=0)
    ax.axvline(0, color="#DDDDDD", lw=0.8, zorder=0)
    handles = []
    for g, (value, path) in enumerate(means.groupby(level=0, sort=False)):
        color = group_color(g)
        xy = path[[x_name, y_name]].to_numpy()
        for (x0, y0), (x1, y1) in zip(xy[:-1], xy[1:]):
            ax.annotate("", xy=(x1, y1), xytext=(x0, y0), zorder=4,
                        arrowprops=dict(arrowstyle="-|>", color=color, lw=1.6, mutation_scale=14,
                                        shrinkA=5, shrinkB=6))
        for k, (name, row) in enumerate(path.iterrows()):
            ci = np.array([[row[x_name], row[f"{x_name}_ci_lower"], row[f"{x_name}_ci_upper"]],
                           [row[y_name], row[f"{y_name}_ci_lower"], row[f"{y_name}_ci_upper"]]])
            draw_mean(ax, ci, color, 5 if 0 < k < len(path) - 1 else 7, "white", 1.0)
            ax.annotate(str(name[1]), (row[x_name], row[y_name]), textcoords="offset points",
                        xytext=(6, 6), fontsize=7.5, color=color, zorder=8)
        label = f"{value} (n = {int(path['n'].max())})"
        handles.append(Line2D([], [], marker="s", color=color, label=label))
        curve = curves.get(value)
        if curve is not None and len(path) >= MIN_CURVE_SLICES:
            drawn = curve.sample(200)
            ax.plot(drawn[:, 0], drawn[:, 1], color=color, lw=1.2, ls="--", alpha=0.8, zorder=3)
            handles.append(Line2D([], [], color=color, ls="--",
                                  label=f"{value}: fitted curve (degree {curve.degree})"))
    level = means.attrs["conf_level"]
    handles.append(Line2D([], [], color="#555555", marker="|", ls="",
                          label=f"{100 * level:.0f}% CI of each mean"))
    cumulative = " (cumulative)" if model.networks.cumulative else ""
    ax.set_xlabel(model.axis_label(x_name))
    ax.set_ylabel(model.axis_label(y_name))
    ax.set_title(title if title is not None else f"Mean trajectories over {slices}{cumulative}",
                 fontsize=11)
    ax.margins(0.12)
    add_legend(ax, handles, own_figure)
    return ax
