"""Reading a table of coded lines from a file: the one reader of every path.

:func:`read_table` reads a CSV file, plain or compressed (the checks of the
file itself are in :mod:`pyliborvik.io.csvfile`), a Parquet or Feather file or
a spreadsheet's sheet (:mod:`pyliborvik.io.formats`), each by the same rules
for missing values and labels; :func:`check_columns` refuses missing,
repeated or clashing columns, and :func:`where` names a row in messages.
The in-memory path, each Dask partition and projection all read through here,
so they refuse the same tables with the same line numbers.

CSV files are parsed by Arrow a block at a time (see
:mod:`pyliborvik.io.arrowcsv`), so that a large file is never held whole
beside its frame, nor decompressed before it is parsed. Wherever Arrow stops or
could read a file differently from pandas (a malformed record, a file that is
not UTF-8, a code column that is not all numbers, ...), the file is read by
the careful path instead: a record-by-record pass of the csv module and
pandas, whose refusals name the physical line. So every table reads to the
same values, and every refusal says the same, whichever path read it.

Needs pandas and pyarrow (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import io
import os
from typing import TYPE_CHECKING, Any, Mapping, Sequence

import numpy as np

from .._convert import narrow_integers
from .._optional import require_pandas, require_pyarrow
from ..errors import InputError, MissingFileError
from . import arrowcsv, csvfile, formats
from .formats import MISSING_MARKS

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa
else:
    pd = require_pandas("pyliborvik.io")
    pa = require_pyarrow("pyliborvik.io")

__all__ = ["LINE_ROLES", "MISSING_MARKS", "read_header", "check_columns", "read_table", "table_schema", "where"]

# The roles a column plays in the accumulation; a code column takes no other.
LINE_ROLES = ("units", "conversation", "codes", "time")


def read_header(path: str | os.PathLike[str], sep: str = ",", sheet: str | None = None) -> list[str]:
    """The column names of a table file: the first row of a CSV file (see
    :func:`pyliborvik.io.csvfile.read_header`) or sheet, a Parquet or Feather file's schema."""
    kind = _kind(path, sheet)
    if kind == "csv":
        return csvfile.read_header(path, sep)
    if kind == "sheet":
        rows, _ = formats.sheet_rows(os.fspath(path), sheet)
        return rows[0] if rows else []
    return formats.arrow_columns(os.fspath(path), kind)


def _kind(path: str | os.PathLike[str], sheet: str | None) -> str:
    """The checked kind of a table file; a sheet is named only for a spreadsheet."""
    name = os.fspath(path)
    if not os.path.isfile(name):
        raise MissingFileError("data", name)
    kind = formats.table_format(name)
    if sheet is not None and kind != "sheet":
        raise InputError("sheet", f"'{name}' is not a spreadsheet; a sheet is chosen only in "
                                  f"{', '.join(formats.SHEET_SUFFIXES)} files")
    return kind




def check_columns(columns: Sequence[Any], wanted: Mapping[str, Sequence[str]]) -> None:
    """Refuse wanted columns that are missing, repeated in the table, or both a code and a label.

    Parameters
    ----------
    columns : sequence
        The table's column names, in order (repeats allowed).
    wanted : mapping of option name -> column names
        The columns each option names; errors name the option.
    """
    counts: dict[Any, int] = {}
    for name in columns:
        counts[name] = counts.get(name, 0) + 1
    role_of: dict[str, str] = {}
    for option, names in wanted.items():
        for name in names:
            if name not in counts:
                shown = ", ".join(map(str, list(columns)[:12])) + (", ..." if len(columns) > 12 else "")
                raise InputError(option, f"column '{name}' is not in the table (columns: {shown})")
            if counts[name] > 1:
                raise InputError(option, f"column '{name}' appears {counts[name]} times in the table")
            if option not in LINE_ROLES:
                continue
            # Label columns may be shared (a unit within a team, a conversation of
            # that team); a code column cannot also be a label or the time.
            other = role_of.get(name)
            if other is not None and other != option and "codes" in (other, option):
                raise InputError(option, f"column '{name}' is already used by {other}")
            role_of.setdefault(name, option)




