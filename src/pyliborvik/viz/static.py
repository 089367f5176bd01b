"""Figures of a fitted ENA space: the network and the unit points.

Each function draws on the matplotlib Axes it is given (``ax=``), or on a
new pyplot figure sized for a printed page (one column-and-a-half wide), and
returns the Axes; save the figure with ``ax.figure.savefig("network.png", dpi=200)``.
Needs matplotlib (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence, cast

import numpy as np

from .._optional import require_matplotlib
from ..ena.groups import rows_with_value
from ..ena.layout import connection_pairs
from .style import (COLOR_A, COLOR_B, COLOR_NEUTRAL, COLOR_OTHER, add_legend, count_label, count_text, draw_mean,
                    group_color, group_marker, group_mean_ci, plot_axes, plot_dims)

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.text import Text

    from ..ena.model import EnaModel

__all__ = ["plot_network", "plot_points", "plot_projection"]

_LABEL_FONTSIZE = 8.5
# Above this many units the points are drawn as a density (one translucent
# layer per group): thousands of markers only pile up into a blot, and take
# seconds to draw and to compress.
DENSE_UNITS = 5_000
# Cells across the wider side of the points' extent in a density layer.
_DENSITY_CELLS = 100


# Units of one colour: their points and how they look as markers.
_Layer = tuple[np.ndarray, str, dict[str, Any]]


def _draw_units(ax: Axes, layers: Sequence[_Layer]) -> None:
    """Draw layers of units (bottom first) as markers, or, when there are many units, as one
    image of their densities: each layer's colour, more opaque where its units crowd."""
    if sum(len(xy) for xy, _, _ in layers) <= DENSE_UNITS:
        for xy, color, style in layers:
            ax.scatter(xy[:, 0], xy[:, 1], color=color, lw=0, **style)
        return
    from matplotlib.colors import to_rgb

    box = _density_box(np.vstack([xy for xy, _, _ in layers]))
    cell = max(box[0, 1] - box[0, 0], box[1, 1] - box[1, 0]) / _DENSITY_CELLS
    bins = [max(1, int(np.ceil((hi - lo) / cell))) for lo, hi in box]
    top = box[:, 0] + np.array(bins) * cell
    image = np.zeros((bins[1], bins[0], 4))
    for xy, color, _ in layers:
        counts = np.histogram2d(xy[:, 0], xy[:, 1], bins=bins,
                                range=[(box[0, 0], top[0]), (box[1, 0], top[1])])[0].T
        # A square-root scale keeps lone units visible beside a crowded centre.
        alpha = (0.9 * np.sqrt(counts / max(counts.max(), 1)))[..., None]
        below = image[..., 3:] * (1 - alpha)
        image[..., 3:] = alpha + below  # one layer over the others ("over" compositing)
        shown = np.where(image[..., 3:] > 0, image[..., 3:], 1)
        image[..., :3] = (np.asarray(to_rgb(color)) * alpha + image[..., :3] * below) / shown
    ax.imshow(image, extent=(box[0, 0], top[0], box[1, 0], top[1]), origin="lower",
              interpolation="none", aspect="auto", zorder=1)


def _density_box(xy: np.ndarray) -> np.ndarray:
    """The extent of points as ((x0, x1), (y0, y1)), never of zero width."""
    low, high = xy.min(axis=0), xy.max(axis=0)
    pad = np.maximum((high - low) * 0.01, 1e-9)
    return np.column_stack([low - pad, high + pad])


def _group_mean_weights(model: EnaModel, column: str, value: Any, option: str) -> tuple[np.ndarray, np.ndarray]:
    rows = rows_with_value(model.unit_values(column), column, value, option)
    return model.line_weights.iloc[rows].to_numpy().mean(axis=0), rows


