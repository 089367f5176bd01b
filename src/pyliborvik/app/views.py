"""What the page shows, as plain JSON-ready data: a table's first rows, a fitted model's plots and
tables, one unit's network, the lines behind a connection, a projection, and the files to keep.

Labels from the data go out as plain strings for the page to show as text,
and, inside plotly figures, escaped for plotly's label markup by the report's
own figure builders.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..errors import InputError
from ..io.table import read_table
from ._internals import (csv_text, markdown, network_data, number_text, plot_text, points_figure,
                         report_blocks, report_html, table_texts, trajectories_figure, trajectory_section,
                         unit_names)

if TYPE_CHECKING:
    import pandas as pd

    from ..ena.model import EnaModel

__all__ = ["describe_table", "column_values", "model_view", "unit_network", "connection_lines",
           "projection_view", "download", "DOWNLOADS"]

PREVIEW_ROWS = 12
# Enough to read; the whole list is one download away (pyliborvik lines --out).
MAX_LINES_SHOWN = 500
MAX_VALUES = 500
# Downloads of a model fitted with groups only.
GROUP_FILES = ("pairs.csv", "omnibus.csv", "stats.csv")

#: The files the page offers for a fitted model: name -> media type.
DOWNLOADS = {
    "report.html": "text/html; charset=utf-8",
    "report.md": "text/markdown; charset=utf-8",
    "points.csv": "text/csv; charset=utf-8",
    "nodes.csv": "text/csv; charset=utf-8",
    "line_weights.csv": "text/csv; charset=utf-8",
    "pairs.csv": "text/csv; charset=utf-8",
    "omnibus.csv": "text/csv; charset=utf-8",
    "stats.csv": "text/csv; charset=utf-8",
    "trajectories.csv": "text/csv; charset=utf-8",
    "model.orvik": "application/zip",
    "command.txt": "text/plain; charset=utf-8",
}


def _missing(value: Any) -> bool:
    try:
        return bool(value is None or value != value)  # NaN, NaT and pd.NA are not equal to themselves
    except TypeError:  # pd.NA refuses a truth value
        return True


def _cell(value: Any) -> dict[str, Any]:
    """A table cell: its text, and for a number its value (None when not finite)."""
    if _missing(value):
        return {"t": ""}
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        number = float(value)
        return {"t": number_text(value), "v": number if math.isfinite(number) else None}
    return {"t": str(value)}


def frame_table(title: str, frame: pd.DataFrame) -> dict[str, Any]:
    """A DataFrame (index first) as the page's table."""
    flat = frame.reset_index()
    return {"title": title, "header": [str(name) for name in flat.columns],
            "rows": [[_cell(value) for value in row] for row in flat.itertuples(index=False)]}


def _column_kind(series: pd.Series) -> str:
    import pandas as pd

    if series.isna().all():
        return "empty"
    if pd.api.types.is_bool_dtype(series):
        return "true/false"
    if pd.api.types.is_integer_dtype(series):
        return "integer"
    if pd.api.types.is_numeric_dtype(series):
        return "number"
    return "text"


def looks_like_code(series: pd.Series) -> bool:
    """0/1 values, or non-negative whole counts, most of them 0 (a line number or an id column is not)."""
    import numpy as np
    import pandas as pd

    if pd.api.types.is_bool_dtype(series) or not pd.api.types.is_numeric_dtype(series):
        return False
    values = series.to_numpy(dtype=float, na_value=np.nan)
    if len(values) == 0 or not np.isfinite(values).all() or (values < 0).any() \
            or (values != np.round(values)).any():
        return False
    return bool(np.isin(values, (0.0, 1.0)).all() or (values == 0).mean() > 0.5)


def describe_table(frame: pd.DataFrame) -> dict[str, Any]:
    """A table read by :func:`pyliborvik.read_table`: its columns' kinds, whether they look like codes, its first rows."""
    columns = [{"name": str(name), "type": _column_kind(frame[name]), "code": looks_like_code(frame[name])}
               for name in frame.columns]
    head = frame.head(PREVIEW_ROWS)
    rows = [[str(line), *("" if _missing(value) else str(value) for value in row)]
            for line, row in zip(head.index, head.itertuples(index=False))]
    return {"columns": columns, "rows": rows, "n_lines": len(frame)}


