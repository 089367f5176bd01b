"""The lines behind a connection: which lines made a unit's connection, and how much each gave.

A unit's network is the sum of the networks of its own lines, each line's
network linking its codes with those of the window before it. Here those line
networks are rebuilt, through the extension, for the conversations a unit
speaks in only, and the lines whose windows gave a connection are returned
with the table's own columns (text included).

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .. import _pyliborvik as _ext
from .._convert import as_input
from .._optional import is_dask_frame, require_pandas
from .._text import free_name
from ..errors import InputError, TiedTimesWarning
from ..io.table import check_columns, read_table
from .layout import connection_label
from .lines import CodedLines, coded_lines

if TYPE_CHECKING:
    import pandas as pd

    from .model import EnaModel
    from .networks import Networks
else:
    pd = require_pandas("pyliborvik.contributions")

__all__ = ["unit_lines", "example_lines", "ADDED_COLUMNS", "LINE_COLUMN"]

#: Columns added to the table's own in the result of :func:`unit_lines`.
ADDED_COLUMNS = ("conversation", "position", "contribution")
#: The column of :func:`unit_lines` giving a file's own place of each line, before :data:`ADDED_COLUMNS`.
LINE_COLUMN = "line"


def _source_table(networks: Networks, data: Any = None) -> pd.DataFrame:
    """The table the networks were accumulated from (or `data`, given in its place), in memory.

    A path is read again as it was read for the accumulation and a Dask frame
    is computed; either way the table must hold every column the lines were
    labelled and coded by.
    """
    source = networks.source if data is None else data
    if source is None:
        raise InputError("data", "these networks keep no table to find their lines in (a loaded model "
                                 "does not): give the table they were accumulated from as data=")
    columns = networks.line_columns
    needed = {"data": list(dict.fromkeys([*columns.labels, *columns.codes,
                                          *([columns.time] if columns.time else [])]))}
    if isinstance(source, (str, os.PathLike)):
        return read_table(source, label_columns=columns.labels, sep=networks.sep, code_columns=columns.codes,
                          wanted=needed)
    if is_dask_frame(source):
        check_columns(list(source.columns), needed)
        source = source.compute()
    if not isinstance(source, pd.DataFrame):
        raise InputError("data", f"expected a DataFrame, a Dask DataFrame or a file's path, got "
                                 f"{type(source).__name__}")
    check_columns(list(source.columns), needed)
    return source


def _source_lines(table: pd.DataFrame, networks: Networks) -> CodedLines:
    """The source's lines validated again as they were for the accumulation."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TiedTimesWarning)  # said when the networks were made
        return coded_lines(table, networks.line_columns, missing_codes=networks.missing_codes)


def _unit_row(networks: Networks, unit: Any) -> int:
    index = networks.connections.index
    key = tuple(unit) if isinstance(unit, list) else unit
    try:
        row = index.get_loc(key)
    except (KeyError, TypeError):
        row = None
    if not isinstance(row, (int, np.integer)):
        levels = ", ".join(str(name) for name in index.names)
        raise InputError("unit", f"no unit {unit!r} (a unit is given by its value of {levels})")
    return int(row)


def _rows_behind(networks: Networks, row: int) -> list[Any]:
    """The index keys whose lines make up the network of `row` (earlier slices too when cumulative)."""
    index = networks.connections.index
    if not (networks.slices is not None and networks.cumulative):
        return [index[row]]
    unit_code = pd.factorize(index.droplevel(networks.slices))[0]
    rank = pd.Index(list(networks.slice_order)).get_indexer(index.get_level_values(networks.slices))
    same_unit = np.flatnonzero((unit_code == unit_code[row]) & (rank <= rank[row]))
    # A cumulative network is carried into slices where the unit said nothing:
    # only the slices that added lines have lines behind them.
    running = networks.lines_per_unit.to_numpy()[same_unit]
    added = np.diff(np.r_[0, running]) > 0
    return [index[k] for k in same_unit[added]]


