"""Accumulation of a table too large for one machine, on a Dask cluster.

:func:`accumulate_frame` accumulates a Dask DataFrame to the same
:class:`~pyliborvik.ena.networks.Networks` as the whole table accumulated in
memory; :func:`read_lines` opens a glob of Parquet or CSV files as such a
DataFrame, one part per file (CSV) or row group (Parquet), so that errors name
the file; :func:`~pyliborvik.ena.dask_client.cluster_client` connects to a cluster or starts a
local one.

How a table in parts is accumulated. A window must see the lines before it in
its conversation, wherever the table was cut into partitions. A first pass
finds, by a tree reduction of each partition's conversation hashes, the
conversations that occur in more than one partition; it reads the very
partitions the second pass accumulates. Each partition then accumulates the
conversations it holds whole with the in-memory path
(:func:`pyliborvik.ena.networks.accumulate_lines`), and hands the lines of split
conversations, with their partition and row, to a few gathering tasks, each
receiving its share of the split conversations from every partition; there
every split conversation is whole, put back in table order and accumulated
the same way. The per-unit sums of all parts are added in a tree on the
cluster, so the caller receives only units × connections. A conversation thus
never crosses a window boundary it should not, the time column orders lines
across files as it does in one table, and windows of any length (whole
conversations) need no carried lines. A conversation's hash depends on its
values only, not on the type its column has in one partition.
When the files hold their conversations in runs, as they usually do, only the
few conversations cut at a file's edges travel. A hash collision can
only send a conversation that is whole to the gathering tasks too,
which gives the same networks.

Needs the distributed extra (``pip install 'pyliborvik[distributed]'``): Dask
is imported with this module, which the rest of the package imports only
when a Dask frame, a glob of files or a cluster is asked for. Every part of a
table is read by the in-memory path's reader and checked by its validator,
so both paths refuse the same tables with the same line numbers.
"""

from __future__ import annotations

import contextlib
import glob
import os
import sys
import warnings
from dataclasses import replace
from typing import TYPE_CHECKING, Any, Callable, Sequence, Union

import numpy as np

from .._optional import require_dask, require_pandas
from ..errors import InputError, TiedTimesWarning
from ..io.formats import arrow_frame
from ..io.table import check_columns, read_header, read_table, table_schema, where
from .accumulate import Progress
from .dask_client import DASK_PURPOSE, check_scheduler_address, cluster_client
from .groups import UnitAttributes, varies_within_unit
from .lines import CodedLines, coded_lines, tied_times_message, too_few_units
from .networks import Networks, accumulate_lines
from .options import AccumulationOptions, LineColumns, check_int, check_missing_codes

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.cluster")

__all__ = ["accumulate_frame", "accumulate_files", "read_lines", "cluster_client"]

# Columns added to the lines of split conversations on their way to the gathering tasks.
_PART, _ROW, _KEY = "__orvik_part", "__orvik_row", "__orvik_conversation"
# Parts merged per task of the tree reductions.
_FAN_IN = 8
# Lines of split conversations gathered per task.
_MOVED_PER_PART = 1_000_000

# Conversation hashes (sorted), their line counts and whether each is split.
_Seen = tuple[np.ndarray, np.ndarray, np.ndarray]
# The position and place of a line tied in time with the line before it.
_Tie = Union[tuple[int, str], None]
# The networks of a part of the table, the position of each unit's first
# line in the table and its first tie (None for a part without lines).
_Part = Union[tuple[Networks, np.ndarray, _Tie], None]