def read_table(path: str | os.PathLike[str], usecols: Sequence[str] | None = None,
               label_columns: Sequence[str] = (),
               wanted: Mapping[str, Sequence[str]] | None = None, sep: str = ",",
               code_columns: Sequence[str] = (), sheet: str | None = None,
               compact_codes: bool = False, *, _block_size: int | None = None,
               _parts: int | None = None) -> pd.DataFrame:
    """Read a table of coded lines from a file into a DataFrame.

    The kind of file is told by its extension: CSV (``.csv``, ``.tsv``,
    ``.txt``, each also compressed: ``.gz``, ``.bz2``, ``.xz``, ``.zst``),
    Parquet (``.parquet``, ``.pq``), Feather (``.feather``, ``.arrow``) or a
    spreadsheet (``.xlsx``, ``.xlsm``, ``.xlsb``, ``.xls``, ``.ods``; needs the
    excel extra). Every record of a CSV file must have as many fields as the
    header, whatever columns are read; the file is UTF-8 (with or without a
    byte-order mark). In every kind of file only an empty cell is a missing
    value, except in `code_columns`, where the usual marks ("NA", "NaN",
    "null", "None", ...) are missing values too.

    Parameters
    ----------
    path : str or os.PathLike
        The file; the first row of a CSV file or sheet names the columns.
    usecols : sequence of str, optional
        Read only these columns (default: all).
    label_columns : sequence of str
        Columns read as text (units, conversations, groups, time), so that a
        group value given on the command line compares as written.
    wanted : dict of option name -> column names, optional
        Columns that must be present exactly once in the header; a missing or
        repeated one is refused naming its option.
    sep : str
        The field separator of a CSV file (one character; "\\t" or "tab" for a tab).
    code_columns : sequence of str
        Numeric columns whose missing values may be marked by text.
    sheet : str, optional
        The sheet of a spreadsheet (default: the first).
    compact_codes : bool
        Keep code columns of whole numbers in the narrowest integers holding
        them (int8 for 0/1 codes: an eighth of the memory) rather than int64.

    Returns
    -------
    pandas.DataFrame
        Indexed by the line of a CSV file where each row starts (named "line";
        the header is line 1), the row of a sheet (named "row"; the header is
        row 1) or the row of a Parquet or Feather file (named "row", from 0),
        so that messages point at the place to fix.

    Raises
    ------
    MissingFileError
        A FileNotFoundError naming ``data`` when there is no such file.
    InputError
        Naming its option: a wanted column missing or repeated (``data``
        for `usecols`), a malformed record (with its line), a bad
        separator, a sheet named for a file that is not a spreadsheet.

    See Also
    --------
    pyliborvik.accumulate_networks : Reads a path given as its table the same way.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> table = orv.read_table(orv.example_path(), usecols=["Team", "Speaker"])
    >>> table.shape, table.index.name, int(table.index[0])
    ((2450, 2), 'line', 2)
    >>> orv.read_table("missing.csv")
    Traceback (most recent call last):
    ...
    pyliborvik.errors.MissingFileError: data: no such file: 'missing.csv'
    """
    kind = _kind(path, sheet)
    name = os.fspath(path)
    header = read_header(name, sep, sheet)
    check_columns(header, dict(wanted or {}, **({"data": list(usecols)} if usecols else {})))
    if kind == "sheet":
        table = _read_sheet(name, sheet, usecols, label_columns, code_columns)
    elif kind != "csv":
        table = formats.read_arrow_file(name, kind, usecols, label_columns, code_columns)
    else:
        table = _read_csv_arrow(name, header, usecols, label_columns, sep, code_columns,
                                compact_codes, _block_size, _parts)
        if table is None:
            table = _read_csv_carefully(name, header, usecols, label_columns, sep, code_columns)
    return _compacted(table, code_columns) if compact_codes else table


def _compacted(table: pd.DataFrame, code_columns: Sequence[str]) -> pd.DataFrame:
    """The code columns of integers in the narrowest integers holding them."""
    narrow = {name: narrow_integers(table[name].to_numpy()) for name in code_columns
              if name in table and isinstance(table[name].dtype, np.dtype)}
    changed = {name: kind for name, kind in narrow.items() if kind != table[name].dtype}
    return table.astype(changed) if changed else table


def _read_csv_carefully(path: str, header: Sequence[str], usecols: Sequence[str] | None,
                        label_columns: Sequence[str], sep: str, code_columns: Sequence[str]) -> pd.DataFrame:
    """The csv module's record-by-record pass (every refusal naming its line), then pandas."""
    starts = csvfile.record_lines(path, len(header), sep)
    options = _csv_options(header, usecols, label_columns, sep, code_columns)
    if csvfile.compression(path) is None:
        table = pd.read_csv(path, **options)
    else:
        table = pd.read_csv(io.BytesIO(csvfile.read_bytes(path)), **options)
    if len(table) != len(starts):  # both readers skip the same blank lines
        raise InputError("data", f"'{path}' could not be read consistently ({len(table)} "
                                 f"rows, {len(starts)} records); check its quoting")
    table.index = pd.Index(starts, name="line")
    return table