def _is_text(series: pd.Series) -> bool:
    import pandas as pd

    return bool(pd.api.types.is_string_dtype(series) or pd.api.types.is_object_dtype(series))


def as_fit_reads(frame: pd.DataFrame, path: str | os.PathLike[str], text_columns: list[str],
                 code_columns: list[str]) -> pd.DataFrame:
    """The table with its columns in use as ``fit_ena`` reads them from `path`.

    `frame` is the whole file as :func:`read_table` inferred it. The fit reads
    label columns as text (a unit "007" stays "007") and code columns with the
    marks of a missing value; only columns whose inferred kind differs are read
    again, so a table of text labels and numeric codes is read once.
    """
    import pandas as pd

    text = [name for name in dict.fromkeys(text_columns) if name in frame.columns and not _is_text(frame[name])]
    codes = [name for name in dict.fromkeys(code_columns)
             if name in frame.columns and not pd.api.types.is_numeric_dtype(frame[name])]
    if not text and not codes:
        return frame
    again = read_table(path, usecols=text + codes, label_columns=text, code_columns=codes)
    return frame.assign(**{name: again[name] for name in again.columns})


def column_values(frame: pd.DataFrame, path: str | os.PathLike[str], column: str) -> list[str]:
    """The values of one column as the fit reads a group column (text), in order of first appearance."""
    if column not in frame.columns:
        raise InputError("groups", f"column '{column}' is not in the table")
    values = as_fit_reads(frame, path, [column], [])[column]
    return [str(value) for value in values.dropna().unique()[:MAX_VALUES]]


def _tables(model: EnaModel) -> list[dict[str, Any]]:
    out = [frame_table("Goodness of fit", model.goodness_of_fit),
           frame_table("Variance", model.variance.loc[model.dimensions])]
    if model.groups is not None:
        out += [frame_table("Group comparison", model.compare()),
                frame_table("All groups at once", model.omnibus())]
    if model.networks.slices is not None:
        out += [frame_table("Trajectories", model.trajectories()),
                frame_table("First against last slice", model.trajectory_tests())]
    return out


def model_view(model: EnaModel, data_name: str, command: str | None) -> dict[str, Any]:
    """Everything the Explore and Keep panels show of a fitted model."""
    names = unit_names(model.points.index)
    return {
        "name": data_name,
        "command": command,
        "dimensions": list(model.dimensions),
        "network": network_data(model),
        "points": points_figure(model),
        "trajectories": trajectories_figure(model),
        "units": names,
        "unit_marks": [plot_text(name) for name in names],
        "codes": [str(code) for code in model.nodes.index],
        "directed": bool(model.networks.directed),
        "tables": _tables(model),
        "notes": list(model.notes),
        "lines": model.networks.source is not None,
        "downloads": [name for name in DOWNLOADS if _offered(model, name)],
    }


def _offered(model: EnaModel, name: str) -> bool:
    if name in GROUP_FILES:
        return model.groups is not None
    if name == "trajectories.csv":
        return model.networks.slices is not None
    return True


def _unit_row(model: EnaModel, row: Any) -> int:
    try:
        number = int(row)
    except (TypeError, ValueError):
        raise InputError("unit", f"expected a unit's row number, got {row!r}") from None
    if not 0 <= number < len(model.points):
        raise InputError("unit", f"no unit at row {number} (the model has {len(model.points)} units)")
    return number


def unit_network(model: EnaModel, row: Any) -> dict[str, Any]:
    """One unit's network as a view of the network plot (the report's "all units" view of that unit alone)."""
    number = _unit_row(model, row)
    alone = dataclasses.replace(model, line_weights=model.line_weights.iloc[[number]], groups=None)
    view = network_data(alone)["views"][-1]
    name = unit_names(model.points.index[[number]])[0]
    view["label"] = f"Network of unit {name}"
    view["title"] = plot_text(view["label"])
    return {"unit": name, "view": view}