def _value_hashes(values: pd.Series) -> np.ndarray:
    """A 64-bit hash of every value of one conversation column, the same for equal values of any type.

    Partitions of one table may hold a column in different types (integers
    in one file, floats or text in another; categories, Arrow strings), and
    pandas hashes 1 and 1.0 apart although the whole table compares them
    equal. Numbers hash as float64 wherever they are; text hashes as itself.
    Unequal values may share a hash: that only sends a whole conversation
    to the gathering tasks.
    """
    dtype = values.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        by_category = _value_hashes(pd.Series(dtype.categories))
        codes = values.cat.codes.to_numpy()
        return np.where(codes >= 0, by_category[codes], np.uint64(0))
    if pd.api.types.is_bool_dtype(dtype) or (pd.api.types.is_numeric_dtype(dtype)
                                             and not pd.api.types.is_complex_dtype(dtype)):
        # + 0.0 makes -0.0 the 0.0 it equals.
        return pd.util.hash_array(values.to_numpy(dtype=np.float64, na_value=np.nan) + 0.0)
    if dtype != object:
        return pd.util.hash_pandas_object(values, index=False).to_numpy()
    objects = values.to_numpy()
    numbers = np.fromiter((isinstance(value, (int, float, np.number, np.bool_)) for value in objects),
                          dtype=bool, count=len(objects))
    hashes = np.empty(len(objects), dtype=np.uint64)
    hashes[numbers] = pd.util.hash_array(objects[numbers].astype(np.float64) + 0.0)
    others = objects[~numbers]
    try:
        hashes[~numbers] = pd.util.hash_array(others)
    except TypeError:  # not all text: hash the text of each value
        hashes[~numbers] = pd.util.hash_array(others.astype(str).astype(object))
    return hashes


def _conversation_keys(chunk: pd.DataFrame, conversation: list[str]) -> np.ndarray:
    """A 64-bit hash of every line's conversation (equal conversations, equal hashes)."""
    if len(conversation) == 1:
        return _value_hashes(chunk[conversation[0]])
    by_column = pd.DataFrame({k: _value_hashes(chunk[name]) for k, name in enumerate(conversation)})
    return pd.util.hash_pandas_object(by_column, index=False).to_numpy()


def _conversations_of(chunk: pd.DataFrame, conversation: list[str]) -> _Seen:
    """The conversation hashes of one partition with their line counts; none split yet."""
    keys, lines = np.unique(_conversation_keys(chunk, conversation), return_counts=True)
    return keys, lines, np.zeros(len(keys), dtype=bool)


def _merge_seen(*parts: _Seen) -> _Seen:
    """Merge conversation hashes of several parts: a hash seen in two parts is split."""
    keys, inverse = np.unique(np.concatenate([part[0] for part in parts]), return_inverse=True)
    lines = np.bincount(inverse, weights=np.concatenate([part[1] for part in parts]), minlength=len(keys))
    split = np.bincount(inverse, minlength=len(keys)) > 1
    split[inverse[np.concatenate([part[2] for part in parts])]] = True
    return keys, lines.astype(np.int64), split


def _split_of(seen: _Seen) -> tuple[np.ndarray, int]:
    """The hashes of the split conversations and their number of lines."""
    keys, lines, split = seen
    return keys[split], int(lines[split].sum())


def _hashes(split: tuple[np.ndarray, int]) -> np.ndarray:
    return split[0]


def _named(chunk: pd.DataFrame, number: int) -> pd.DataFrame:
    """`chunk`, naming its partition in messages unless it already names its file."""
    if not chunk.attrs.get("source"):
        chunk = chunk.copy(deep=False)
        chunk.attrs["source"] = f"partition {number}"
    return chunk