def _model_difference(model: EnaModel, difference: Sequence[Any] | bool) -> tuple[Any, Any, Any]:
    """(column, value_a, value_b) from True, two values of the model's group column, or a triple."""
    if difference is True:
        if model.groups is None or len(model.groups) != 3:
            raise ValueError("difference: True needs a model fitted with two groups; give "
                             "(value_a, value_b) or (column, value_a, value_b)")
        return model.groups[0], model.groups[1], model.groups[2]
    parts = list(cast(Sequence[Any], difference))
    if len(parts) == 2:
        if model.groups is None:
            raise ValueError("difference: the model has no groups; give (column, value_a, value_b)")
        return model.groups[0], parts[0], parts[1]
    if len(parts) != 3:
        raise ValueError(f"difference: expected (value_a, value_b) or (column, value_a, value_b), "
                         f"got {difference!r}")
    return parts[0], parts[1], parts[2]


def _resolve_weights(model: EnaModel, weights: Any, unit: Any, group: Any,
                     difference: Sequence[Any] | bool | None
                     ) -> tuple[np.ndarray, str, tuple[str, Any, Any, int, int] | None]:
    """The connection vector to draw, a title and the groups it contrasts (if any)."""
    chosen = sum(x is not None for x in (weights, unit, group, difference))
    if chosen > 1:
        raise ValueError("give at most one of weights, unit, group, difference")
    if chosen == 0:
        if model.groups is not None and len(model.groups) == 3:
            difference = True
        else:
            weights = "mean"
    if difference is not None:
        column, value_a, value_b = _model_difference(model, difference)
        mean_a, n_a = _group_mean_weights(model, column, value_a, "difference")
        mean_b, n_b = _group_mean_weights(model, column, value_b, "difference")
        title = f"{value_a} − {value_b}: difference of mean networks ({column})"
        return mean_a - mean_b, title, (column, value_a, value_b, n_a.size, n_b.size)
    if group is not None:
        if isinstance(group, tuple) and len(group) == 2:
            column, value = group
        elif model.groups is not None:
            column, value = model.groups[0], group
        else:
            raise ValueError("group: the model has no groups; give (column, value)")
        vector, rows = _group_mean_weights(model, column, value, "group")
        return vector, f"Mean network of {column} = {value} ({count_text(model, rows)})", None
    if unit is not None:
        try:
            vector = model.line_weights.loc[unit]
        except KeyError:
            raise ValueError(f"unit: no unit {unit!r}") from None
        if getattr(vector, "ndim", 1) != 1:
            raise ValueError(f"unit: {unit!r} does not name a single unit")
        return vector.to_numpy(), f"Network of unit {unit}", None
    if isinstance(weights, str) and weights == "mean":
        return model.line_weights.to_numpy().mean(axis=0), "Mean network of all units", None
    vector = np.asarray(weights, dtype=float).ravel()
    if vector.size != model.line_weights.shape[1]:
        raise ValueError(
            f"weights: expected {model.line_weights.shape[1]} connection weights, got {vector.size}")
    return vector, "Network", None


def _boxes_overlap(a: Sequence[float], b: Sequence[float]) -> float:
    return max(0.0, min(a[2], b[2]) - max(a[0], b[0])) * max(0.0, min(a[3], b[3]) - max(a[1], b[1]))


