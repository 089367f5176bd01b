"""Reading a table of coded lines from a file: the one reader of every path.

:func:`read_table` reads a CSV file (the checks of the file itself are in
:mod:`pyliborvik.io.csvfile`), :func:`check_columns` refuses missing,
repeated or clashing columns, and :func:`where` names a row in messages.
The in-memory path, each Dask partition and projection all read through here,
so they refuse the same tables with the same line numbers.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Mapping, Sequence

from .._optional import require_pandas
from ..errors import InputError
from . import csvfile

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.io")

__all__ = ["LINE_ROLES", "MISSING_MARKS", "read_header", "check_columns", "read_table", "table_schema", "where"]

# The roles a column plays in the accumulation; a code column takes no other.
LINE_ROLES = ("units", "conversation", "codes", "time")
# Marks of a missing value in a code column of a CSV file. Elsewhere only an
# empty cell is missing: a unit or conversation may well be called "NA".
MISSING_MARKS = ["", "NA", "N/A", "n/a", "NaN", "nan", "null", "NULL", "None", "#N/A", "<NA>"]


def read_header(path: str | os.PathLike[str], sep: str = ",") -> list[str]:
    """The column names in the first row of a CSV file (see :func:`pyliborvik.csvfile.read_header`)."""
    return csvfile.read_header(path, sep)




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
               code_columns: Sequence[str] = ()) -> pd.DataFrame:
    """Read a CSV file of coded lines into a DataFrame.

    Every record of the file must have as many fields as the header, whatever
    columns are read; the file is UTF-8 (with or without a byte-order mark).
    Only an empty cell is a missing value, except in `code_columns`, where the
    usual marks ("NA", "NaN", "null", "None", ...) are missing values too.

    Parameters
    ----------
    path : str or os.PathLike
        The CSV file; the first row names the columns.
    usecols : sequence of str, optional
        Read only these columns (default: all).
    label_columns : sequence of str
        Columns read as text (units, conversations, groups, time), so that a
        group value given on the command line compares as written.
    wanted : dict of option name -> column names, optional
        Columns that must be present exactly once in the header; a missing or
        repeated one is refused naming its option.
    sep : str
        The field separator (one character; "\\t" or "tab" for a tab).
    code_columns : sequence of str
        Numeric columns whose missing values may be marked by text.

    Returns
    -------
    pandas.DataFrame
        Indexed by the line of the file where each row starts (named "line";
        the header is line 1), so that messages point at the line to fix.
    """
    header = read_header(path, sep)
    check_columns(header, dict(wanted or {}, **({"data": list(usecols)} if usecols else {})))
    starts = csvfile.record_lines(path, len(header), sep)
    table = pd.read_csv(os.fspath(path), **_csv_options(header, usecols, label_columns, sep, code_columns))
    if len(table) != len(starts):  # both readers skip the same blank lines
        raise InputError("data", f"'{os.fspath(path)}' could not be read consistently ({len(table)} "
                                 f"rows, {len(starts)} records); check its quoting")
    table.index = pd.Index(starts, name="line")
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
    return pd.read_csv(os.fspath(path), nrows=100, **options).iloc[:0]


def where(table: pd.DataFrame, label: Any) -> str:
    """Name a row in a message: 'line 9' for a table read from a file, else 'row 7'.

    A part of a larger table names where it came from in ``table.attrs["source"]``
    ("line 9 of 'day3.csv'").
    """
    place = f"line {label}" if table.index.name == "line" else f"row {label}"
    source = table.attrs.get("source")
    return f"{place} of {source}" if source else place


