"""Reading and validating a table of coded lines.

Every check of the analysis layer's input lives here, one validator per
concept: column lists (:func:`column_list`, :class:`LineColumns`), columns of a
table (:func:`check_columns`), the code matrix (:func:`code_matrix`), labels,
integer and boolean options (:func:`check_int`, :func:`check_bool`) and groups
(:func:`check_groups`, :func:`rows_with_value`). :func:`coded_lines` runs them
on a table and hands the accumulation what it needs: the code matrix, the unit
and conversation of every line, the line order and the unit attributes.
:func:`read_table` is the one way a CSV file is read (see
:mod:`pyliborvik.csvfile` for the checks of the file itself).

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Mapping, Sequence

import numpy as np

from . import csvfile
from ._optional import require_pandas
from .errors import InputError, TiedTimesWarning
from .timecol import time_key

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.table")

__all__ = [
    "Groups",
    "LineColumns",
    "UnitAttributes",
    "CodedLines",
    "column_list",
    "read_header",
    "check_columns",
    "read_table",
    "code_matrix",
    "check_int",
    "check_bool",
    "check_missing_codes",
    "check_groups",
    "rows_with_value",
    "unit_attributes",
    "coded_lines",
    "too_few_units",
    "varies_within_unit",
]

#: Groups of units: a column constant within units, then two or more of its
#: values (``(column,)`` alone, before it is resolved, stands for every value).
Groups = tuple[Any, ...]

# The roles a column plays in the accumulation; a code column takes no other.
_LINE_ROLES = ("units", "conversation", "codes", "time")
#: What to do with missing code values: refuse the table, or count them as 0.
MISSING_CODES = ("refuse", "zero")
# Marks of a missing value in a code column of a CSV file. Elsewhere only an
# empty cell is missing: a unit or conversation may well be called "NA".
_MISSING_MARKS = ["", "NA", "N/A", "n/a", "NaN", "nan", "null", "NULL", "None", "#N/A", "<NA>"]
# How many places a refusal of missing codes lists.
_SHOWN_PLACES = 5


def column_list(value: str | Sequence[str], option: str) -> list[str]:
    """A column name or a list of them, as a list of distinct non-empty names.

    Parameters
    ----------
    value : str or sequence of str
    option : str
        The option that gave `value`, named in errors.

    Returns
    -------
    list of str
    """
    if isinstance(value, str):
        names = [value]
    else:
        try:
            names = list(value)
        except TypeError:
            raise InputError(option, f"expected a column name or a list of column names, got {value!r}")
    if not names:
        raise InputError(option, "no column given")
    for name in names:
        if not isinstance(name, str) or not name:
            raise InputError(option, f"column names must be non-empty strings, got {name!r}")
    seen = set()
    for name in names:
        if name in seen:
            raise InputError(option, f"column '{name}' is named twice")
        seen.add(name)
    return names


@dataclass(frozen=True)
class LineColumns:
    """The columns that give each line its unit, conversation, codes and order.

    Build it with :meth:`checked`, which validates the names.
    """

    units: list[str]
    conversation: list[str]
    codes: list[str]
    time: str | None = None

    @classmethod
    def checked(cls, units: str | Sequence[str], conversation: str | Sequence[str],
                codes: str | Sequence[str], time: str | None = None) -> LineColumns:
        """Validate the column options (at least two codes) and hold them."""
        unit_names = column_list(units, "units")
        conversation_names = column_list(conversation, "conversation")
        code_names = column_list(codes, "codes")
        if len(code_names) < 2:
            raise InputError("codes", f"at least two codes are needed, got {len(code_names)}")
        return cls(unit_names, conversation_names, code_names, time)

    @property
    def wanted(self) -> dict[str, list[str]]:
        """Option name -> the columns it names, for :func:`check_columns`."""
        wanted = {"units": self.units, "conversation": self.conversation, "codes": self.codes}
        if self.time is not None:
            wanted["time"] = [self.time]
        return wanted

    @property
    def labels(self) -> list[str]:
        """The label columns (units, then conversation), each once."""
        return list(dict.fromkeys(self.units + self.conversation))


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
            if option not in _LINE_ROLES:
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
    dtype = {name: str for name in label_columns if name in header}
    missing_marks = {name: _MISSING_MARKS if name in code_columns else [""] for name in header}
    table = pd.read_csv(os.fspath(path), sep=csvfile.check_sep(sep), encoding=csvfile.ENCODING,
                        usecols=list(usecols) if usecols is not None else None, dtype=dtype,
                        keep_default_na=False, na_values=missing_marks)
    if len(table) != len(starts):  # both readers skip the same blank lines
        raise InputError("data", f"'{os.fspath(path)}' could not be read consistently ({len(table)} "
                                 f"rows, {len(starts)} records); check its quoting")
    table.index = pd.Index(starts, name="line")
    return table


def _where(table: pd.DataFrame, label: Any) -> str:
    """Name a row in a message: 'line 9' for a table read from a file, else 'row 7'.

    A part of a larger table names where it came from in ``table.attrs["source"]``
    ("line 9 of 'day3.csv'").
    """
    place = f"line {label}" if table.index.name == "line" else f"row {label}"
    source = table.attrs.get("source")
    return f"{place} of {source}" if source else place


def _label_ids(table: pd.DataFrame, columns: list[str], option: str,
               sort: bool) -> tuple[np.ndarray, pd.Index]:
    """Integer id per row for the combinations of `columns`, and the distinct combinations."""
    grouped = table.groupby(columns, sort=sort, observed=True)
    ids = grouped.ngroup()
    if ids.isna().any():  # rows with a missing label belong to no group
        for name in columns:
            missing = table[name].isna().to_numpy()
            if missing.any():
                row = table.index[int(np.argmax(missing))]
                raise InputError(option, f"column '{name}' has a missing value ({_where(table, row)})")
    keys = grouped.size().index
    if not isinstance(keys, pd.MultiIndex):
        keys = pd.Index(keys, name=columns[0])
    return ids.to_numpy(dtype=np.int64), keys


def check_missing_codes(value: Any) -> str:
    """`value` as one of :data:`MISSING_CODES`."""
    if value not in MISSING_CODES:
        raise InputError("missing_codes", f"must be 'refuse' or 'zero', got {value!r}")
    return str(value)


def _refuse_missing(table: pd.DataFrame, codes: list[str], missing: np.ndarray) -> None:
    lines, columns = np.nonzero(missing)
    count = len(lines)
    places = ", ".join(f"{_where(table, table.index[line])} ('{codes[col]}')"
                       for line, col in zip(lines[:_SHOWN_PLACES], columns[:_SHOWN_PLACES]))
    more = ", ..." if count > _SHOWN_PLACES else ""
    raise InputError(
        "codes", f"{count} missing value{'s' if count > 1 else ''} in the code columns: {places}{more}; "
        "fill them in, or count them as 0 with missing_codes='zero' (command line: "
        "--missing-codes zero)")


def code_matrix(table: pd.DataFrame, codes: list[str],
                missing_codes: str = "refuse") -> tuple[np.ndarray, int]:
    """The code columns as a numeric matrix, after refusing non-numeric, non-finite and negative values.

    Parameters
    ----------
    table : pandas.DataFrame
    codes : list of str
        The code columns, present once each.
    missing_codes : {"refuse", "zero"}
        A missing code value is refused (naming how many there are and where
        the first ones are), or counted as 0.

    Returns
    -------
    numpy.ndarray (lines × codes)
        In the table's own numeric type: the accumulation converts batches to
        float64 as it goes, so the whole matrix is never copied (unless
        missing values are filled).
    int
        The number of missing values counted as 0.
    """
    missing_codes = check_missing_codes(missing_codes)
    for name in codes:
        column = table[name]
        if pd.api.types.is_bool_dtype(column):
            continue
        if not pd.api.types.is_numeric_dtype(column):
            numeric = pd.to_numeric(column, errors="coerce")
            bad = numeric.isna() & column.notna()
            if bad.any():
                row = bad.idxmax()
                raise InputError(
                    "codes", f"column '{name}' is not numeric ({_where(table, row)} holds "
                    f"{column.loc[row]!r})"
                )
            if column.notna().any():
                raise InputError("codes", f"column '{name}' is not numeric")
    raw = table[codes].to_numpy()
    if raw.dtype.kind not in "biuf":
        raw = table[codes].to_numpy(dtype=np.float64, na_value=np.nan)
    filled = 0
    if raw.dtype.kind == "f":
        missing = np.isnan(raw)
        if missing.any():
            if missing_codes == "refuse":
                _refuse_missing(table, codes, missing)
            filled = int(missing.sum())
            raw = np.where(missing, 0.0, raw)
        del missing
    lowest = raw.min(initial=0) if raw.dtype.kind in "fi" else 0
    if raw.dtype.kind == "f":
        if not (np.isfinite(lowest) and np.isfinite(raw.max(initial=0.0))):
            line, col = np.argwhere(~np.isfinite(raw))[0]
            raise InputError(
                "codes", f"column '{codes[col]}' holds {raw[line, col]} in {_where(table, table.index[line])}; "
                "codes must be finite numbers"
            )
    if lowest < 0:
        line, col = np.argwhere(raw < 0)[0]
        raise InputError(
            "codes", f"column '{codes[col]}' holds the negative count {raw[line, col]:g} "
            f"in {_where(table, table.index[line])}"
        )
    return raw, filled


def too_few_units(count: int) -> InputError:
    """The error for a table of fewer than two units."""
    return InputError("units", f"at least two units are needed, the table has {count}")


def check_int(value: Any, option: str, minimum: int) -> int:
    """`value` as an int of at least `minimum` that fits the extension's 32-bit counts."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise InputError(option, f"must be an integer, got {value!r}")
    if value < minimum:
        raise InputError(option, f"must be at least {minimum}, got {value}")
    if value > 2**31 - 2:
        raise InputError(option, f"is too large ({value})")
    return int(value)