def _place_labels(fig: Figure, ax: Axes, xy: np.ndarray, labels: Sequence[str], node_radii_px: np.ndarray,
                  fontsize: float = _LABEL_FONTSIZE) -> list[Text]:
    """Put each code label next to its node where it overlaps no other label or node.

    Greedy over candidate positions around each node at growing distances;
    labels that must move far get a thin leader line. Works in display space
    after the layout is final, so it needs the axes limits fixed beforehand.
    """
    renderer = cast("FigureCanvasAgg", fig.canvas).get_renderer()
    to_pixels = ax.transData.transform
    to_data = ax.transData.inverted().transform
    centres = to_pixels(xy)
    frame = ax.get_window_extent(renderer)
    pad = 2.0
    sizes = []
    for label in labels:
        probe = ax.text(0, 0, label, fontsize=fontsize)
        extent = probe.get_window_extent(renderer)
        sizes.append((extent.width + 2 * pad, extent.height + 2 * pad))
        probe.remove()
    node_boxes = [(cx - r, cy - r, cx + r, cy + r) for (cx, cy), r in zip(centres, node_radii_px)]
    placed: list[tuple[float, float, float, float]] = []
    angles = np.deg2rad([90, 270, 0, 180, 45, 135, 315, 225, 67.5, 112.5, 247.5, 292.5])
    texts = []
    # Place labels of nodes in crowded spots first? No: nodes in input order keep it deterministic.
    for k, label in enumerate(labels):
        width, height = sizes[k]
        cx, cy = centres[k]
        best: tuple[float, tuple[float, float, float, float], float] | None = None
        for distance in (node_radii_px[k] + 2, 10, 18, 28, 42, 60, 82, 110):
            for angle in angles:
                bx = cx + np.cos(angle) * (distance + width / 2)
                by = cy + np.sin(angle) * (distance + height / 2)
                box = (bx - width / 2, by - height / 2, bx + width / 2, by + height / 2)
                outside = (max(0, frame.x0 - box[0]) + max(0, box[2] - frame.x1)) * height + \
                          (max(0, frame.y0 - box[1]) + max(0, box[3] - frame.y1)) * width
                cost: float = outside * 4
                cost += sum(_boxes_overlap(box, other) for other in placed)
                cost += sum(_boxes_overlap(box, node) for j, node in enumerate(node_boxes) if j != k)
                if best is None or cost < best[0] - 1e-9:
                    best = (cost, box, distance)
                if cost == 0:
                    break
            if best is not None and best[0] == 0:
                break
        assert best is not None
        _, box, distance = best
        placed.append(box)
        centre = to_data([((box[0] + box[2]) / 2, (box[1] + box[3]) / 2)])[0]
        text = ax.text(centre[0], centre[1], label, fontsize=fontsize, ha="center", va="center",
                       zorder=6, color="#111111",
                       bbox=dict(boxstyle="round,pad=0.12", fc="white", ec="none", alpha=0.85))
        texts.append(text)
        if distance > 20:
            ax.plot([xy[k][0], centre[0]], [xy[k][1], centre[1]], color="#777777", lw=0.6, zorder=4)
    return texts


def _cover(ax: Axes, xy_all: np.ndarray, margin: float) -> None:
    """Make the autoscaled view include these points, with room for labels."""
    finite = xy_all[np.isfinite(xy_all).all(axis=1)]
    ax.update_datalim(finite)
    ax.margins(margin)
    ax.autoscale_view()


def _freeze_layout(fig: Figure, ax: Axes, own_figure: bool) -> None:
    """Settle the layout and aspect now, so that positions computed in pixels stay true.

    The layout of a caller's figure stays theirs: labels are placed in data
    coordinates, so they follow the axes should it move.
    """
    fig.canvas.draw()
    xlim, ylim = ax.get_xlim(), ax.get_ylim()
    ax.set_autoscale_on(False)
    ax.set_aspect("auto")
    ax.set_xlim(xlim)
    ax.set_ylim(ylim)
    if own_figure:
        fig.set_layout_engine("none")