def _networks_of(table: pd.DataFrame, columns: LineColumns, options: AccumulationOptions,
                 missing_codes: str, positions: np.ndarray) -> _Part:
    """The in-memory accumulation of a part holding whole conversations (None when empty).

    `positions` orders the part's lines in the whole table; each unit's first
    one is kept, so that the units can be listed in order of first appearance.
    """
    if len(table) == 0:
        return None
    lines = _validated(table, columns, missing_codes)
    first = np.full(lines.n_units, np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(first, lines.unit_of_line, positions)
    tie = None
    if lines.first_tie is not None:
        tie = int(positions[lines.first_tie]), where(table, table.index[lines.first_tie])
    return accumulate_lines(lines, options), first, tie


def _validated(table: pd.DataFrame, columns: LineColumns, missing_codes: str) -> CodedLines:
    """The lines of a part; its tied times are counted, and told once for the whole table."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TiedTimesWarning)
        return coded_lines(table, columns, missing_codes=missing_codes, whole=False)


def _positions(number: int | np.ndarray, rows: np.ndarray) -> np.ndarray:
    """Position in the whole table of rows of partitions: partition first, then row."""
    return np.asarray(number, dtype=np.int64) * (1 << 40) + rows


def _accumulate_partition(chunk: pd.DataFrame, number: int, split: np.ndarray, columns: LineColumns,
                          options: AccumulationOptions,
                          missing_codes: str) -> tuple[_Part, pd.DataFrame]:
    """Accumulate the conversations a partition holds whole; return the lines of the others.

    The lines leaving are validated here, where their rows still name their
    file, and carry their partition and row so that table order can be restored.
    """
    chunk = _named(chunk, number)
    keys = _conversation_keys(chunk, columns.conversation)
    leaving = np.isin(keys, split)
    if not leaving.any():
        whole = _networks_of(chunk, columns, options, missing_codes, _positions(number, np.arange(len(chunk))))
        return whole, _leaving_frame(chunk.iloc[:0], number, columns)
    staying = _networks_of(chunk[~leaving], columns, options, missing_codes,
                           _positions(number, np.flatnonzero(~leaving)))
    moved = chunk[leaving]
    _validated(moved, columns, missing_codes)
    moved = _leaving_frame(moved, number, columns, np.flatnonzero(leaving), keys[leaving])
    return staying, moved


def _leaving_frame(lines: pd.DataFrame, number: int, columns: LineColumns,
                   rows: np.ndarray | None = None, keys: np.ndarray | None = None) -> pd.DataFrame:
    """Lines bound for the shuffle: codes as float64 (one type in every part) and their origin."""
    moved = lines.astype({name: np.float64 for name in columns.codes})
    moved = moved.reset_index(drop=True)
    moved[_PART] = np.full(len(moved), number, dtype=np.int64)
    moved[_ROW] = np.arange(len(moved), dtype=np.int64) if rows is None else rows.astype(np.int64)
    moved[_KEY] = np.zeros(len(moved), dtype=np.uint64) if keys is None else keys
    moved.attrs.clear()
    return moved


def _share(moved: pd.DataFrame, n_shares: int, share: int) -> pd.DataFrame:
    """The moved lines of the split conversations whose hash falls in `share` of `n_shares`."""
    return moved[moved[_KEY].to_numpy() % np.uint64(n_shares) == share]


def _accumulate_moved(columns: LineColumns, options: AccumulationOptions, missing_codes: str,
                      *parts: pd.DataFrame) -> _Part:
    """Accumulate split conversations gathered in `parts`, back in table order."""
    lines = pd.concat(parts, ignore_index=True) if len(parts) > 1 else parts[0]
    lines = lines.sort_values([_PART, _ROW], kind="stable")
    positions = _positions(lines[_PART].to_numpy(), lines[_ROW].to_numpy())
    lines = lines.drop(columns=[_PART, _ROW, _KEY]).reset_index(drop=True)
    return _networks_of(lines, columns, options, missing_codes, positions)


def _merge_attributes(a: UnitAttributes, b: UnitAttributes, index: pd.Index) -> UnitAttributes:
    """Unit attributes of two parts, on the units of both (`index`)."""
    refused = dict(a.refused)
    for name, reason in b.refused.items():
        refused.setdefault(name, reason)
    at_a, at_b = index.get_indexer(a.index), index.get_indexer(b.index)
    in_a = np.zeros(len(index), dtype=bool)
    in_a[at_a] = True
    shared = in_a[at_b]
    columns: dict[str, np.ndarray] = {}
    for name in list(a.columns) + [name for name in b.columns if name not in a.columns]:
        if name in refused or name not in a.columns or name not in b.columns:
            continue
        values_a, values_b = a.columns[name], b.columns[name]
        merged = np.empty(len(index), dtype=values_a.dtype if values_a.dtype == values_b.dtype else object)
        merged[at_a] = values_a
        differs = np.asarray(values_b[shared] != merged[at_b[shared]], dtype=bool)
        if differs.any():
            refused[name] = varies_within_unit(name, index[at_b[shared][int(np.argmax(differs))]])
            continue
        merged[at_b] = values_b
        columns[name] = merged
    return UnitAttributes(index, columns, refused, categories={**b.categories, **a.categories})


def _merge_networks(*parts: _Part) -> _Part:
    """Add the networks of parts of one table (each conversation in one part)."""
    present = [part for part in parts if part is not None]
    if not present:
        return None
    total, first, tie = present[0]
    for part, part_first, part_tie in present[1:]:
        index = total.connections.index.union(part.connections.index)
        merged_first = np.full(len(index), np.iinfo(np.int64).max, dtype=np.int64)
        np.minimum.at(merged_first, index.get_indexer(total.connections.index), first)
        np.minimum.at(merged_first, index.get_indexer(part.connections.index), part_first)
        first = merged_first
        ties = [t for t in (tie, part_tie) if t is not None]
        tie = min(ties) if ties else None
        connections = (total.connections.reindex(index, fill_value=0.0)
                       + part.connections.reindex(index, fill_value=0.0))
        lines = total.lines_per_unit.reindex(index, fill_value=0) + part.lines_per_unit.reindex(index, fill_value=0)
        assert total.attributes is not None and part.attributes is not None
        total = replace(total, connections=connections, lines_per_unit=lines,
                        n_lines=total.n_lines + part.n_lines,
                        n_conversations=total.n_conversations + part.n_conversations,
                        filled_codes=total.filled_codes + part.filled_codes,
                        time_ties=total.time_ties + part.time_ties,
                        attributes=_merge_attributes(total.attributes, part.attributes, index))
    return total, first, tie


def _tree(parts: list[Any], merge: Callable[..., Any], delayed: Any) -> Any:
    """Merge delayed parts in a tree of `_FAN_IN`-way tasks (at least one task)."""
    while True:
        parts = [delayed(merge)(*parts[k:k + _FAN_IN]) for k in range(0, len(parts), _FAN_IN)]
        if len(parts) == 1:
            return parts[0]


def _compute(value: Any, show_progress: bool) -> Any:
    """Compute a delayed value on the current client (with Dask's progress bar), or locally."""
    if show_progress and "distributed" in sys.modules:
        distributed = sys.modules["distributed"]
        try:
            client = distributed.default_client()
        except ValueError:
            client = None
        if client is not None:
            future = client.compute(value)
            with contextlib.redirect_stdout(sys.stderr):  # the bar goes with the other messages
                distributed.progress(future)
                print(flush=True)
            return future.result()
    return _dask().compute(value)[0]


def _dask(module: str = "dask") -> Any:
    """A module of Dask, imported when it is first needed: Dask is optional."""
    return require_dask(module, DASK_PURPOSE)


def _refuse_slices(slices: str | None) -> None:
    if slices is not None:
        raise InputError("slices", "networks per slice are accumulated from a pandas DataFrame or a CSV "
                                   "file, not from a Dask DataFrame")


def _check_frame(frame: Any, columns: LineColumns) -> None:
    """Refuse missing, repeated or non-numeric columns from the frame's description alone."""
    check_columns(list(frame.columns), columns.wanted)
    dtypes = frame.dtypes
    for name in columns.codes:
        dtype = dtypes[name]
        if not (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)):
            raise InputError("codes", f"column '{name}' is not numeric")


def accumulate_frame(frame: Any, columns: LineColumns, options: AccumulationOptions,
                     progress: Progress | None = None, show_progress: bool = False,
                     slices: str | None = None, missing_codes: str = "refuse",
                     moved_per_part: int = _MOVED_PER_PART) -> Networks:
    """Accumulate a Dask DataFrame of coded lines on the current Dask scheduler.

    The result equals :func:`pyliborvik.ena.networks.accumulate_lines` on the
    whole table in memory (units in the same order; sums exact for integer
    codes, otherwise up to the order of additions). Columns and code types are
    checked before any task runs; a bad value found in a partition raises the
    same :class:`~pyliborvik.errors.InputError`, naming its row and partition
    (or line and file, for a frame from :func:`read_lines`).

    Parameters
    ----------
    frame : dask.dataframe.DataFrame
        The table; its partitions in order form the table's order.
    columns : LineColumns
    options : AccumulationOptions
    progress : callable(lines_done, lines_total), optional
        Called once the lines are accumulated.
    show_progress : bool
        Show Dask's progress bar (when a distributed client is current).
    slices : None
        Networks per slice are not accumulated from a Dask DataFrame: a slice
        column is refused.
    missing_codes : {"refuse", "zero"}
        Refuse missing code values, or count them as 0.
    moved_per_part : int
        Lines of conversations split between partitions gathered per task;
        more are shared among several tasks by conversation.

    Returns
    -------
    Networks
    """
    _refuse_slices(slices)
    missing_codes = check_missing_codes(missing_codes)
    moved_per_part = check_int(moved_per_part, "moved_per_part", 1)
    _check_frame(frame, columns)
    dask = _dask()
    delayed = dask.delayed

    # Both passes read these same partitions. A frame narrowed to the
    # conversation columns may be cut elsewhere (Dask fuses the reads of a
    # few columns, and a repartition then splits other rows), which would
    # hide conversations split between the partitions accumulated.
    partitions = frame.to_delayed()
    # Pass one: which conversations occur in more than one partition, and how many lines they hold.
    seen = [delayed(_conversations_of)(part, columns.conversation) for part in partitions]
    (split,) = dask.persist(delayed(_split_of)(_tree(seen, _merge_seen, delayed)))
    n_moved = int(_compute(split[1], False))

    # Pass two: whole conversations where they lie, split ones after a shuffle.
    hashes = delayed(_hashes)(split)
    accumulated = [delayed(_accumulate_partition, nout=2)(part, number, hashes, columns, options,
                                                                missing_codes)
                   for number, part in enumerate(partitions)]
    parts = [staying for staying, _ in accumulated]
    leaving = [moved for _, moved in accumulated]
    n_gathered = -(-n_moved // moved_per_part)
    # Each gathering task joins, with pandas, the moved lines of its share of
    # the split conversations from every partition; pandas (unlike Arrow, as
    # in Dask's own shuffles) joins parts holding a column in different types.
    for bucket in range(n_gathered):
        shares = [delayed(_share)(moved, n_gathered, bucket) for moved in leaving] if n_gathered > 1 else leaving
        parts.append(delayed(_accumulate_moved)(columns, options, missing_codes, *shares))
    merged = _compute(_tree(parts, _merge_networks, delayed), show_progress)

    if merged is None or merged[0].n_lines == 0:
        raise InputError("data", "the table has no rows")
    networks, first, tie = merged
    if tie is not None:
        assert columns.time is not None
        warnings.warn(tied_times_message(networks.time_ties, columns.time, tie[1]), TiedTimesWarning,
                      stacklevel=2)
    assert networks.attributes is not None
    networks = replace(networks, attributes=replace(networks.attributes,
                                                    first_seen=np.argsort(first, kind="stable")))
    if networks.n_units < 2:
        raise too_few_units(networks.n_units)
    if progress is not None:
        progress(networks.n_lines, networks.n_lines)
    # The frame is kept (unread) so that the lines behind a connection can be found in it again.
    return replace(networks, missing_codes=missing_codes, source=frame)


def _read_part(part: tuple[str, int, int], columns: list[str] | None = None,
               label_columns: Sequence[str] = (), sep: str = ",",
               code_columns: Sequence[str] = ()) -> pd.DataFrame:
    """Read one part of a file: ``(path, -1, 0)`` a whole CSV file, ``(path, group, first_row)``
    a row group of a Parquet file. Dask narrows `columns` to those a computation uses."""
    path, group, first_row = part
    if group < 0:
        # The in-memory path's reader: same refusals, missing values and line numbers.
        table = read_table(path, usecols=columns, label_columns=label_columns, sep=sep,
                           code_columns=code_columns)
    else:
        pq = require_dask("pyarrow.parquet", DASK_PURPOSE)
        # The in-memory path's conversion: labels as text, marks of missing codes.
        table = arrow_frame(pq.ParquetFile(path).read_row_group(group, columns=columns), label_columns,
                            code_columns)
        table.index = pd.RangeIndex(first_row, first_row + len(table), name="row")
    table.attrs["source"] = f"'{path}'"
    return table


def read_lines(pattern: str | os.PathLike[str], columns: Sequence[str] | None = None,
               label_columns: Sequence[str] = (),
               wanted: dict[str, list[str]] | None = None, sep: str = ",",
               code_columns: Sequence[str] = ()) -> Any:
    """Open Parquet or CSV files as one Dask DataFrame, in the order of their sorted names.

    Parameters
    ----------
    pattern : str or os.PathLike
        A file, or a glob of files (``"lines/*.parquet"``), all Parquet
        (``.parquet``, ``.pq``) or all CSV.
    columns : sequence of str, optional
        Read only these columns (default: all).
    label_columns : sequence of str
        CSV columns read as text (units, conversations, groups).
    wanted : dict of option name -> column names, optional
        Columns every file must hold once; checked on each file's header or
        schema before anything is read, naming the file.
    sep : str
        The field separator of CSV files.
    code_columns : sequence of str
        CSV columns whose missing values may be marked by text ("NA", ...), as
        :func:`pyliborvik.io.table.read_table` reads them.

    Returns
    -------
    dask.dataframe.DataFrame
        One partition per CSV file or Parquet row group; errors in a partition
        name its file and line (CSV, header = line 1) or row (Parquet, from 0).
    """
    frames = _dask("dask.dataframe")
    pattern = os.fspath(pattern)
    paths = sorted(glob.glob(pattern))
    if not paths:
        raise InputError("data", f"no file matches '{pattern}'")
    parquet = [path.lower().endswith((".parquet", ".pq")) for path in paths]
    if any(parquet) and not all(parquet):
        raise InputError("data", f"'{pattern}' matches both Parquet and other files")
    usecols = list(columns) if columns is not None else None
    required = dict(wanted or {}, **({"data": usecols} if usecols else {}))
    parts = []
    if all(parquet):
        pq = require_dask("pyarrow.parquet", DASK_PURPOSE)
        for path in paths:
            metadata = pq.ParquetFile(path).metadata
            _check_file_columns(path, metadata.schema.names, required)
            first = 0
            for group in range(metadata.num_row_groups):
                parts.append((path, group, first))
                first += metadata.row_group(group).num_rows
    else:
        for path in paths:
            _check_file_columns(path, read_header(path, sep=sep), required)
            parts.append((path, -1, 0))
    labels = list(label_columns)
    if all(parquet):
        meta = arrow_frame(pq.read_schema(paths[0]).empty_table(), labels, code_columns)
        meta = meta[usecols] if usecols else meta
    else:
        meta = table_schema(paths[0], usecols, labels, sep, code_columns)
    return frames.from_map(_read_part, parts, columns=usecols, label_columns=labels, sep=sep,
                           code_columns=list(code_columns), meta=meta, enforce_metadata=False)


def _check_file_columns(path: str, names: Sequence[Any], wanted: dict[str, list[str]]) -> None:
    try:
        check_columns(list(names), wanted)
    except InputError as error:
        raise InputError(error.option, f"{error.detail} in '{path}'") from None


def accumulate_files(pattern: str, columns: LineColumns, options: AccumulationOptions,
                     usecols: Sequence[str] | None = None, label_columns: Sequence[str] = (),
                     wanted: dict[str, list[str]] | None = None, workers: int | None = None,
                     scheduler: str | None = None, stage: Callable[[str], None] | None = None,
                     show_progress: bool = False, slices: str | None = None, sep: str = ",",
                     missing_codes: str = "refuse", quiet: bool = False) -> Networks:
    """Accumulate Parquet or CSV files on a Dask cluster (the command line's path for a glob).

    The files' columns are checked (see :func:`read_lines`), and a slice
    column refused, before the cluster is started or reached; `workers`, `scheduler` and `quiet` are
    those of :func:`cluster_client`.

    Returns
    -------
    Networks
    """
    _refuse_slices(slices)
    check_missing_codes(missing_codes)
    if scheduler is not None:
        check_scheduler_address(scheduler)
    frame = read_lines(pattern, usecols, label_columns, wanted, sep, columns.codes)
    with cluster_client(workers, scheduler, stage, quiet):
        if stage is not None:
            stage(f"accumulating {pattern} ({frame.npartitions:,} parts)")
        return accumulate_frame(frame, columns, options, show_progress=show_progress,
                                missing_codes=missing_codes)