def check_bool(value: Any, option: str) -> bool:
    """`value` as a bool; only True and False (also NumPy's) are taken."""
    if not isinstance(value, (bool, np.bool_)):
        raise InputError(option, f"must be True or False, got {value!r}")
    return bool(value)


def check_groups(groups: str | Sequence[Any] | None, option: str = "groups") -> Groups | None:
    """Groups as ``(column, value, value, ...)``, or ``(column,)`` for every value of the column.

    Parameters
    ----------
    groups : str or sequence, optional
        A column name (every value it takes), or the column followed by two
        or more different values.
    option : str
        The option named in errors.

    Returns
    -------
    tuple or None
    """
    if groups is None:
        return None
    if isinstance(groups, str):
        return (groups,)
    try:
        column, *values = tuple(groups)
    except (TypeError, ValueError):
        raise InputError(option, f"expected a column or (column, value, value, ...), got {groups!r}") from None
    if not isinstance(column, str):
        raise InputError(option, f"the group column must be a column name, got {column!r}")
    if len(values) == 1:
        raise InputError(option, f"give at least two values of '{column}', or the column alone for "
                                 f"all of them; got only {values[0]!r}")
    for k, value in enumerate(values):
        if any(_same_value(value, other) for other in values[:k]):
            if len(values) == 2:
                raise InputError(option, f"the two group values are the same ({value!r})")
            raise InputError(option, f"the group value {value!r} is given twice")
    return (column, *values)


