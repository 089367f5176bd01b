"""Step one of the analysis: one network per unit from a table of coded lines.

:func:`accumulate_networks` validates a table (see :mod:`pyliborvik.table`) and
accumulates it; :func:`accumulate_lines` accumulates lines already validated.
Conversations go to the engine module in runs (see :func:`_accumulate_blocks`).

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Sequence, Union

import numpy as np

from . import _engine
from . import _pyliborvik as _ext
from ._optional import require_pandas
from .model import EnaModel, FitOptions, fit_networks
from .slices import check_slices, order_slices, sliced_columns, sliced_lines
from .table import CodedLines, LineColumns, UnitAttributes, check_bool, check_int, coded_lines

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.accumulate")

__all__ = [
    "AccumulationOptions",
    "Networks",
    "accumulate_lines",
    "accumulate_networks",
    "accumulate_table",
    "connection_labels",
]

#: Called as the accumulation advances, with the lines done and the lines in all.
Progress = Callable[[int, int], None]

#: The table networks were accumulated from: the caller's DataFrame or CSV path.
Source = Union["pd.DataFrame", str, "os.PathLike[str]"]

# Conversations are accumulated in runs of at least this many lines (whole
# conversations), each run's codes converted to float64 on its own, so that
# the code matrix is never copied whole.
_RUN_LINES = 1 << 16


def connection_labels(codes: Sequence[str], directed: bool) -> list[str]:
    """Names of the connections in the extension's order.

    Undirected: "A & B" in pair order. Directed: "A -> B" (ground code A,
    response code B) at flat index a + b·p, self-connections included.
    """
    if not directed:
        return list(_ext.adjacency.connection_names(list(codes)))
    return [f"{codes[a]} -> {codes[b]}" for b in range(len(codes)) for a in range(len(codes))]


@dataclass(frozen=True)
class AccumulationOptions:
    """How lines are connected: the window and the kind of network.

    Build it with :meth:`checked`, which validates the values.
    """

    window: int = 4
    directed: bool = False
    binary: bool = True

    @classmethod
    def checked(cls, window: Any = 4, directed: Any = False, binary: Any = True) -> AccumulationOptions:
        """Validate the options (window at least 1, flags True or False) and hold them."""
        return cls(check_int(window, "window", 1), check_bool(directed, "directed"),
                   check_bool(binary, "binary"))


@dataclass(frozen=True)
class Networks:
    """Accumulated unit networks, ready to fit (see :meth:`fit`).

    Attributes
    ----------
    connections : pandas.DataFrame
        One row per unit (index: the unit columns), one column per connection
        ("A & B", or "A -> B" when directed): the summed line networks.
    codes : list of str
        The code columns.
    units : list of str
        The unit columns.
    conversation : list of str
        The conversation columns.
    window, directed, binary
        The accumulation settings.
    n_lines, n_conversations : int
        Size of the accumulated table.
    lines_per_unit : pandas.Series
        Number of lines each unit spoke.
    time : str or None
        The column that ordered the lines within conversations.
    attributes : UnitAttributes or None
        The columns of the table that are constant within each unit, with their
        value per unit (see :meth:`unit_values`).
    source : pandas.DataFrame or str or os.PathLike or None
        The table as the caller gave it (the DataFrame itself, not a copy, or
        the CSV path), for :meth:`lines`.
    slices : str or None
        With networks per slice: the slice column, the last level of the index
        of :attr:`connections` (one row per unit and slice it has lines in).
    slice_order : tuple
        The slice values in order.
    cumulative : bool
        Each unit–slice network sums the unit's networks of that slice and
        every earlier one.
    """

    connections: pd.DataFrame
    codes: list[str]
    units: list[str]
    conversation: list[str]
    window: int
    directed: bool
    binary: bool
    n_lines: int
    n_conversations: int
    lines_per_unit: pd.Series
    time: str | None = None
    attributes: UnitAttributes | None = None
    source: Source | None = field(default=None, repr=False, compare=False)
    slices: str | None = None
    slice_order: tuple[Any, ...] = ()
    cumulative: bool = False

    @property
    def n_units(self) -> int:
        return len(self.connections)

    @property
    def line_columns(self) -> LineColumns:
        """The columns the lines were labelled by (with the slice column, if any)."""
        columns = LineColumns(self.units, self.conversation, self.codes, self.time)
        return columns if self.slices is None else sliced_columns(columns, self.slices)

    def lines(self, unit: Any, connection: str | Sequence[str]) -> pd.DataFrame:
        """The lines behind one connection of one unit's network.

        See :func:`pyliborvik.contributions.unit_lines`.
        """
        from .contributions import unit_lines

        return unit_lines(self, unit, connection)

    def _attributes(self) -> UnitAttributes:
        return self.attributes if self.attributes is not None else UnitAttributes(self.connections.index)

    def unit_values(self, column: str) -> pd.Series:
        """The value of `column` for every unit (it must not vary within a unit).

        Parameters
        ----------
        column : str
            A unit column or any other non-code column of the accumulated table
            that is constant within each unit (e.g. a condition).

        Returns
        -------
        pandas.Series indexed like :attr:`connections`.
        """
        return self._attributes().values(column)

    def group_rows(self, groups: Sequence[Any]) -> tuple[np.ndarray, np.ndarray]:
        """Row numbers of the units of the two groups ``(column, value_a, value_b)``."""
        return self._attributes().group_rows(groups)

    def fit(self, groups: Sequence[Any] | None = None, rotation: str | None = None, dims: int = 2,
            conf_level: float = 0.95) -> EnaModel:
        """Fit an ENA space to these networks.

        Parameters
        ----------
        groups : (str, value, value), optional
            A column constant within units and two of its values. Required by
            the means rotation; also the default comparison of the result.
        rotation : {"svd", "means"}, optional
            "means" puts the difference between the two groups' mean networks on
            the first axis; "svd" takes the axes of largest variance. Default:
            "means" when `groups` is given, otherwise "svd".
        dims : int
            Number of dimensions to keep (points, nodes, fit), 1 … connections.
        conf_level : float
            Confidence level of the goodness-of-fit intervals.

        Returns
        -------
        EnaModel
        """
        return fit_networks(self, FitOptions.checked(groups, rotation, dims, conf_level))


def accumulate_networks(
    data: pd.DataFrame | str | os.PathLike[str],
    units: str | Sequence[str],
    conversation: str | Sequence[str],
    codes: Sequence[str],
    window: int = 4,
    directed: bool = False,
    binary: bool = True,
    time: str | None = None,
    progress: Progress | None = None,
    label_columns: Sequence[str] = (),
    slices: str | None = None,
    cumulative: bool = False,
) -> Networks:
    """Accumulate one network per unit from a table of coded lines.

    Lines are grouped into conversations and kept in table order inside each
    (or ordered by `time`). Each line's network links its codes with those of
    the window of lines before it in the same conversation, whoever spoke them;
    a unit's network is the sum of the networks of its own lines.

    Parameters
    ----------
    data : pandas.DataFrame or str or os.PathLike
        The table, or the path of a CSV file holding it.
    units : str or list of str
        Column(s) naming the unit (e.g. ``["Condition", "Speaker"]``).
    conversation : str or list of str
        Column(s) naming the conversation a line belongs to.
    codes : list of str
        Code columns (at least two): 0/1 indicators or non-negative counts.
    window : int
        Window length in lines, counting the line itself (1 = the line alone).
    directed : bool
        Directed networks: earlier lines of the window (ground) to the line
        (response), p × p connections; otherwise undirected code pairs.
    binary : bool
        Count each connection at most once per line (True), or use the products
        of the code counts (False).
    time : str, optional
        Column ordering the lines inside a conversation (stable).
    progress : callable(lines_done, lines_total), optional
        Called as the accumulation advances.
    label_columns : sequence of str
        When `data` is a path: further columns to read as text (e.g. a group
        column whose values are compared with strings).
    slices : str, optional
        Accumulate each unit separately per value of this column (e.g. an
        activity or a date), each slice from its own lines alone; the index of
        :attr:`Networks.connections` gains the slice as its last level. Slices
        are ordered by value when all are numbers (also written as text) or
        ISO 8601 date-times, otherwise by first appearance in the table.
    cumulative : bool
        With `slices`: each unit–slice network includes the unit's networks of
        every earlier slice (running sums).

    Returns
    -------
    Networks
    """
    columns = LineColumns.checked(units, conversation, codes, time)
    options = AccumulationOptions.checked(window, directed, binary)
    return accumulate_table(data, columns, options, progress, label_columns,
                            check_slices(slices, cumulative, columns), cumulative)


def accumulate_table(data: Source, columns: LineColumns, options: AccumulationOptions,
                     progress: Progress | None = None, label_columns: Sequence[str] = (),
                     slices: str | None = None, cumulative: bool = False,
                     checks: Callable[[CodedLines], None] | None = None) -> Networks:
    """Validate a table and accumulate it, per slice if asked (options already checked).

    `checks`, if given, runs on the validated lines before the accumulation
    (e.g. that the groups exist). The networks keep `data` as their source.
    """
    if slices is None:
        lines = coded_lines(data, columns, label_columns)
    else:
        lines = sliced_lines(data, columns, slices, label_columns)
    if checks is not None:
        checks(lines)
    networks = accumulate_lines(lines, options, progress, source=data)
    if slices is None:
        return networks
    return order_slices(dataclasses.replace(networks, units=columns.units,
                                            conversation=columns.conversation),
                        lines, slices, cumulative)


def accumulate_lines(lines: CodedLines, options: AccumulationOptions,
                     progress: Progress | None = None, source: Source | None = None) -> Networks:
    """Accumulate one network per unit from validated lines (see :func:`pyliborvik.table.coded_lines`).

    Parameters
    ----------
    lines : CodedLines
    options : AccumulationOptions
    progress : callable(lines_done, lines_total), optional
        Called as the accumulation advances.
    source : pandas.DataFrame or str or os.PathLike, optional
        The table the lines came from, kept for :meth:`Networks.lines`.

    Returns
    -------
    Networks
    """
    columns = lines.columns
    order = lines.order
    if order is None:
        line_units, sorted_conversations = lines.unit_of_line, lines.conversation_of_line
    else:
        line_units, sorted_conversations = lines.unit_of_line[order], lines.conversation_of_line[order]
    starts = np.flatnonzero(np.r_[True, sorted_conversations[1:] != sorted_conversations[:-1]])
    ends = np.r_[starts[1:], len(line_units)]

    index = lines.attributes.index
    networks = _accumulate_blocks(lines.code_values, order, line_units, starts, ends, len(index),
                                  options.window, options.directed, options.binary, progress)
    names = connection_labels(columns.codes, options.directed)
    connections = pd.DataFrame(networks, index=index, columns=pd.Index(names, name="connection"))
    lines_per_unit = pd.Series(np.bincount(lines.unit_of_line, minlength=len(index)), index=index,
                               name="lines")
    return Networks(
        connections=connections, codes=columns.codes, units=columns.units,
        conversation=columns.conversation, window=options.window, directed=options.directed,
        binary=options.binary, n_lines=lines.n_lines, n_conversations=len(starts),
        lines_per_unit=lines_per_unit, time=columns.time, attributes=lines.attributes, source=source,
    )


def _accumulate_blocks(code_values: np.ndarray, order: np.ndarray | None, line_units: np.ndarray,
                       starts: np.ndarray, ends: np.ndarray, n_units: int, window: int, directed: bool,
                       binary: bool, progress: Progress | None) -> np.ndarray:
    """Unit networks summed inside the engine module, a run of whole conversations per call.

    `code_values` is in table order; `order` (or None) lists its lines
    conversation by conversation, and `starts`/`ends` bound each conversation
    in that order. The engine confines each line's window to its conversation
    and adds the line networks into their units' rows directly, so no line
    network is ever stored. Memory: one run's codes (converted to float64) and
    one (units × connections) sum per run.
    """
    n_lines, n_codes = code_values.shape
    width = n_codes * n_codes if directed else n_codes * (n_codes - 1) // 2
    networks = np.zeros((n_units, width))
    # Runs end at conversation boundaries, after at least _RUN_LINES lines.
    run_starts = [0]
    boundary = np.searchsorted(starts, np.arange(_RUN_LINES, n_lines, _RUN_LINES), side="left")
    for conversation in np.unique(boundary).tolist():
        if run_starts[-1] < conversation < len(starts):
            run_starts.append(conversation)
    run_starts.append(len(starts))
    for first, last in zip(run_starts[:-1], run_starts[1:]):
        begin, end = int(starts[first]), int(ends[last - 1])
        rows = code_values[begin:end] if order is None else code_values[order[begin:end]]
        # The engine converts the run to C-ordered float64 itself when needed.
        networks += _engine.accumulate_conversations(
            rows, starts[first:last] - begin, line_units[begin:end], n_units, None, window, directed, binary)
        if progress is not None:
            progress(end, n_lines)
    if progress is not None and n_lines == 0:
        progress(0, 0)
    return networks

