"""CSV files the package writes: cells a spreadsheet would run as formulas are quoted or refused.

A text cell beginning with ``=``, ``+``, ``-``, ``@``, a tab or a carriage
return starts a formula in spreadsheet programs (OWASP, "CSV injection");
labels come from the table, so such a cell is written with a leading
apostrophe, as spreadsheet export libraries do, or refused. Numbers, also
negative ones, are written as they are.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, cast

import numpy as np

from .._optional import require_pandas
from .._pyliborvik import _engine
from ..errors import InputError

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.io")

__all__ = ["FORMULAS", "check_formulas", "csv_safe", "csv_text"]

#: What to do with a text cell that would start a formula.
FORMULAS = ("quote", "refuse")
_STARTS = ("=", "+", "-", "@", "\t", "\r")
# What makes pandas' csv writer quote a cell: the separator, a quote, or the line end.
_QUOTED = (",", '"', "\n")


def check_formulas(value: Any) -> str:
    """`value` as one of :data:`FORMULAS`."""
    if value not in FORMULAS:
        raise InputError("csv_formulas", f"must be 'quote' or 'refuse', got {value!r}")
    return str(value)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _formula(value: Any) -> bool:
    return isinstance(value, str) and value.startswith(_STARTS) and not _is_number(value)


def _safe(value: Any, formulas: str, column: Any) -> Any:
    if not _formula(value):
        return value
    if formulas == "refuse":
        shown = "a column name" if column is None else f"a cell of column '{column}'"
        raise InputError("csv_formulas", f"{shown} would start a spreadsheet formula: {value!r}")
    return "'" + value


def csv_safe(frame: pd.DataFrame, formulas: str = "quote") -> pd.DataFrame:
    """`frame` with every text cell (and column name) that would start a formula quoted or refused.

    Parameters
    ----------
    frame : pandas.DataFrame
        Its cells, column names and (a single level of text) index.
    formulas : {"quote", "refuse"}
        Prefix such a cell with an apostrophe, or raise InputError naming
        ``csv_formulas``.

    Returns
    -------
    pandas.DataFrame
        A copy; numeric columns are untouched.
    """
    check_formulas(formulas)
    safe = frame.copy()
    for position in range(safe.shape[1]):
        column = safe.iloc[:, position]
        if column.dtype == object or isinstance(column.dtype, (pd.StringDtype, pd.CategoricalDtype)):
            values = column.astype(object).to_numpy()
            flagged = np.fromiter((_formula(v) for v in values), dtype=bool, count=len(values))
            if flagged.any():
                values = values.copy()
                values[flagged] = [_safe(v, formulas, safe.columns[position]) for v in values[flagged]]
                safe.isetitem(position, values)
    safe.columns = [_safe(name, formulas, None) for name in safe.columns]
    if not isinstance(safe.index, pd.MultiIndex) and safe.index.dtype == object:
        safe.index = pd.Index([_safe(v, formulas, safe.index.name) for v in safe.index], name=safe.index.name)
    return safe


def csv_text(frame: pd.DataFrame, formulas: str = "quote", index: bool = False) -> str:
    """`frame` as CSV text (with its index if `index`), safe to open in a spreadsheet (see :func:`csv_safe`).

    The text is pandas' ``to_csv``; without the index it is made a column at
    a time where every column holds numbers, truth values or text (pandas
    writes a row at a time, which takes seconds for a hundred thousand units).
    """
    safe = csv_safe(frame, formulas)
    text = None if index else _columns_text(safe)
    return text if text is not None else safe.to_csv(index=index)


def _columns_text(frame: pd.DataFrame) -> str | None:
    """What ``frame.to_csv(index=False)`` writes, made column by column; None for a frame of one
    column (a lone empty cell is quoted) or a column of another type."""
    if frame.shape[1] < 2 or isinstance(frame.columns, pd.MultiIndex):
        return None
    cells = []
    for position in range(frame.shape[1]):
        column = cast("pd.Series", frame.iloc[:, position])
        kind = column.dtype
        if kind == np.float64:
            # As pandas writes them (the shortest text that reads back), made by the engine.
            values = np.ascontiguousarray(column.to_numpy())
            text = _engine.float_texts(values)
            for missing in np.flatnonzero(np.isnan(values)).tolist():
                text[missing] = ""
            cells.append(text)
        elif isinstance(kind, np.dtype) and kind.kind in "fiub":
            values = column.to_numpy()
            text = values.astype(str)
            if kind.kind == "f":
                text[np.isnan(values)] = ""
            cells.append(text.tolist())
        elif kind == object or isinstance(kind, pd.StringDtype):
            cells.append([_cell(value) for value in column.astype(object).tolist()])
        else:
            return None
    header = ",".join(_cell(name) for name in frame.columns)
    return "\n".join([header, *map(",".join, zip(*cells))]) + "\n"


def _cell(value: Any) -> str:
    """A text cell as pandas writes it: missing empty, quoted where it holds a separator, a quote
    or a line end."""
    if isinstance(value, str):
        text = value
    elif value is None or pd.isna(value) is True:  # as pandas finds missing values (NaN, NaT, NA)
        return ""
    else:
        text = str(value)
    if any(mark in text for mark in _QUOTED):
        return '"' + text.replace('"', '""') + '"'
    return text