def _same_value(a: Any, b: Any) -> bool:
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def rows_with_value(values: pd.Series, column: str, value: Any, option: str = "groups") -> np.ndarray:
    """Row numbers of the units whose `values` equal `value`; refused when there are none.

    Parameters
    ----------
    values : pandas.Series
        The value of `column` for every unit.
    column : str
        The column's name, for the message.
    value
        The wanted value.
    option : str
        The option named in the error.

    Returns
    -------
    numpy.ndarray of int
    """
    rows = np.flatnonzero((values == value).to_numpy())
    if rows.size == 0:
        present = pd.unique(values)
        shown = ", ".join(repr(v) for v in present[:10]) + (", ..." if len(present) > 10 else "")
        raise InputError(option, f"no unit has {column} = {value!r} (values: {shown})")
    return rows


@dataclass(frozen=True)
class UnitAttributes:
    """Per-unit values of the columns that do not vary within a unit.

    Attributes
    ----------
    index : pandas.Index
        The units (one level per unit column).
    columns : dict of column -> numpy.ndarray
        The value of each unit attribute for every unit, in index order.
    refused : dict of column -> str
        Why each other non-code column is no unit attribute (it varies within
        a unit, or has a missing value).
    first_seen : numpy.ndarray of int, optional
        The units (rows of `index`) in the order they first appear in the
        table; group values are listed in this order. Default: index order.
    """

    index: pd.Index
    columns: dict[str, np.ndarray] = field(default_factory=dict)
    refused: dict[str, str] = field(default_factory=dict)
    first_seen: np.ndarray | None = None

    @property
    def table(self) -> pd.DataFrame:
        """The unit attributes as a DataFrame indexed like the units."""
        return pd.DataFrame({name: pd.Series(values, index=self.index, name=name)
                             for name, values in self.columns.items()}, index=self.index)

    def values(self, column: str, option: str = "groups") -> pd.Series:
        """The value of `column` for every unit: a unit column or a unit attribute.

        Parameters
        ----------
        column : str
        option : str
            The option named in errors.

        Returns
        -------
        pandas.Series indexed like the units.
        """
        if column in self.index.names:
            values = self.index.get_level_values(column)
            return pd.Series(np.asarray(values), index=self.index, name=column)
        if column in self.columns:
            return pd.Series(self.columns[column], index=self.index, name=column)
        if column in self.refused:
            raise InputError(option, self.refused[column])
        raise InputError(option, f"column '{column}' is not in the table")

    def resolve_groups(self, groups: str | Sequence[Any], option: str = "groups") -> Groups:
        """Groups with their values listed: a column alone stands for every value it takes.

        Parameters
        ----------
        groups : str or (column,) or (column, value, value, ...)
        option : str
            The option named in errors.

        Returns
        -------
        (column, value, value, ...)
            The values given, each checked to belong to some unit, or every
            value of the column in the order of first appearance in the table.
        """
        checked = check_groups(groups, option)
        assert checked is not None
        column = checked[0]
        values = self.values(column, option)
        if len(checked) > 1:
            for value in checked[1:]:
                rows_with_value(values, column, value, option)
            return checked
        ordered = values.to_numpy() if self.first_seen is None else values.to_numpy()[self.first_seen]
        present = list(pd.unique(ordered))
        if len(present) < 2:
            raise InputError(option, f"column '{column}' takes one value ({present[0]!r}); at least "
                                     "two groups are needed")
        return (column, *present)

    def group_rows(self, groups: str | Sequence[Any], option: str = "groups") -> tuple[np.ndarray, ...]:
        """Row numbers of the units of each group, in the order of the groups' values."""
        resolved = self.resolve_groups(groups, option)
        column = resolved[0]
        values = self.values(column, option)
        return tuple(rows_with_value(values, column, value, option) for value in resolved[1:])


