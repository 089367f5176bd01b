"""Validating a table of coded lines and labelling its lines by unit and conversation.

:func:`coded_lines` checks a table (read by :func:`pyliborvik.io.table.read_table`
when given a path) and hands the accumulation what it needs: the code matrix,
the unit and conversation of every line, the line order and the unit
attributes. Every part of a table read on a cluster goes through it too.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .._convert import narrow_integers
from .._optional import require_pandas
from ..errors import InputError, TiedTimesWarning, warn
from ..io.table import check_columns, read_table, where
from ..io.times import time_key
from .groups import UnitAttributes, varies_within_unit
from .options import LineColumns, check_missing_codes

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = ["CodedLines", "code_matrix", "coded_lines", "too_few_units", "unit_attributes"]

# How many places a refusal of missing codes lists.
_SHOWN_PLACES = 5


def _label_ids(table: pd.DataFrame, columns: list[str], option: str,
               sort: bool) -> tuple[np.ndarray, pd.Index]:
    """Integer id per row for the combinations of `columns`, and the distinct combinations.

    The ids are those ``groupby(columns, sort=sort).ngroup()`` gives, built one column at a
    time in place, so that only two integers per row are held at once (a grouping of every
    row holds several arrays of them); the combinations are grouped from one row of each.
    """
    ids = np.zeros(len(table), dtype=np.int64)
    for name in columns:
        codes, uniques = pd.factorize(table[name])
        missing = codes < 0
        if missing.any():  # rows with a missing label belong to no group
            row = table.index[int(np.argmax(missing))]
            raise InputError(option, f"column '{name}' has a missing value ({where(table, row)})")
        del missing
        if sort:  # each value's place among the sorted values, as pandas sorts them
            np.take(pd.factorize(uniques, sort=True)[0], codes, out=codes, mode="clip")
        # The combinations so far as one integer (below rows × values: no overflow), numbered
        # again in the order of the combinations, or of their first rows.
        ids *= len(uniques)
        ids += codes
        del codes
        ids = pd.factorize(ids, sort=sort)[0]  # one pass of a hash table
    firsts = np.flatnonzero(~pd.Series(ids, copy=False).duplicated().to_numpy())
    rows = np.empty(len(firsts), dtype=np.int64)
    rows[ids[firsts]] = firsts
    keys = table[columns].iloc[rows].groupby(columns, sort=sort, observed=True).size().index
    if not isinstance(keys, pd.MultiIndex):
        keys = pd.Index(keys, name=columns[0])
    return ids.astype(np.int64, copy=False), keys




def _refuse_missing(table: pd.DataFrame, codes: list[str], missing: np.ndarray) -> None:
    lines, columns = np.nonzero(missing)
    count = len(lines)
    places = ", ".join(f"{where(table, table.index[line])} ('{codes[col]}')"
                       for line, col in zip(lines[:_SHOWN_PLACES], columns[:_SHOWN_PLACES]))
    more = ", ..." if count > _SHOWN_PLACES else ""
    raise InputError(
        "codes", f"{count} missing value{'s' if count > 1 else ''} in the code columns: {places}{more}; "
        "fill them in, or count them as 0 with missing_codes='zero' (command line: "
        "--missing-codes zero)")




def _counts(table: pd.DataFrame, codes: list[str]) -> np.ndarray | None:
    """Code columns that all hold plain integers (or booleans) as one matrix of the narrowest
    integers holding every value, filled column by column; None for other columns.

    Codes are mostly 0 and 1: a byte per value instead of eight, and the
    accumulation converts each run of lines to float64 as it goes.
    """
    if not all(isinstance(kind, np.dtype) and kind.kind in "biu" for kind in table[codes].dtypes):
        return None
    columns = [table[name].to_numpy() for name in codes]
    kind = np.result_type(*(narrow_integers(column) for column in columns)) if columns \
        else np.dtype(np.float64)
    matrix = np.empty((len(table), len(codes)), dtype=kind)
    for k, column in enumerate(columns):
        matrix[:, k] = column
    return matrix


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
        Integer codes in the narrowest integers holding them, others in the
        table's own numeric type: the accumulation converts batches to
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
                    "codes", f"column '{name}' is not numeric ({where(table, row)} holds "
                    f"{column.loc[row]!r})"
                )
            if column.notna().any():
                raise InputError("codes", f"column '{name}' is not numeric")
    raw = _counts(table, codes)
    if raw is None:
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
                "codes", f"column '{codes[col]}' holds {raw[line, col]} in {where(table, table.index[line])}; "
                "codes must be finite numbers"
            )
    if lowest < 0:
        line, col = np.argwhere(raw < 0)[0]
        raise InputError(
            "codes", f"column '{codes[col]}' holds the negative count {raw[line, col]:g} "
            f"in {where(table, table.index[line])}"
        )
    return raw, filled




def too_few_units(count: int) -> InputError:
    """The error for a table of fewer than two units."""
    return InputError("units", f"at least two units are needed, the table has {count}")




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
    categories: dict[str, list[Any]] = {}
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
            if isinstance(series.dtype, pd.CategoricalDtype):
                categories[column] = list(series.cat.categories)
            continue
        line = int(np.argmax(differs))
        for candidate in (line, int(reference[unit_of_line[line]])):
            if pd.isna(series.iloc[candidate]):
                row = table.index[candidate]
                refused[column] = f"column '{column}' has a missing value ({where(table, row)})"
                break
        else:
            refused[column] = varies_within_unit(column, index[unit_of_line[line]])
    return UnitAttributes(index, columns, refused, first_seen=pd.unique(unit_of_line), categories=categories)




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
    first_tie : int or None
        The position in the table of the tied line the warning names.
    """

    columns: LineColumns
    code_values: np.ndarray
    unit_of_line: np.ndarray
    conversation_of_line: np.ndarray
    order: np.ndarray | None
    attributes: UnitAttributes
    filled_codes: int = 0
    time_ties: int = 0
    first_tie: int | None = None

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




