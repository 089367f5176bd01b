"""The interactive report of a fitted ENA space: one self-contained HTML file.

The page holds the network plot (hover a connection for its weight, choose
the network shown, hide weak connections with a slider), the unit points
(hover a point for its unit, click a legend entry to hide a group), for a
model fitted with slices the groups' paths over the slices (hover a mean for
its slice, units and interval), and the report's blocks. plotly.js is written into the file, so it opens without a
network. Needs plotly (``pip install 'pyliborvik[analysis]'``).

Everything that comes from the data (unit, group, code and column names) is
shown as text: it is escaped for HTML in the page, for plotly's label markup
in the plots, and the data embedded for the page's script cannot end its
``<script>`` element.
"""

from __future__ import annotations

import html
import json
import math
import uuid
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .._optional import require_plotly
from ..ena.layout import connection_pairs
from ..report.blocks import Block, Heading
from ..report.blocks import html as blocks_html
from ..stats.trajectories import MIN_CURVE_SLICES, fitted_curves, trajectories
from .style import COLOR_NEUTRAL, COLOR_OTHER, count_label, group_color, group_mean_ci, plot_dims

if TYPE_CHECKING:
    import os

    from ..ena.model import EnaModel

__all__ = ["report_html", "notebook_html", "write_html", "GL_POINTS", "points_figure", "network_figure",
           "trajectories_figure", "plotly_figure"]

# Above this many units the points plot draws with WebGL: SVG markers make
# hovering and zooming sluggish past a few thousand points.
GL_POINTS = 1500



def plot_text(value: Any) -> str:
    """`value` as literal text inside plotly's label markup (hover, legend, titles).

    plotly reads ``<br>``, ``<b>``, ``<a href>`` and entities in labels and
    treats a label between dollar signs as TeX; escaping ``& < >`` and ``$``
    keeps every character as it is.
    """
    return html.escape(str(value), quote=False).replace("$", "&#36;")