def unit_attributes(table: pd.DataFrame, unit_of_line: np.ndarray, index: pd.Index,
                    codes: Sequence[str] = ()) -> UnitAttributes:
    """Find, column by column, the columns of `table` that are constant within each unit.

    Parameters
    ----------
    table : pandas.DataFrame
    unit_of_line : numpy.ndarray of int
        The unit (row of `index`) of every line.
    index : pandas.Index
        The units, one level per unit column (these columns are left out).
    codes : sequence of str
        The code columns, left out too: they describe lines, not units.

    Returns
    -------
    UnitAttributes
    """
    # Any one line of each unit gives its value; every line must agree with it.
    reference = np.empty(len(index), dtype=np.int64)
    reference[unit_of_line] = np.arange(len(unit_of_line))
    counts = table.columns.value_counts()
    columns: dict[str, np.ndarray] = {}
    refused = {code: f"column '{code}' is a code column; group, target and covariate columns "
                     "describe units" for code in codes}
    for column in table.columns:
        if column in index.names or column in columns or column in refused:
            continue
        if counts[column] > 1:
            refused[column] = f"column '{column}' appears {counts[column]} times in the table"
            continue
        series = table[column]
        if pd.api.types.is_numeric_dtype(series.dtype) or pd.api.types.is_bool_dtype(series.dtype):
            values = series.to_numpy()
            differs = np.asarray(values != values[reference][unit_of_line], dtype=bool)  # NaN never equals itself
        else:
            # Text compares as integer labels: much faster than an array of
            # Python strings. A missing value (label -1) differs as NaN would.
            labels, _ = pd.factorize(series, use_na_sentinel=True)
            differs = (labels != labels[reference][unit_of_line]) | (labels < 0)
        if not differs.any():
            columns[column] = series.iloc[reference].to_numpy()
            continue
        line = int(np.argmax(differs))
        for candidate in (line, int(reference[unit_of_line[line]])):
            if pd.isna(series.iloc[candidate]):
                row = table.index[candidate]
                refused[column] = f"column '{column}' has a missing value ({_where(table, row)})"
                break
        else:
            refused[column] = varies_within_unit(column, index[unit_of_line[line]])
    return UnitAttributes(index, columns, refused, first_seen=pd.unique(unit_of_line))