def _read_csv_arrow(path: str, header: Sequence[str], usecols: Sequence[str] | None,
                    label_columns: Sequence[str], sep: str, code_columns: Sequence[str],
                    compact_codes: bool, block_size: int | None, parts: int | None) -> pd.DataFrame | None:
    """The file read by Arrow, a block at a time, or None where the careful path must read it.

    Each pass reads the file once, decompressing and counting its lines as Arrow parses it.
    """
    if len(set(header)) != len(header) or not all(header):
        return None  # pandas names such columns itself
    read = list(header) if usecols is None else [name for name in header if name in set(usecols)]
    labels = [name for name in label_columns if name in read]
    sep = csvfile.check_sep(sep)
    types = _label_types(labels)
    while True:
        blocks = arrowcsv.read_blocks(path, header, read, types, sep, labels, code_columns,
                                      block_size, compact_codes, parts)
        if blocks.lines is None or blocks.careful:
            return None  # not UTF-8, lone carriage returns, or values pandas could read differently
        if blocks.late_text is None or blocks.late_text in types:
            break
        # A value that is not a number after a first block of numbers makes the column
        # text, as Arrow would have read it had it seen the whole column at once.
        types[blocks.late_text] = pa.string()
    if blocks.columns is None or blocks.rows == 0:
        return None
    if blocks.lines == blocks.rows + 1:  # one line per record: no array of line numbers
        index: pd.Index = pd.RangeIndex(2, blocks.rows + 2, name="line")
    else:
        starts = csvfile.record_lines(path, len(header), sep)
        if len(starts) != blocks.rows:
            return None
        index = pd.Index(starts, name="line")
    table = arrowcsv.frame(blocks.columns)
    table.index = index
    return table


def _label_types(labels: Sequence[str]) -> dict[str, Any]:
    return {name: arrowcsv.LABEL_TYPE for name in labels}


def _read_sheet(path: str, sheet: str | None, usecols: Sequence[str] | None,
                label_columns: Sequence[str], code_columns: Sequence[str]) -> pd.DataFrame:
    """A sheet's cells as the text a CSV export holds, read by the CSV rules; indexed by sheet row."""
    rows, numbers = formats.sheet_rows(path, sheet)
    options = _csv_options(rows[0], usecols, label_columns, ",", code_columns)
    table = pd.read_csv(io.StringIO(formats.sheet_csv(rows)), **options)
    table.index = pd.Index(numbers[1:], name="row")
    return table


def _csv_options(header: Sequence[str], usecols: Sequence[str] | None, label_columns: Sequence[str],
                 sep: str, code_columns: Sequence[str]) -> dict[str, Any]:
    """How pandas reads the values of a checked file: labels as text, the missing marks of each column."""
    return dict(sep=csvfile.check_sep(sep), encoding=csvfile.ENCODING,
                usecols=list(usecols) if usecols is not None else None,
                dtype={name: str for name in label_columns if name in header}, keep_default_na=False,
                na_values={name: MISSING_MARKS if name in code_columns else [""] for name in header})


def table_schema(path: str | os.PathLike[str], usecols: Sequence[str] | None = None,
                 label_columns: Sequence[str] = (), sep: str = ",",
                 code_columns: Sequence[str] = ()) -> pd.DataFrame:
    """The columns and types :func:`read_table` gives the file, from its first lines (no rows).

    Parameters are those of :func:`read_table`.
    """
    header = read_header(path, sep)
    options = _csv_options(header, usecols, label_columns, sep, code_columns)
    with csvfile.open_bytes(path) as handle:  # decompressed, if need be
        return pd.read_csv(handle, nrows=100, **options).iloc[:0]


def where(table: pd.DataFrame, label: Any) -> str:
    """Name a row in a message: 'line 9' for a table read from a file, else 'row 7'.

    A part of a larger table names where it came from in ``table.attrs["source"]``
    ("line 9 of 'day3.csv'").
    """
    place = f"line {label}" if table.index.name == "line" else f"row {label}"
    source = table.attrs.get("source")
    return f"{place} of {source}" if source else place