def plot_network(model: EnaModel, weights: Any = None, *, unit: Any = None,
                 group: Any = None, difference: Sequence[Any] | bool | None = None,
                 dims: Sequence[int | str] = (0, 1), show_means: bool = True, title: str | None = None,
                 edge_width: float = 7.0, ax: Axes | None = None) -> Axes:
    """Draw code nodes and the edges of one connection-weight vector.

    Edges have width and opacity proportional to the absolute weight. Exactly
    one of the selectors may be given; with none, a model fitted with two
    groups shows their difference network, and any other model the mean
    network (with the means of its groups, if it has three or more).

    Parameters
    ----------
    model : EnaModel
    weights : "mean" or array-like of length n_connections, optional
        "mean": the mean of all units' line weights; an array: any vector.
    unit : label, optional
        One unit's line weights (a tuple for several unit columns).
    group : value or (column, value), optional
        The mean line weights of a group's units (a bare value: a value of the
        model's group column).
    difference : (value_a, value_b) or (column, value_a, value_b) or True, optional
        Mean of group a minus mean of group b; edges stronger in a are drawn in
        blue, those stronger in b in vermillion. Two values: values of the
        model's group column; True: the model's two groups.
    dims : two ints or names
        The dimensions on the x and y axes.
    show_means : bool
        With a difference, also draw both group means with their confidence
        intervals (at the model's confidence level); with the mean network of
        a model with three or more groups, every group's mean.
    title : str, optional
        Overrides the automatic title.
    edge_width : float
        Width in points of the strongest edge.
    ax : matplotlib.axes.Axes, optional
        Draw here (default: a new figure).

    Returns
    -------
    matplotlib.axes.Axes

    Raises
    ------
    ValueError
        Naming the option: more than one selector, an unknown unit or
        group, weights of the wrong length, dimensions the model lacks.

    See Also
    --------
    pyliborvik.EnaModel.plot_network : The same, as a method.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> unit = model.points.index[0]
    >>> unit
    ('Control', 'Ada1')
    >>> orv.plot_network(model, unit=unit).get_title()
    "Network of unit ('Control', 'Ada1')"
    >>> ax = orv.plot_network(model, weights="mean", dims=("MR1", "SVD2"))
    >>> ax.get_title(), ax.get_ylabel()
    ('Mean network of all units', 'SVD2 (...% of variance)')
    >>> ax.figure.savefig("network.png", dpi=100)
    """
    require_matplotlib("plotting")
    from matplotlib.collections import LineCollection
    from matplotlib.colors import to_rgba
    from matplotlib.lines import Line2D
    from matplotlib.patches import FancyArrowPatch

    x_name, y_name = plot_dims(model, dims)
    vector, auto_title, contrast = _resolve_weights(model, weights, unit, group, difference)
    codes = list(model.nodes.index)
    n_codes = len(codes)
    directed = model.networks.directed
    xy = model.nodes[[x_name, y_name]].to_numpy()
    pairs = connection_pairs(n_codes, directed)

    fig, ax, own_figure = plot_axes(ax)
    magnitude = np.abs(vector)
    strongest = magnitude.max() if magnitude.size and np.isfinite(magnitude).all() else 0.0
    handles = []

    # Node size follows the weight of the edges touching it.
    degree = np.zeros(n_codes)
    np.add.at(degree, pairs[:, 0], magnitude)
    np.add.at(degree, pairs[:, 1], np.where(pairs[:, 0] != pairs[:, 1], magnitude, 0.0))
    degree_share = degree / degree.max() if degree.max() > 0 else np.zeros(n_codes)
    node_sizes = 40 + 260 * degree_share

    if strongest > 0:
        share = magnitude / strongest
        order = np.argsort(share)  # weakest first so strong edges sit on top
        order = order[share[order] > 1e-3]
        positive_color = COLOR_A if contrast else COLOR_NEUTRAL
        negative_color = COLOR_B if contrast else COLOR_NEUTRAL
        colors = [to_rgba(positive_color if vector[k] >= 0 else negative_color, 0.12 + 0.78 * share[k])
                  for k in order]
        widths = [0.4 + (edge_width - 0.4) * share[k] for k in order]
        if directed:
            for k, color, width in zip(order, colors, widths):
                a, b = pairs[k]
                if a == b:
                    continue  # self-connections show in the node size
                ax.add_patch(FancyArrowPatch(
                    xy[a], xy[b], connectionstyle="arc3,rad=0.18", arrowstyle="-|>",
                    mutation_scale=6 + 2 * width, lw=width, color=color, zorder=2,
                    shrinkA=6, shrinkB=8))
        else:
            segments = [[xy[pairs[k, 0]], xy[pairs[k, 1]]] for k in order]
            ax.add_collection(LineCollection(segments, colors=colors, linewidths=widths,
                                             capstyle="round", zorder=2))
        if contrast:
            column, value_a, value_b, n_a, n_b = contrast
            handles += [Line2D([], [], color=COLOR_A, lw=3, label=f"stronger in {value_a}"),
                        Line2D([], [], color=COLOR_B, lw=3, label=f"stronger in {value_b}")]
        else:
            handles.append(Line2D([], [], color=COLOR_NEUTRAL, lw=3,
                                  label="connection (width ∝ weight)"))
    ax.scatter(xy[:, 0], xy[:, 1], s=node_sizes, color="#222222", edgecolor="white",
               linewidth=0.8, zorder=5)
    handles.append(Line2D([], [], marker="o", ls="", color="#222222", markersize=7,
                          label="code node (size ∝ weight)"))

    extent = [xy]
    means: list[tuple[str, Any, str]] = []
    if contrast and show_means:
        means = [(contrast[0], contrast[1], COLOR_A), (contrast[0], contrast[2], COLOR_B)]
    elif show_means and weights is None and unit is None and group is None and model.groups is not None \
            and len(model.groups) > 3:
        means = [(model.groups[0], value, group_color(k)) for k, value in enumerate(model.groups[1:])]
    level = model.conf_level
    for column, value, mean_color in means:
        rows = rows_with_value(model.unit_values(column), column, value, "difference")
        ci = group_mean_ci(model.points.iloc[rows][[x_name, y_name]].to_numpy(), level)
        draw_mean(ax, ci, mean_color, 7, "white", 1.4)
        extent.append(ci[:, 1:].T)
        handles.append(Line2D([], [], marker="s", ls="-", color=mean_color, markersize=6,
                              label=f"{value} mean, {100 * level:.0f}% CI ({count_label(model, rows)})"))

    ax.set_xlabel(model.axis_label(x_name))
    ax.set_ylabel(model.axis_label(y_name))
    ax.set_title(title if title is not None else auto_title, fontsize=11)
    ax.axhline(0, color="#DDDDDD", lw=0.8, zorder=0)
    ax.axvline(0, color="#DDDDDD", lw=0.8, zorder=0)
    _cover(ax, np.vstack(extent), margin=0.18)
    ax.set_aspect("equal", adjustable="datalim")
    add_legend(ax, handles, own_figure)
    _freeze_layout(fig, ax, own_figure)
    radii = np.sqrt(node_sizes) / 2 * fig.dpi / 72
    _place_labels(fig, ax, xy, codes, radii)
    return ax