def line_contributions(lines: CodedLines, units: np.ndarray, window: int | None, directed: bool, binary: bool,
                       connections: Sequence[int]) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Each line's part in chosen connections, for the lines of chosen units.

    Only the conversations in which those units speak are accumulated, one
    extension call per conversation, exactly as the whole table was.

    Parameters
    ----------
    lines : CodedLines
    units : numpy.ndarray of int
        Unit ids (rows of ``lines.attributes.index``).
    window, directed, binary
        The accumulation settings (window None: the whole conversation).
    connections : sequence of int
        Columns of the line networks to keep.

    Returns
    -------
    rows, conversation, position, values : numpy.ndarray
        The table row of each line of those units, its conversation (numbered
        from 1 in order of first appearance), its position in it (from 1) and
        its line network's values in `connections`; conversation by
        conversation, in line order.
    """
    order = np.arange(lines.n_lines) if lines.order is None else lines.order
    conversation_sorted = lines.conversation_of_line[order]
    starts = np.flatnonzero(np.r_[True, conversation_sorted[1:] != conversation_sorted[:-1]])
    ends = np.r_[starts[1:], len(order)]
    wanted = np.isin(lines.unit_of_line, units)
    spoken_in = np.isin(conversation_sorted[starts], lines.conversation_of_line[wanted])
    blocks = sorted(np.flatnonzero(spoken_in), key=lambda b: conversation_sorted[starts[b]])
    found: list[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]] = []
    columns = list(connections)
    code_values = lines.counted_codes(binary)
    for block in blocks:
        rows = order[starts[block]:ends[block]]
        reach = len(rows) if window is None else window
        networks = _ext.accumulation.accumulate_stanza(as_input(code_values[rows]), reach, 0,
                                                       binary, directed)
        keep = np.flatnonzero(wanted[rows])
        found.append((rows[keep], np.full(len(keep), conversation_sorted[starts[block]] + 1),
                      keep + 1, networks[np.ix_(keep, np.asarray(columns, dtype=np.intp))]))
    if not found:
        return (np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64),
                np.empty((0, len(columns))))
    return (np.concatenate([f[0] for f in found]), np.concatenate([f[1] for f in found]),
            np.concatenate([f[2] for f in found]), np.concatenate([f[3] for f in found]))


def unit_lines(networks: Networks, unit: Any, connection: str | Sequence[str], data: Any = None) -> pd.DataFrame:
    """The lines whose windows gave one connection of one unit's network.

    Parameters
    ----------
    networks : Networks
        Networks that keep their table (accumulated from a DataFrame, a file's
        path or a Dask DataFrame; a DataFrame must not have changed since, a
        path is read again, a Dask frame computed), or any networks given
        `data`.
    unit : label
        A row of ``networks.connections``: the value of the unit column, or a
        tuple of values for several (with slices, the slice value last).
    connection : str or (str, str)
        Two code names (ground first when directed), or the connection's name
        ("A & B", "A -> B").
    data : pandas.DataFrame or dask.dataframe.DataFrame or str or os.PathLike, optional
        The table the networks were accumulated from, in place of the one they
        keep (needed for a loaded model, which keeps none).

    Returns
    -------
    pandas.DataFrame
        Every column of the table for each line of the unit whose network has
        that connection, in conversation order, indexed by ``row``: the
        line's position in the table, from 0 (for a Dask frame, in its
        partitions taken in order). Then ``line``, when the table was read
        from a CSV file by :func:`~pyliborvik.io.table.read_table` (whose
        index, named "line", is the file's physical line where a row
        starts), then
        ``conversation`` (numbered from 1 in order of first appearance in the
        table), ``position`` (the line's place in its conversation, from 1)
        and ``contribution`` (its weight on the connection). The
        contributions add up to the unit's unnormalized weight,
        ``networks.connections.loc[unit, connection]``; with cumulative
        slices, the lines of the unit's earlier slices are included. An added
        column whose name the table already uses gets a trailing "_";
        ``attrs["added"]`` maps each added column to the name it has.

    Raises
    ------
    InputError
        Naming ``data`` when there is no table, when it lacks a column of
        the networks or does not hold the unit's lines as they were
        accumulated; ``unit`` or ``connection`` when the networks have no such
        unit or connection.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> from pyliborvik.ena.contributions import unit_lines
    >>> found = unit_lines(model.networks, ("Control", "Ada1"), "Data & Planning")
    >>> found.index.name, found.attrs["added"]["contribution"]
    ('row', 'contribution')
    """
    label = connection_label(networks.codes, networks.directed, connection)
    column = int(networks.connections.columns.get_loc(label))
    row = _unit_row(networks, unit)
    table = _source_table(networks, data)
    lines = _source_lines(table, networks)
    ids = lines.attributes.index.get_indexer(_rows_behind(networks, row))
    if (ids < 0).any():
        raise InputError("data", "the table does not hold this unit's lines (has it changed since the "
                                 "accumulation?)")
    rows, conversation, position, values = line_contributions(
        lines, ids, networks.window, networks.directed, networks.binary, [column])
    weight = float(networks.connections.iat[row, column])
    if not np.isclose(values[:, 0].sum(), weight, rtol=1e-9, atol=1e-9):
        raise InputError("data", f"the table's lines give {label} of this unit a weight of "
                                 f"{values[:, 0].sum():g}, the networks {weight:g}: is it the table they "
                                 "were accumulated from?")
    keep = values[:, 0] != 0
    result = table.iloc[rows[keep]].copy()
    added = dict(zip(ADDED_COLUMNS, (conversation[keep], position[keep], values[keep, 0])))
    if table.index.name == LINE_COLUMN:  # read from a file: the place each row has there
        added = {LINE_COLUMN: table.index[rows[keep]].to_numpy(), **added}
    names = {}
    for name, cells in added.items():
        names[name] = free_name(name, list(result.columns))
        result[names[name]] = cells
    result.index = pd.Index(rows[keep], name="row")
    result.attrs["added"] = names
    return result


def example_lines(model: EnaModel, text: str, n_connections: int = 3, per_group: int = 3) -> pd.DataFrame:
    """Example lines for the connections that weigh most on the first axis, a few per group.

    For each connection, the lines of each group (the model's groups, or all
    units) that gave it most, one line per unit.

    Parameters
    ----------
    model : EnaModel
    text : str
        The column holding each line's text.
    n_connections : int
        Number of connections, strongest loading on the first axis first.
    per_group : int
        Lines shown per group and connection.

    Returns
    -------
    pandas.DataFrame
        ``connection``, ``weight`` (its loading on the first axis), ``group``,
        ``unit``, ``conversation``, ``position``, ``contribution`` and the text.
    """
    networks = model.networks
    table = _source_table(networks)
    if text not in table.columns:
        raise InputError("text", f"column '{text}' is not in the table")
    loadings = model.rotation[model.dimensions[0]]
    strongest = list(loadings.abs().sort_values(ascending=False, kind="stable").index[:n_connections])
    connections = [int(networks.connections.columns.get_loc(name)) for name in strongest]
    if model.groups is not None:
        column, *values = model.groups
        group_rows = dict(zip(values, networks.group_rows(model.groups)))
        group_names = {value: f"{column} = {value}" for value in values}
    else:
        group_rows = {"all": np.arange(networks.n_units)}
        group_names = {"all": "all units"}
    lines = _source_lines(table, networks)
    index = networks.connections.index
    unit_group = np.full(lines.n_units, -1)
    for k, rows in enumerate(group_rows.values()):
        unit_group[lines.attributes.index.get_indexer(index[rows])] = k
    rows, conversation, position, weights = line_contributions(
        lines, np.flatnonzero(unit_group >= 0), networks.window, networks.directed, networks.binary,
        connections)
    unit_of_row = lines.unit_of_line[rows]
    # One line per unit, whatever its slice.
    units = lines.attributes.index
    person = pd.factorize(units.droplevel(networks.slices) if networks.slices else units)[0][unit_of_row]
    found = []
    for j, name in enumerate(strongest):
        for k, group in enumerate(group_rows):
            mine = np.flatnonzero((unit_group[unit_of_row] == k) & (weights[:, j] > 0))
            mine = mine[np.argsort(-weights[mine, j], kind="stable")]
            _, first = np.unique(person[mine], return_index=True)
            for i in mine[np.sort(first)][:per_group]:
                found.append({"connection": name, "weight": loadings[name], "group": group_names[group],
                              "unit": lines.attributes.index[unit_of_row[i]], "conversation": conversation[i],
                              "position": position[i], "contribution": weights[i, j],
                              text: table[text].iloc[rows[i]]})
    return pd.DataFrame(found, columns=["connection", "weight", "group", "unit", "conversation", "position",
                                        "contribution", text])