def script_json(data: Any) -> str:
    """JSON that is safe inside a ``<script>`` element (no ``</script>``, ``<!--``, line separators)."""
    text = json.dumps(data, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    for char, escaped in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e"),
                          ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(char, escaped)
    return text


def _finite(values: Any) -> list[float | None]:
    """Floats for JSON: NaN and infinities become null (plotly leaves such points out)."""
    return [float(v) if math.isfinite(v) else None for v in np.asarray(values, dtype=float).ravel()]


def unit_names(index: Any) -> list[str]:
    if getattr(index, "nlevels", 1) > 1:
        return [" · ".join(str(part) for part in key) for key in index]
    return [str(key) for key in index]


def _unit_groups(model: EnaModel) -> tuple[str, list[tuple[Any, np.ndarray]]] | None:
    """(column, [(value, row indices)]) of the model's groups, or None."""
    if model.groups is None:
        return None
    return model.groups[0], list(zip(model.groups[1:], model.networks.group_rows(model.groups)))


def _mean_trace(ci: np.ndarray, name: str, color: str, group: str, edge: str) -> dict[str, Any]:
    """A group mean as a square with its interval as error bars (none where infinite)."""
    mean = ci[:, 0]
    trace = {"type": "scatter", "mode": "markers", "x": _finite(mean[:1]), "y": _finite(mean[1:2]),
             "name": name, "legendgroup": group, "hoverinfo": "skip",
             "marker": {"symbol": "square", "size": 11, "color": color,
                        "line": {"color": edge, "width": 1.2}}}
    for axis, k in (("error_x", 0), ("error_y", 1)):
        above, below = ci[k, 2] - mean[k], mean[k] - ci[k, 1]
        if math.isfinite(above) and math.isfinite(below):
            trace[axis] = {"type": "data", "symmetric": False, "array": [above], "arrayminus": [below],
                           "color": color, "thickness": 1.8, "width": 5}
    return trace


def _number(value: float) -> str:
    return f"{value:.4f}" if math.isfinite(value) else "NaN"


def _axis(title: str, **extra: Any) -> dict[str, Any]:
    return {"title": {"text": plot_text(title)}, "zeroline": True, "zerolinecolor": "#DDDDDD",
            "gridcolor": "#F2F2F2", **extra}


def points_figure(model: EnaModel, dims: Sequence[int | str] = (0, 1)) -> dict[str, Any]:
    """The unit points as a plotly figure (plain dict): one trace per group, means with intervals."""
    x_name, y_name = plot_dims(model, dims)
    points = model.points[[x_name, y_name]].to_numpy()
    names = [plot_text(name) for name in unit_names(model.points.index)]
    kind = "scattergl" if len(points) > GL_POINTS else "scatter"
    coordinates = (f"{plot_text(x_name)}: %{{x:.4f}}<br>{plot_text(y_name)}: %{{y:.4f}}"
                   "<extra></extra>")

    def units(rows: np.ndarray, name: str, color: str, group: str, group_line: str) -> dict[str, Any]:
        return {"type": kind, "mode": "markers", "x": _finite(points[rows, 0]),
                "y": _finite(points[rows, 1]), "text": [names[k] for k in rows],
                "name": name, "legendgroup": group,
                "hovertemplate": "<b>%{text}</b><br>" + group_line + coordinates,
                "marker": {"color": color, "size": 7, "opacity": 0.7}}

    traces = []
    grouped = _unit_groups(model)
    if grouped is None:
        every = np.arange(len(points))
        traces.append(units(every, f"units ({count_label(model, every)})", COLOR_NEUTRAL, "units", ""))
        title = "Unit points"
    else:
        column, groups = grouped
        others = np.ones(len(points), dtype=bool)
        for _, rows in groups:
            others[rows] = False
        if others.any():
            rows = np.flatnonzero(others)
            traces.append(units(rows, f"other units ({count_label(model, rows)})", COLOR_OTHER, "other",
                                f"{plot_text(column)}: other<br>"))
        for k, (value, rows) in enumerate(groups):
            color = group_color(k)
            label = plot_text(value)
            traces.append(units(rows, f"{label} ({count_label(model, rows)})", color, f"group{k}",
                                f"{plot_text(column)}: {label}<br>"))
        for k, (value, rows) in enumerate(groups):
            if rows.size:
                ci = group_mean_ci(points[rows], model.conf_level)
                traces.append(_mean_trace(ci, f"{plot_text(value)} mean, {100 * model.conf_level:g}% CI",
                                          group_color(k), f"group{k}", "black"))
        title = f"Unit points by {plot_text(column)}"
    layout = {"title": {"text": title, "font": {"size": 14}}, "hovermode": "closest",
              "xaxis": _axis(model.axis_label(x_name)),
              "yaxis": _axis(model.axis_label(y_name), scaleanchor="x", scaleratio=1),
              "legend": {"orientation": "h", "y": -0.18}, "margin": {"t": 70, "r": 20}}
    return {"data": traces, "layout": layout}


def network_views(model: EnaModel) -> list[dict[str, Any]]:
    """The networks the page can show: group differences, group means, the mean of all units.

    Each view has a ``label`` (plain text for the page's chooser), connection
    ``weights``, per connection the ``color`` and ``note`` of the group it is
    stronger in, and the ``legend`` entries (label, colour) of those colours.
    """
    weights = model.line_weights.to_numpy()
    n_edges = weights.shape[1]
    views = []
    grouped = _unit_groups(model)
    if grouped is not None:
        column, groups = grouped
        means = [(value, weights[rows].mean(axis=0) if rows.size else np.full(n_edges, np.nan))
                 for value, rows in groups]
        for i in range(len(means)):
            for j in range(i + 1, len(means)):
                (value_a, mean_a), (value_b, mean_b) = means[i], means[j]
                difference = mean_a - mean_b
                color_a = group_color(i)
                color_b = group_color(j)
                stronger = [plot_text(value_a if d >= 0 else value_b) for d in difference]
                views.append({"label": f"{value_a} − {value_b}: difference of mean networks ({column})",
                              "weights": difference, "color": [color_a if d >= 0 else color_b
                                                               for d in difference],
                              "note": [f"stronger in {s}" for s in stronger],
                              "legend": [(f"stronger in {plot_text(value_a)}", color_a),
                                         (f"stronger in {plot_text(value_b)}", color_b)]})
        for k, (value, mean) in enumerate(means):
            views.append({"label": f"Mean network of {column} = {value}", "weights": mean,
                          "color": [group_color(k)] * n_edges,
                          "note": [""] * n_edges, "legend": []})
    views.append({"label": "Mean network of all units", "weights": weights.mean(axis=0),
                  "color": [COLOR_NEUTRAL] * n_edges, "note": [""] * n_edges, "legend": []})
    return views


def network_data(model: EnaModel, dims: Sequence[int | str] = (0, 1)) -> dict[str, Any]:
    """Nodes, connections and views of the network plot, for the page's script to draw."""
    x_name, y_name = plot_dims(model, dims)
    xy = model.nodes[[x_name, y_name]].to_numpy()
    directed = bool(model.networks.directed)
    pairs = connection_pairs(len(xy), directed)
    keep = pairs[:, 0] != pairs[:, 1]  # self-connections show in the node size only
    views = []
    for view in network_views(model):
        weights = np.asarray(view["weights"], dtype=float)
        magnitude = np.where(np.isfinite(weights), np.abs(weights), 0.0)
        degree = np.zeros(len(xy))
        np.add.at(degree, pairs[:, 0], magnitude)
        np.add.at(degree, pairs[:, 1], np.where(keep, magnitude, 0.0))
        views.append({"label": view["label"], "title": plot_text(view["label"]),
                      "weights": _finite(weights[keep]),
                      "color": [c for c, k in zip(view["color"], keep) if k],
                      "note": [n for n, k in zip(view["note"], keep) if k],
                      "legend": view["legend"],
                      "node_size": _finite(10 + 22 * degree / degree.max() if degree.max() > 0
                                           else np.full(len(xy), 10.0))})
    means = []
    grouped = _unit_groups(model)
    if grouped is not None:
        points = model.points[[x_name, y_name]].to_numpy()
        for k, (value, rows) in enumerate(grouped[1]):
            if rows.size:
                ci = group_mean_ci(points[rows], model.conf_level)
                means.append(_mean_trace(ci, f"{plot_text(value)} mean, {100 * model.conf_level:g}% CI",
                                         group_color(k), f"mean{k}", "white"))
    labels = [plot_text(name) for name in model.line_weights.columns]
    return {
        "nodes": {"x": _finite(xy[:, 0]), "y": _finite(xy[:, 1]),
                  "label": [plot_text(code) for code in model.nodes.index]},
        "edges": {"from": pairs[keep, 0].tolist(), "to": pairs[keep, 1].tolist(),
                  "label": [label for label, k in zip(labels, keep) if k]},
        "directed": directed,
        "views": views,
        "means": means,
        "xaxis": _axis(model.axis_label(x_name)),
        "yaxis": _axis(model.axis_label(y_name), scaleanchor="x", scaleratio=1),
    }


def network_figure(model: EnaModel, dims: Sequence[int | str] = (0, 1)) -> dict[str, Any]:
    """The first network of :func:`network_views` as a plotly figure (plain dict).

    One line trace per connection (width and opacity by its weight), the code
    nodes with their labels, and the groups' means with their intervals.
    """
    data = network_data(model, dims)
    view = data["views"][0]
    nodes, edges = data["nodes"], data["edges"]
    weights = [abs(w) if w is not None else 0.0 for w in view["weights"]]
    strongest = max(weights, default=0.0)
    traces: list[dict[str, Any]] = []
    for k in sorted(range(len(weights)), key=weights.__getitem__):  # strong edges on top
        share = weights[k] / strongest if strongest > 0 else 0.0
        if share <= 1e-3:
            continue
        a, b = edges["from"][k], edges["to"][k]
        note = f"<br>{view['note'][k]}" if view["note"][k] else ""
        traces.append({"type": "scatter", "mode": "lines", "x": [nodes["x"][a], nodes["x"][b]],
                       "y": [nodes["y"][a], nodes["y"][b]], "showlegend": False, "opacity": 0.15 + 0.8 * share,
                       "line": {"color": view["color"][k], "width": 0.5 + 7 * share},
                       "hovertemplate": f"{edges['label'][k]}: {_number(view['weights'][k] or math.nan)}"
                                        f"{note}<extra></extra>"})
    traces.append({"type": "scatter", "mode": "markers+text", "x": nodes["x"], "y": nodes["y"],
                   "text": nodes["label"], "textposition": "top center", "name": "code nodes",
                   "marker": {"color": "#222222", "size": view["node_size"]},
                   "hovertemplate": "%{text}<extra></extra>"})
    traces += data["means"]
    layout = {"title": {"text": view["title"], "font": {"size": 14}}, "hovermode": "closest",
              "xaxis": data["xaxis"], "yaxis": data["yaxis"], "legend": {"orientation": "h", "y": -0.18},
              "margin": {"t": 70, "r": 20}}
    return {"data": traces, "layout": layout}


def plotly_figure(figure: dict[str, Any]) -> Any:
    """A plotly ``Figure`` of a figure dict, which notebooks show through plotly's renderer."""
    require_plotly("interactive figures")
    from plotly.graph_objects import Figure

    return Figure(figure)


def trajectories_figure(model: EnaModel, dims: Sequence[int | str] = (0, 1)) -> dict[str, Any] | None:
    """Each group's mean point per slice as a path with its intervals, as a plotly figure (plain dict).

    With a path of :data:`pyliborvik.stats.trajectories.MIN_CURVE_SLICES` slices or
    more, also its fitted curve (dashed). None for a model fitted without slices.
    """
    slices = model.networks.slices
    if slices is None:
        return None
    x_name, y_name = plot_dims(model, dims)
    means = trajectories(model)
    curves = fitted_curves(means, (x_name, y_name))
    level = means.attrs["conf_level"]
    column = plot_text(means.index.names[0])
    traces: list[dict[str, Any]] = []
    for g, (value, path) in enumerate(means.groupby(level=0, sort=False)):
        color = group_color(g)
        label = plot_text(value)
        x, y = path[x_name].to_numpy(), path[y_name].to_numpy()
        names = [plot_text(name) for _, name in path.index]
        hover = [f"{column}: {label}<br>{plot_text(slices)}: {name}<br>n = {n}<br>"
                 f"{plot_text(x_name)}: {_number(float(row[x_name]))} "
                 f"[{_number(float(row[f'{x_name}_ci_lower']))}, {_number(float(row[f'{x_name}_ci_upper']))}]<br>"
                 f"{plot_text(y_name)}: {_number(float(row[y_name]))} "
                 f"[{_number(float(row[f'{y_name}_ci_lower']))}, {_number(float(row[f'{y_name}_ci_upper']))}]"
                 for name, n, (_, row) in zip(names, path["n"], path.iterrows())]
        trace: dict[str, Any] = {
            "type": "scatter", "mode": "lines+markers+text", "x": _finite(x), "y": _finite(y),
            "text": names, "textposition": "top right", "textfont": {"size": 10, "color": color},
            "customdata": hover, "hovertemplate": "%{customdata}<extra></extra>",
            "name": f"{label} (n = {int(path['n'].max())})", "legendgroup": f"path{g}",
            "line": {"color": color, "width": 2},
            "marker": {"symbol": "arrow", "angleref": "previous", "size": 11, "color": color,
                       "line": {"color": "white", "width": 1}}}
        for axis, dim, centre in (("error_x", x_name, x), ("error_y", y_name, y)):
            above = path[f"{dim}_ci_upper"].to_numpy() - centre
            below = centre - path[f"{dim}_ci_lower"].to_numpy()
            trace[axis] = {"type": "data", "symmetric": False, "array": _finite(above),
                           "arrayminus": _finite(below), "color": color, "thickness": 1.2, "width": 3}
        traces.append(trace)
        curve = curves.get(value)
        if curve is not None and len(path) >= MIN_CURVE_SLICES:
            drawn = curve.sample(200)
            traces.append({"type": "scatter", "mode": "lines", "x": _finite(drawn[:, 0]),
                           "y": _finite(drawn[:, 1]), "hoverinfo": "skip", "legendgroup": f"path{g}",
                           "name": f"{label}: fitted curve (degree {curve.degree})",
                           "line": {"color": color, "width": 1.2, "dash": "dash"}, "opacity": 0.8})
    cumulative = " (cumulative)" if model.networks.cumulative else ""
    layout = {"title": {"text": f"Mean trajectories over {plot_text(slices)}{cumulative}, "
                                f"{100 * level:g}% CI of each mean", "font": {"size": 14}},
              "hovermode": "closest", "xaxis": _axis(model.axis_label(x_name)),
              "yaxis": _axis(model.axis_label(y_name), scaleanchor="x", scaleratio=1),
              "legend": {"orientation": "h", "y": -0.18}, "margin": {"t": 70, "r": 20}}
    return {"data": traces, "layout": layout}


# --------------------------------------------------------------------------
# The page
# --------------------------------------------------------------------------

STYLE = """
.orvik-report { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1d1d1d;
  max-width: 1320px; margin: 0 auto; padding: 0 16px 32px; line-height: 1.4; }
.orvik-report h1 { font-size: 1.5em; margin: 18px 0 6px; }
.orvik-report h2 { font-size: 1.15em; margin: 22px 0 6px; border-bottom: 1px solid #ddd; }
.orvik-plots { display: flex; flex-wrap: wrap; gap: 16px; }
.orvik-panel { flex: 1 1 560px; min-width: 360px; }
.orvik-plot { width: 100%; height: 600px; }
.orvik-controls { display: flex; flex-wrap: wrap; gap: 6px 18px; align-items: center; font-size: 0.9em;
  margin: 6px 0; }
.orvik-controls select { max-width: 100%; }
.orvik-controls input[type=range] { width: 180px; vertical-align: middle; }
.orvik-report table { border-collapse: collapse; margin: 6px 0 10px; font-size: 0.9em; }
.orvik-report th, .orvik-report td { border: 1px solid #ddd; padding: 3px 8px; text-align: left;
  vertical-align: top; }
.orvik-report td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
.orvik-report th { background: #f5f5f5; }
.orvik-report tr:nth-child(even) td { background: #fafafa; }
.orvik-report h3 { font-size: 1em; margin: 14px 0 4px; }
.orvik-report pre { background: #f5f5f5; padding: 6px 10px; overflow-x: auto; }
"""

# Draws both plots inside one report element; every name it shows arrives
# already escaped for plotly's label markup, and is put into the page only as
# plotly labels or through textContent.
SCRIPT = r"""
(function () {
  "use strict";
  function draw(root) {
    var holder = root.querySelector("script.orvik-data");
    if (!holder) return;  // a one-dimensional model: no plots
    var data = JSON.parse(holder.textContent);
    var config = {displaylogo: false, responsive: true};
    var pointsDiv = root.querySelector(".orvik-points");
    Plotly.newPlot(pointsDiv, data.points.data, data.points.layout, config);
    if (data.trajectories) {
      var pathsDiv = root.querySelector(".orvik-trajectories");
      Plotly.newPlot(pathsDiv, data.trajectories.data, data.trajectories.layout, config);
    }

    var net = data.network;
    var netDiv = root.querySelector(".orvik-network");
    var chooser = root.querySelector(".orvik-view");
    var slider = root.querySelector(".orvik-threshold");
    var sliderText = root.querySelector(".orvik-threshold-text");
    net.views.forEach(function (view, k) {
      var option = document.createElement("option");
      option.value = String(k);
      option.textContent = view.label;
      chooser.appendChild(option);
    });

    function edgeTrace(view, e, strongest) {
      var a = net.edges.from[e], b = net.edges.to[e];
      var x0 = net.nodes.x[a], y0 = net.nodes.y[a], x1 = net.nodes.x[b], y1 = net.nodes.y[b];
      var w = view.weights[e];
      var share = strongest > 0 && w !== null ? Math.abs(w) / strongest : 0;
      // Points along the connection, so that hovering anywhere on it shows its weight;
      // directed connections bend to one side so that both directions stay apart.
      var bend = net.directed ? 0.15 : 0, n = 16, xs = [], ys = [];
      var cx = (x0 + x1) / 2 - bend * (y1 - y0), cy = (y0 + y1) / 2 + bend * (x1 - x0);
      for (var i = 0; i <= n; i++) {
        var t = i / n, u = 1 - t;
        xs.push(u * u * x0 + 2 * u * t * cx + t * t * x1);
        ys.push(u * u * y0 + 2 * u * t * cy + t * t * y1);
      }
      var note = view.note[e] ? " (" + view.note[e] + ")" : "";
      var trace = {type: "scatter", mode: "lines", x: xs, y: ys, showlegend: false,
        line: {color: view.color[e], width: 0.5 + 7.5 * share},
        opacity: 0.15 + 0.8 * share,
        hovertemplate: "<b>" + net.edges.label[e] + "</b><br>weight: " +
          (w === null ? "NaN" : w.toFixed(4)) + note + "<extra></extra>"};
      if (net.directed) {
        var sizes = xs.map(function (_, i) { return i === n ? 6 + 6 * share : 0; });
        trace.mode = "lines+markers";
        trace.marker = {symbol: "arrow", angleref: "previous", size: sizes, color: view.color[e]};
      }
      return trace;
    }

    function strongestOf(view) {
      return view.weights.reduce(function (m, w) { return w === null ? m : Math.max(m, Math.abs(w)); }, 0);
    }

    function showView(k) {
      var view = net.views[k], strongest = strongestOf(view), traces = [];
      for (var e = 0; e < net.edges.from.length; e++) traces.push(edgeTrace(view, e, strongest));
      traces.push({type: "scatter", mode: "markers+text", x: net.nodes.x, y: net.nodes.y,
        text: net.nodes.label, textposition: "top center", hoverinfo: "skip", showlegend: false,
        cliponaxis: false, marker: {size: view.node_size, color: "#222", line: {color: "white", width: 1}}});
      view.legend.forEach(function (entry) {
        traces.push({type: "scatter", mode: "lines", x: [null], y: [null], name: entry[0],
          line: {color: entry[1], width: 4}, hoverinfo: "skip"});
      });
      traces = traces.concat(net.means);
      var layout = {title: {text: view.title, font: {size: 14}}, hovermode: "closest", xaxis: net.xaxis,
        yaxis: net.yaxis, legend: {orientation: "h", y: -0.18}, margin: {t: 70, r: 20}};
      slider.max = String(strongest);
      slider.step = String(strongest > 0 ? strongest / 200 : 1);
      slider.value = "0";
      Plotly.react(netDiv, traces, layout, config);
      applyThreshold();
    }

    function applyThreshold() {
      var view = net.views[Number(chooser.value)], limit = Number(slider.value);
      var visible = [], indices = [], shown = 0;
      for (var e = 0; e < view.weights.length; e++) {
        var w = view.weights[e], keep = w !== null && Math.abs(w) >= limit;
        visible.push(keep);
        indices.push(e);
        if (keep) shown++;
      }
      if (indices.length) Plotly.restyle(netDiv, {visible: visible}, indices);
      sliderText.textContent = "hide connections weaker than " + limit.toFixed(4) + " (" + shown +
        " of " + indices.length + " shown)";
    }

    chooser.addEventListener("change", function () { showView(Number(chooser.value)); });
    slider.addEventListener("input", applyThreshold);
    showView(0);
  }
  var roots = document.querySelectorAll(".orvik-report[data-orvik-pending]");
  for (var r = 0; r < roots.length; r++) {
    roots[r].removeAttribute("data-orvik-pending");
    draw(roots[r]);
  }
})();
"""


def plotly_js() -> str:
    require_plotly("the interactive report")
    from plotly.offline import get_plotlyjs

    # plotly.js holds no "</script" today; should a release ever, "<\/" means
    # the same inside its strings and regular expressions.
    return get_plotlyjs().replace("</script", "<\\/script")


def _plots_html(model: EnaModel, dims: Sequence[int | str]) -> str:
    if len(model.dimensions) < 2:
        # Nothing to draw in a plane; the report says so instead of failing.
        return (f'<p class="orvik-no-plots">No plots: they show two dimensions, and the model keeps '
                f'one ({html.escape(model.dimensions[0])}).</p>')
    data = {"points": points_figure(model, dims), "network": network_data(model, dims),
            "trajectories": trajectories_figure(model, dims)}
    paths = "" if data["trajectories"] is None else """
<div class="orvik-panel">
<div class="orvik-controls">hover a mean for its slice, units and interval; click a legend entry to hide
a group</div>
<div class="orvik-plot orvik-trajectories"></div>
</div>"""
    return f"""<div class="orvik-plots">
<div class="orvik-panel">
<div class="orvik-controls">
<label>network <select class="orvik-view"></select></label>
<label><input type="range" class="orvik-threshold" min="0" max="1" step="0.01" value="0">
<span class="orvik-threshold-text"></span></label>
</div>
<div class="orvik-plot orvik-network"></div>
</div>
<div class="orvik-panel">
<div class="orvik-controls">hover a point for its unit; click a legend entry to hide or show a group</div>
<div class="orvik-plot orvik-points"></div>
</div>{paths}
</div>
<script type="application/json" class="orvik-data">{script_json(data)}</script>"""


def report_html(model: EnaModel, blocks: Sequence[Block] = (), *, title: str = "Epistemic network analysis",
                dims: Sequence[int | str] = (0, 1)) -> str:
    """A whole HTML page: the interactive plots of `model`, then the report `blocks`.

    Parameters
    ----------
    model : EnaModel
    blocks : sequence of report blocks
        Headings, paragraphs and tables of the report (see :mod:`pyliborvik.report.blocks`);
        a first-level heading among them is shown as the page's title.
    title : str
        The page's title when `blocks` start with no first-level heading.
    dims : two ints or names
        The dimensions on the x and y axes.

    Returns
    -------
    str
        The page; it needs nothing but itself to open (plotly.js is inside).
    """
    blocks = list(blocks)
    first = blocks[0] if blocks else None
    if isinstance(first, Heading) and first.level == 1:
        title = first.text
        blocks = blocks[1:]
    plots = _plots_html(model, dims)
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<style>{STYLE}</style>
<script>{plotly_js()}</script>
</head>
<body>
<div class="orvik-report" data-orvik-pending>
<h1>{html.escape(title)}</h1>
{plots}
{blocks_html(blocks)}
</div>
<script>{SCRIPT}</script>
</body>
</html>
"""


def notebook_html(model: EnaModel, dims: Sequence[int | str] = (0, 1)) -> str:
    """The two interactive plots as an HTML fragment for a notebook cell (plotly.js included)."""
    marker = uuid.uuid4().hex
    return (f'<div class="orvik-report" id="orvik-{marker}" data-orvik-pending>'
            f"<style>{STYLE}</style>{_plots_html(model, dims)}</div>"
            f"<script>if (!window.Plotly) {{ {plotly_js()} }}</script><script>{SCRIPT}</script>")


def write_html(model: EnaModel, path: str | os.PathLike[str], blocks: Sequence[Block] = (),
               **options: Any) -> Path:
    """Write :func:`report_html` of `model` to `path` (UTF-8); returns the path."""
    path = Path(path)
    path.write_text(report_html(model, blocks, **options), encoding="utf-8")
    return path
