"""Networks per slice: each unit accumulated separately per value of a column.

A slice column (an activity, a week, a date) splits every unit's lines by its
value. Each unit–slice network is accumulated from that slice's lines alone (a
window never reaches into another slice), or, cumulatively, as the running sum
of the unit's slice networks. All of them are then fitted into one space, so
points are comparable across slices (see :mod:`pyliborvik.trajectories`).

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import dataclasses
import os
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from ._optional import require_pandas
from .errors import InputError
from .table import CodedLines, LineColumns, UnitAttributes, check_bool, check_columns, coded_lines, read_header

if TYPE_CHECKING:
    import pandas as pd

    from .accumulate import Networks
else:
    pd = require_pandas("pyliborvik.slices")

__all__ = ["check_slices", "sliced_columns", "sliced_lines", "slice_order", "slice_positions",
           "order_slices"]


def check_slices(slices: Any, cumulative: Any, columns: LineColumns) -> str | None:
    """Validate the slice column against the line columns; None when there is none.

    Parameters
    ----------
    slices : str or None
        The column whose values slice the units' lines.
    cumulative : bool
        Running sums over the slices; needs `slices`.
    columns : LineColumns
        The unit, conversation, code and time columns.

    Returns
    -------
    str or None
    """
    if check_bool(cumulative, "cumulative") and slices is None:
        raise InputError("cumulative", "needs slices (the column whose values order the networks)")
    if slices is None:
        return None
    if not isinstance(slices, str) or not slices:
        raise InputError("slices", f"expected a column name, got {slices!r}")
    if slices in columns.units:
        raise InputError("slices", f"column '{slices}' is a unit column; a unit's networks are sliced "
                                   "by another column")
    if slices in columns.codes:
        raise InputError("slices", f"column '{slices}' is a code column")
    return slices


def sliced_columns(columns: LineColumns, slices: str) -> LineColumns:
    """The line columns of unit–slice networks: the slice joins the units and the conversations.

    Joining the conversations keeps every window inside its slice, so a slice's
    networks are those of its lines alone.
    """
    return LineColumns(columns.units + [slices], list(dict.fromkeys(columns.conversation + [slices])),
                       columns.codes, columns.time)


def sliced_lines(data: pd.DataFrame | str | os.PathLike[str], columns: LineColumns, slices: str,
                 label_columns: Sequence[str] = (), sep: str = ",",
                 missing_codes: str = "refuse") -> CodedLines:
    """Validate a table and label its lines by unit–slice and conversation–slice.

    Parameters are those of :func:`pyliborvik.table.coded_lines`, with the
    slice column; errors about that column name the option ``slices``.
    """
    header = list(data.columns) if isinstance(data, pd.DataFrame) else None
    if header is None and isinstance(data, (str, os.PathLike)):
        header = read_header(data, sep)
    if header is not None:
        check_columns(header, {"slices": [slices]})
    try:
        return coded_lines(data, sliced_columns(columns, slices), label_columns, sep=sep,
                           missing_codes=missing_codes)
    except InputError as error:
        if error.option in ("units", "conversation") and f"column '{slices}'" in error.detail:
            raise InputError("slices", error.detail) from None
        raise


def _as_datetimes(values: pd.Index) -> pd.DatetimeIndex | None:
    if pd.api.types.is_datetime64_any_dtype(values):
        return pd.DatetimeIndex(values)
    if not (values.dtype == object or pd.api.types.is_string_dtype(values)):
        return None
    try:
        return pd.DatetimeIndex(pd.to_datetime(values, format="ISO8601"))
    except (ValueError, TypeError):
        return None


def _slice_keys(values: pd.Index) -> np.ndarray | None:
    """Sort keys of numeric or date-time slice values (numbers also when written as text)."""
    if pd.api.types.is_bool_dtype(values):
        return None
    numeric = pd.to_numeric(pd.Series(values), errors="coerce")
    if numeric.notna().all():
        return numeric.to_numpy(dtype=np.float64)
    datetimes = _as_datetimes(values)
    if datetimes is not None:
        return datetimes.asi8.astype(np.float64)
    return None


def slice_order(values: Sequence[Any], first_line: Sequence[int] | np.ndarray) -> list[Any]:
    """The distinct slice values in order: numeric, else date-time, else first appearance.

    Parameters
    ----------
    values : sequence
        A slice value per row (repeats allowed).
    first_line : sequence of int
        The first line of the table in which each row's value appears; the
        values that are neither numbers nor ISO 8601 date-times keep the order
        of these lines.

    Returns
    -------
    list
    """
    values = pd.Index(values)
    codes, distinct = pd.factorize(values)
    first = np.full(len(distinct), np.iinfo(np.int64).max)
    np.minimum.at(first, codes, np.asarray(first_line, dtype=np.int64))
    keys = _slice_keys(pd.Index(distinct))
    order = np.argsort(first if keys is None else keys, kind="stable")
    return [distinct[k] for k in order]


def slice_positions(ordered: Sequence[Any]) -> np.ndarray:
    """Times of the ordered slices on [0, 1]: scaled values for numbers and date-times, else equal steps.

    These are the time parameters of the curves fitted through trajectories.
    """
    n = len(ordered)
    if n < 2:
        return np.zeros(n)
    keys = _slice_keys(pd.Index(list(ordered)))
    if keys is None or keys[-1] <= keys[0]:
        return np.arange(n) / (n - 1)
    return (keys - keys[0]) / (keys[-1] - keys[0])


def order_slices(networks: Networks, lines: CodedLines, slices: str, cumulative: bool) -> Networks:
    """Unit–slice networks in slice order within each unit, cumulated if asked.

    Parameters
    ----------
    networks : Networks
        Accumulated from `lines` (units and the slice as unit columns).
    lines : CodedLines
        The lines they were accumulated from (for the order of first appearance).
    slices : str
    cumulative : bool
        Replace each unit's network at a slice by the sum of its networks at
        that slice and every earlier one (the slices it has lines in).

    Returns
    -------
    Networks
        With :attr:`Networks.slices`, :attr:`Networks.slice_order` and
        :attr:`Networks.cumulative` set.
    """
    index = networks.connections.index
    first_line = np.full(len(index), len(lines.unit_of_line), dtype=np.int64)
    np.minimum.at(first_line, lines.unit_of_line, np.arange(len(lines.unit_of_line)))
    slice_values = index.get_level_values(slices)
    ordered = slice_order(slice_values, first_line)
    rank = pd.Index(ordered).get_indexer(slice_values)
    unit_code = pd.factorize(index.droplevel(slices))[0]  # the index is sorted by unit first
    order = np.lexsort((rank, unit_code))

    connections = networks.connections.iloc[order]
    lines_per_unit = networks.lines_per_unit.iloc[order]
    if cumulative:
        by_unit = unit_code[order]
        connections = connections.groupby(by_unit).cumsum()
        lines_per_unit = lines_per_unit.groupby(by_unit).cumsum()
    attributes = networks.attributes
    if attributes is not None:
        attributes = UnitAttributes(attributes.index[order],
                                    {name: values[order] for name, values in attributes.columns.items()},
                                    attributes.refused)
    return dataclasses.replace(networks, connections=connections, lines_per_unit=lines_per_unit,
                               attributes=attributes, slices=slices, slice_order=tuple(ordered),
                               cumulative=cumulative)