def varies_within_unit(column: str, unit: Any) -> str:
    """Why `column`, which takes two values within `unit`, is no unit attribute."""
    return (f"column '{column}' takes more than one value within unit {unit!r}; group, target and covariate "
            "columns must be constant within each unit (a group column may be added to the unit columns)")


@dataclass(frozen=True)
class CodedLines:
    """A validated table of coded lines, reduced to what the accumulation needs.

    Attributes
    ----------
    columns : LineColumns
        The unit, conversation, code and time columns.
    code_values : numpy.ndarray (lines × codes)
        The codes of every line, in table order.
    unit_of_line, conversation_of_line : numpy.ndarray of int
        The unit (row of ``attributes.index``) and conversation of every line.
    order : numpy.ndarray of int or None
        The lines conversation by conversation (by time within each); None
        when the table already holds its conversations in blocks in order.
    attributes : UnitAttributes
        The units and their attributes.
    filled_codes : int
        Missing code values counted as 0.
    time_ties : int
        Lines whose time equals that of the line before them in their
        conversation (they keep their order in the table).
    """

    columns: LineColumns
    code_values: np.ndarray
    unit_of_line: np.ndarray
    conversation_of_line: np.ndarray
    order: np.ndarray | None
    attributes: UnitAttributes
    filled_codes: int = 0
    time_ties: int = 0

    @property
    def n_lines(self) -> int:
        return len(self.code_values)

    @property
    def n_units(self) -> int:
        return len(self.attributes.index)

    def counted_codes(self, binary: bool) -> np.ndarray:
        """The code values as the accumulation counts them.

        Binary networks count present codes: any value above 0 is 1 (the
        extension would keep a product of fractions below 1 as it is).
        """
        return np.greater(self.code_values, 0) if binary else self.code_values


