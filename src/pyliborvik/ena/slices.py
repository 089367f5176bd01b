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
from typing import TYPE_CHECKING, Any, NamedTuple, Sequence

import numpy as np

from .._optional import require_pandas
from ..errors import InputError
from ..io.table import check_columns, read_header
from .groups import UnitAttributes
from .lines import CodedLines, coded_lines
from .options import LineColumns, check_bool

if TYPE_CHECKING:
    import pandas as pd

    from .networks import Networks
else:
    pd = require_pandas("pyliborvik.slices")

__all__ = ["check_slices", "sliced_columns", "sliced_lines", "slice_order", "slice_positions",
           "SliceRows", "arrange_slices", "take_rows", "order_slices"]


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


class SliceRows(NamedTuple):
    """How unit–slice sums become the rows of sliced networks (see :func:`arrange_slices`)."""

    take: np.ndarray  # the sums' row for each output row; −1 where a cumulative network carries on
    index: pd.Index  # the output rows: units, then the slice as the last level
    unit: np.ndarray  # each output row's unit (0, 1, ... in the order of the sums' units)
    ordered: list[Any]  # the slice values in order
    first_seen: np.ndarray  # the output rows in order of first appearance in the table


def arrange_slices(index: pd.Index, unit_of_line: np.ndarray, slices: str,
                   cumulative: bool = False) -> SliceRows:
    """The rows of unit–slice networks: slices in order within each unit, carried on when cumulative.

    Parameters
    ----------
    index : pandas.Index
        The unit–slice rows of the sums (the slice column its last level).
    unit_of_line : numpy.ndarray of int
        The row of `index` of every line of the table.
    slices : str
    cumulative : bool
        A cumulative network exists at every slice from the unit's first on,
        whether or not the unit has lines in it; those rows are added (take −1).

    Returns
    -------
    SliceRows
    """
    first_line = np.full(len(index), len(unit_of_line), dtype=np.int64)
    np.minimum.at(first_line, unit_of_line, np.arange(len(unit_of_line)))
    slice_values = index.get_level_values(slices)
    ordered = slice_order(slice_values, first_line)
    rank = pd.Index(ordered).get_indexer(slice_values)
    unit_code = pd.factorize(index.droplevel(slices))[0]  # the index is sorted by unit first
    n_units = int(unit_code.max(initial=-1)) + 1
    if cumulative:
        start = np.full(n_units, len(ordered), dtype=np.int64)
        np.minimum.at(start, unit_code, rank)
        counts = len(ordered) - start
        unit = np.repeat(np.arange(n_units), counts)
        out_rank = np.arange(len(unit)) - np.repeat(np.cumsum(counts) - counts, counts) + start[unit]
        where = np.full((n_units, len(ordered)), -1, dtype=np.int64)
        where[unit_code, rank] = np.arange(len(index))
        take = where[unit, out_rank]
    else:
        take = np.lexsort((rank, unit_code))
        unit, out_rank = unit_code[take], rank[take]
    # Every output row takes its unit's labels from one of the unit's rows.
    representative = np.empty(n_units, dtype=np.int64)
    representative[unit_code] = np.arange(len(index))
    source = representative[unit]
    levels = [index.get_level_values(k)[source] if name != slices else pd.Index(ordered)[out_rank]
              for k, name in enumerate(index.names)]
    rows = pd.MultiIndex.from_arrays(levels, names=index.names)
    seen = np.where(take >= 0, first_line[np.maximum(take, 0)], len(unit_of_line) + first_line[source])
    return SliceRows(take, rows, unit, ordered, np.argsort(seen, kind="stable"))


def take_rows(values: np.ndarray, arranged: SliceRows, cumulative: bool) -> np.ndarray:
    """`values` (one row per unit–slice sum) as the rows of `arranged`, running sums per unit if cumulative."""
    taken = np.where((arranged.take >= 0).reshape((-1,) + (1,) * (values.ndim - 1)),
                     values[np.maximum(arranged.take, 0)], 0)
    if not cumulative or len(taken) == 0:
        return taken
    # Running sums restart at each unit: subtract the total reached before it.
    sums = np.cumsum(taken, axis=0)
    starts = np.flatnonzero(np.r_[True, arranged.unit[1:] != arranged.unit[:-1]])
    before = np.zeros_like(sums[starts])
    before[1:] = sums[starts[1:] - 1]
    return sums - np.repeat(before, np.diff(np.r_[starts, len(sums)]), axis=0)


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
        that slice and every earlier one; a unit has a cumulative network at
        every slice from its first on, with or without lines in it.

    Returns
    -------
    Networks
        With :attr:`Networks.slices`, :attr:`Networks.slice_order` and
        :attr:`Networks.cumulative` set.
    """
    arranged = arrange_slices(networks.connections.index, lines.unit_of_line, slices, cumulative)
    connections = pd.DataFrame(take_rows(networks.connections.to_numpy(), arranged, cumulative),
                               index=arranged.index, columns=networks.connections.columns)
    lines_per_unit = pd.Series(take_rows(networks.lines_per_unit.to_numpy(), arranged, cumulative),
                               index=arranged.index, name=networks.lines_per_unit.name)
    attributes = networks.attributes
    representative = np.where(arranged.take >= 0, arranged.take, 0)
    if (arranged.take < 0).any():
        first_row = np.empty(int(arranged.unit.max()) + 1, dtype=np.int64)
        first_row[arranged.unit[::-1]] = np.arange(len(arranged.unit))[::-1]
        representative = arranged.take[first_row[arranged.unit]]
    attributes = UnitAttributes(arranged.index,
                                {name: values[representative] for name, values in attributes.columns.items()},
                                attributes.refused, arranged.first_seen, attributes.categories)
    return dataclasses.replace(networks, connections=connections, lines_per_unit=lines_per_unit,
                               attributes=attributes, slices=slices, slice_order=tuple(arranged.ordered),
                               cumulative=cumulative)