def plot_points(model: EnaModel, groups: str | Sequence[Any] | None = None, *,
                dims: Sequence[int | str] = (0, 1), title: str | None = None,
                show_means: bool = True, ax: Axes | None = None) -> Axes:
    """Draw the unit points, coloured by group, with group means and intervals.

    Parameters
    ----------
    model : EnaModel
    groups : str or (column, value, value, ...), optional
        Colour the units of every group (others in grey): a column (every
        value) or the column and some of its values; default: the model's
        groups. Without groups all units share one colour.
    dims : two ints or names
        The dimensions on the x and y axes.
    title : str, optional
        Overrides the automatic title.
    show_means : bool
        Draw each group's mean with its confidence interval in both dimensions
        (Student t, at the model's confidence level).
    ax : matplotlib.axes.Axes, optional
        Draw here (default: a new figure).

    Returns
    -------
    matplotlib.axes.Axes

    Raises
    ------
    ValueError
        Naming the option: unknown groups, dimensions the model lacks.

    See Also
    --------
    pyliborvik.EnaModel.plot_points : The same, as a method.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> ax = orv.plot_points(model)
    >>> [text.get_text() for text in ax.figure.legends[0].get_texts()][:2]
    ['Mentored (n = 75)', 'Control (n = 69)']
    >>> orv.plot_points(model, groups="Team", show_means=False).get_title()
    'Unit points by Team'
    """
    require_matplotlib("plotting")
    from matplotlib.lines import Line2D

    x_name, y_name = plot_dims(model, dims)
    chosen = model.resolve_groups(groups) if groups is not None or model.groups is not None else None
    points = model.points[[x_name, y_name]].to_numpy()
    _, ax, own_figure = plot_axes(ax)
    handles = []
    level = model.conf_level
    ax.axhline(0, color="#DDDDDD", lw=0.8, zorder=0)
    ax.axvline(0, color="#DDDDDD", lw=0.8, zorder=0)
    if chosen is None:
        _draw_units(ax, [(points, COLOR_NEUTRAL, {"s": 16, "alpha": 0.6, "zorder": 2})])
        handles.append(Line2D([], [], marker="o", ls="", color=COLOR_NEUTRAL, alpha=0.6,
                              label=f"units ({count_label(model, np.arange(len(points)))})"))
        auto_title = "Unit points"
    else:
        column, values = chosen[0], chosen[1:]
        masks = []
        for rows in model.networks.group_rows(chosen):
            mask = np.zeros(len(points), dtype=bool)
            mask[rows] = True
            masks.append(mask)
        others = ~np.logical_or.reduce(masks)
        layers: list[_Layer] = []
        if others.any():
            layers.append((points[others], COLOR_OTHER, {"s": 12, "alpha": 0.6, "zorder": 1}))
            handles.append(Line2D([], [], marker="o", ls="", color=COLOR_OTHER,
                                  label=f"other units ({count_label(model, others)})"))
        for k, (value, mask) in enumerate(zip(values, masks)):
            color, marker = group_color(k), group_marker(k)
            layers.append((points[mask], color, {"s": 18, "alpha": 0.55, "marker": marker, "zorder": 2}))
            handles.append(Line2D([], [], marker=marker, ls="", color=color, alpha=0.7,
                                  label=f"{value} ({count_label(model, mask)})"))
        _draw_units(ax, layers)
        if show_means:
            for k, (value, mask) in enumerate(zip(values, masks)):
                ci = group_mean_ci(points[mask], level)
                draw_mean(ax, ci, group_color(k), 8, "black", 1.8)
                handles.append(Line2D([], [], marker="s", ls="-", color=group_color(k), mec="black",
                                      markersize=7, label=f"{value} mean, {100 * level:.0f}% CI"))
        auto_title = f"Unit points by {column}"
    ax.set_xlabel(model.axis_label(x_name))
    ax.set_ylabel(model.axis_label(y_name))
    ax.set_title(title if title is not None else auto_title, fontsize=11)
    ax.set_aspect("equal", adjustable="datalim")
    ax.margins(0.06)
    add_legend(ax, handles, own_figure)
    return ax