def _time_order(table: pd.DataFrame, column: str,
                conversation_of_line: np.ndarray) -> tuple[np.ndarray, int, int | None]:
    """The lines conversation by conversation, by time within each, the count of tied lines and the first.

    Ties keep table order (the sort is stable) and are announced in a warning.
    """
    key = time_key(table[column], column, lambda label: where(table, label))
    order = np.lexsort((key, conversation_of_line))
    sorted_key, sorted_conversation = key[order], conversation_of_line[order]
    tied = (sorted_key[1:] == sorted_key[:-1]) & (sorted_conversation[1:] == sorted_conversation[:-1])
    ties = int(tied.sum())
    if not ties:
        return order, 0, None
    first = int(order[1:][tied][0])
    warn(tied_times_message(ties, column, where(table, table.index[first])), TiedTimesWarning)
    return order, ties, first


def tied_times_message(ties: int, column: str, place: str) -> str:
    """The warning on `ties` lines tied in time with the line before them, the first at `place`."""
    return (f"time: {ties:,} line{'s have' if ties > 1 else ' has'} the same {column} as the line "
            f"before {'them' if ties > 1 else 'it'} in {'their' if ties > 1 else 'its'} conversation "
            f"(the first in {place}); tied lines keep their order in the table")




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
                           code_columns=columns.codes, compact_codes=True)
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
    ties, first_tie = 0, None
    if columns.time is None:
        if len(conversation_of_line) > 1 and not (np.diff(conversation_of_line) >= 0).all():
            order = np.argsort(conversation_of_line, kind="stable")
    else:
        order, ties, first_tie = _time_order(table, columns.time, conversation_of_line)
    return CodedLines(columns, code_values, unit_of_line, conversation_of_line, order, attributes,
                      filled_codes=filled, time_ties=ties, first_tie=first_tie)