def _time_order(table: pd.DataFrame, column: str, conversation_of_line: np.ndarray) -> tuple[np.ndarray, int]:
    """The lines conversation by conversation, by time within each, and the count of tied lines.

    Ties keep table order (the sort is stable) and are announced in a warning.
    """
    key = time_key(table[column], column, lambda label: _where(table, label))
    order = np.lexsort((key, conversation_of_line))
    sorted_key, sorted_conversation = key[order], conversation_of_line[order]
    tied = (sorted_key[1:] == sorted_key[:-1]) & (sorted_conversation[1:] == sorted_conversation[:-1])
    ties = int(tied.sum())
    if ties:
        first = table.index[order[1:][tied][0]]
        warnings.warn(
            f"time: {ties:,} line{'s have' if ties > 1 else ' has'} the same {column} as the line "
            f"before {'them' if ties > 1 else 'it'} in {'their' if ties > 1 else 'its'} conversation "
            f"(the first in {_where(table, first)}); tied lines keep their order in the table",
            TiedTimesWarning, stacklevel=4)
    return order, ties


def coded_lines(data: pd.DataFrame | str | os.PathLike[str], columns: LineColumns,
                label_columns: Sequence[str] = (), sep: str = ",",
                missing_codes: str = "refuse", whole: bool = True) -> CodedLines:
    """Validate a table of coded lines and label its lines by unit and conversation.

    Parameters
    ----------
    data : pandas.DataFrame or str or os.PathLike
        The table, or the path of a CSV file holding it (read by
        :func:`read_table`).
    columns : LineColumns
        The unit, conversation, code and time columns.
    label_columns : sequence of str
        When `data` is a path: further columns to read as text (e.g. a group
        column whose values are compared with strings).
    sep : str
        When `data` is a path: the field separator.
    missing_codes : {"refuse", "zero"}
        Refuse missing code values, or count them as 0 (see :func:`code_matrix`).
    whole : bool
        False for one part of a larger table (complete conversations): the
        part may then have no rows or a single unit.

    Returns
    -------
    CodedLines
    """
    missing_codes = check_missing_codes(missing_codes)
    wanted = dict(columns.wanted)
    if isinstance(data, (str, os.PathLike)):
        text_columns = list(dict.fromkeys(columns.labels + list(label_columns)
                                          + ([columns.time] if columns.time else [])))
        table = read_table(data, label_columns=text_columns, wanted=wanted, sep=sep,
                           code_columns=columns.codes)
    elif isinstance(data, pd.DataFrame):
        table = data
        check_columns(list(table.columns), wanted)
    else:
        raise InputError("data", f"expected a DataFrame or a CSV path, got {type(data).__name__}")
    if len(table) == 0 and whole:
        raise InputError("data", "the table has no rows")

    code_values, filled = code_matrix(table, columns.codes, missing_codes)
    unit_of_line, unit_keys = _label_ids(table, columns.units, "units", sort=True)
    if len(unit_keys) < 2 and whole:
        raise too_few_units(len(unit_keys))
    index = unit_keys if isinstance(unit_keys, pd.MultiIndex) else pd.Index(unit_keys, name=columns.units[0])
    attributes = unit_attributes(table, unit_of_line, index, columns.codes)
    conversation_of_line, _ = _label_ids(table, columns.conversation, "conversation", sort=False)

    # One stable sort puts each conversation's lines in one contiguous block
    # (skipped when the table already holds its conversations in blocks).
    order: np.ndarray | None = None
    ties = 0
    if columns.time is None:
        if len(conversation_of_line) > 1 and not (np.diff(conversation_of_line) >= 0).all():
            order = np.argsort(conversation_of_line, kind="stable")
    else:
        order, ties = _time_order(table, columns.time, conversation_of_line)
    return CodedLines(columns, code_values, unit_of_line, conversation_of_line, order, attributes,
                      filled_codes=filled, time_ties=ties)