def plot_projection(model: EnaModel, points: Any, *, dims: Sequence[int | str] = (0, 1),
                    title: str | None = None, label: str = "new units", ax: Axes | None = None) -> Axes:
    """Draw projected units over the model's code nodes and training points.

    Parameters
    ----------
    model : EnaModel
    points : pandas.DataFrame
        Points of new units, as :meth:`EnaModel.project` returns them.
    dims : two ints or names
        The dimensions on the x and y axes.
    title : str, optional
        Overrides the automatic title.
    label : str
        Legend name of the new units.
    ax : matplotlib.axes.Axes, optional
        Draw here (default: a new figure).

    Returns
    -------
    matplotlib.axes.Axes
    """
    require_matplotlib("plotting")
    from matplotlib.lines import Line2D

    x_name, y_name = plot_dims(model, dims)
    trained = model.points[[x_name, y_name]].to_numpy()
    placed = points[[x_name, y_name]].to_numpy()
    nodes = model.nodes[[x_name, y_name]].to_numpy()
    fig, ax, own_figure = plot_axes(ax)
    ax.axhline(0, color="#DDDDDD", lw=0.8, zorder=0)
    ax.axvline(0, color="#DDDDDD", lw=0.8, zorder=0)
    _draw_units(ax, [(trained, COLOR_OTHER, {"s": 12, "alpha": 0.6, "zorder": 1})])
    ax.scatter(nodes[:, 0], nodes[:, 1], s=60, color="#222222", edgecolor="white", linewidth=0.8, zorder=3)
    ax.scatter(placed[:, 0], placed[:, 1], s=22, color=COLOR_A, alpha=0.8, lw=0, marker="D", zorder=4)
    handles = [Line2D([], [], marker="o", ls="", color=COLOR_OTHER, label=f"training units (n = {len(trained):,})"),
               Line2D([], [], marker="D", ls="", color=COLOR_A, label=f"{label} (n = {len(placed):,})"),
               Line2D([], [], marker="o", ls="", color="#222222", markersize=7, label="code node")]
    ax.set_xlabel(model.axis_label(x_name))
    ax.set_ylabel(model.axis_label(y_name))
    ax.set_title(title if title is not None else "Projected units in the model's space", fontsize=11)
    _cover(ax, np.vstack([trained, placed, nodes]), margin=0.12)
    ax.set_aspect("equal", adjustable="datalim")
    add_legend(ax, handles, own_figure)
    _freeze_layout(fig, ax, own_figure)
    _place_labels(fig, ax, nodes, list(model.nodes.index), np.full(len(nodes), np.sqrt(60) / 2 * fig.dpi / 72))
    return ax