def connection_lines(model: EnaModel, row: Any, connection: Any, text: str | None) -> dict[str, Any]:
    """The lines behind one connection (a pair of code names) of one unit's network."""
    number = _unit_row(model, row)
    if model.networks.source is None:
        raise InputError("data", "this model was opened from a file and keeps no table to find its lines "
                                 "in; fit it here to see lines")
    if not (isinstance(connection, (list, tuple)) and len(connection) == 2):
        raise InputError("connection", f"expected two code names, got {connection!r}")
    found = model.networks.lines(model.line_weights.index[number], tuple(connection))
    if text is not None and text not in found.columns:
        raise InputError("text", f"column '{text}' is not in the table")
    added = found.attrs["added"]
    contribution = added["contribution"]
    shown = [*model.networks.conversation, added["position"], contribution, *([text] if text else [])]
    # A file's own line numbers when the lines came from one, else their rows in the table.
    places = (found[added["line"]] if "line" in added else found.index).to_numpy()
    rows = [[str(place), *("" if _missing(value) else number_text(value) if name == contribution else str(value)
                           for name, value in zip(shown, values))]
            for place, values in zip(places[:MAX_LINES_SHOWN],
                                     found[shown].head(MAX_LINES_SHOWN).itertuples(index=False))]
    total = float(found[contribution].sum()) if len(found) else 0.0
    return {"unit": unit_names(model.points.index[[number]])[0], "connection": [str(c) for c in connection],
            "weight": total, "weight_text": number_text(total), "n": len(found),
            "header": ["line" if "line" in added else str(found.index.name), *shown], "rows": rows}


def projection_view(model: EnaModel, points: pd.DataFrame, data_name: str) -> dict[str, Any]:
    """The model's points with the projected units drawn over them, and the projected points as a table."""
    figure = points_figure(model)
    x_name, y_name = model.dimensions[:2]
    names = [plot_text(name) for name in unit_names(points.index)]

    def finite(values: Any) -> list[float | None]:
        return [float(v) if math.isfinite(v) else None for v in values]

    figure["data"].append({
        "type": "scatter", "mode": "markers", "x": finite(points[x_name]), "y": finite(points[y_name]),
        "text": names, "name": f"projected: {plot_text(data_name)} (n = {len(points)})",
        "hovertemplate": "<b>%{text}</b><br>projected<extra></extra>",
        "marker": {"symbol": "diamond", "size": 10, "color": "#E69F00", "line": {"color": "black", "width": 1}}})
    return {"points": figure, "table": frame_table("Projected points", points),
            "csv": csv_text(points.reset_index())}


def _group_tables(model: EnaModel) -> tuple[pd.DataFrame | None, pd.DataFrame | None]:
    """The model's pairwise comparisons and omnibus tests, or (None, None) without groups."""
    return (model.compare(), model.omnibus()) if model.groups is not None else (None, None)


def _blocks(model: EnaModel, data_name: str, command: str | None) -> list[Any]:
    pairs, omnibus = _group_tables(model)
    sections = trajectory_section(model) if model.networks.slices is not None else []
    return report_blocks(model, pairs, data_name=data_name, sections=sections, command=command,
                         omnibus=omnibus)


def download(model: EnaModel, name: str, data_name: str, command: str | None, folder: Path) -> bytes:
    """The content of one of :data:`DOWNLOADS` for `model`; `folder` takes the model file while it is written."""
    if name not in DOWNLOADS or not _offered(model, name):
        raise InputError("file", f"no file {name!r} for this model")
    if name == "report.html":
        return report_html(model, _blocks(model, data_name, command)).encode()
    if name == "report.md":
        return markdown(_blocks(model, data_name, command)).encode()
    if name == "command.txt":
        return ((command or "(the model was opened from a file)") + "\n").encode()
    if name == "model.orvik":
        handle, scratch = tempfile.mkstemp(suffix=".orvik", dir=folder)
        os.close(handle)
        try:
            model.save(scratch)
            return Path(scratch).read_bytes()
        finally:
            os.unlink(scratch)
    if name == "trajectories.csv":
        return csv_text(model.trajectories().reset_index()).encode()
    return table_texts(model, *_group_tables(model))[name].encode()
