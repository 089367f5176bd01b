"""Tables in other files than plain CSV: the kind of a file, Parquet, Feather and spreadsheets.

:func:`table_format` tells a file's kind by its extension (refusing others),
:func:`arrow_frame` turns an Arrow table into the DataFrame the CSV reader
would give (labels as text, "" a missing label, missing-value marks in code
columns), and :func:`read_arrow_file` and :func:`read_sheet` read Parquet or
Feather files and Excel or OpenDocument sheets with those rules.
:func:`pyliborvik.io.table.read_table` dispatches here.

Arrow comes with the analysis extra; spreadsheets need python-calamine
(``pip install 'pyliborvik[excel]'``).
"""

from __future__ import annotations

import csv
import io
import os
from typing import TYPE_CHECKING, Any, Sequence

from .._optional import require_pandas, require_pyarrow
from ..errors import InputError
from .csvfile import COMPRESSIONS

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa
else:
    pd = require_pandas("pyliborvik.io")
    pa = require_pyarrow("pyliborvik.io")

__all__ = ["CSV_SUFFIXES", "ARROW_SUFFIXES", "SHEET_SUFFIXES", "MISSING_MARKS", "table_format",
           "arrow_columns", "arrow_frame", "csv_column", "is_text", "numbers_only", "read_arrow_file", "sheet_rows", "sheet_csv"]

#: Extensions of text tables, each also taken compressed (``data.csv.gz``).
CSV_SUFFIXES = (".csv", ".tsv", ".txt")
#: Arrow's own files, read by column.
ARROW_SUFFIXES = {".parquet": "parquet", ".pq": "parquet", ".feather": "feather", ".arrow": "feather"}
#: Spreadsheets, read one sheet at a time.
SHEET_SUFFIXES = (".xlsx", ".xlsm", ".xlsb", ".xls", ".ods")
# Marks of a missing value in a code column of a CSV file. Elsewhere only an
# empty cell is missing: a unit or conversation may well be called "NA".
MISSING_MARKS = ["", "NA", "N/A", "n/a", "NaN", "nan", "null", "NULL", "None", "#N/A", "<NA>"]


def table_format(path: str | os.PathLike[str]) -> str:
    """The kind of table file `path` is by its extension: "csv", "parquet", "feather" or "sheet".

    A compressed CSV file (``.csv.gz``, ``.tsv.zst``, ...) is "csv"; any other
    extension is refused, naming those taken.
    """
    name = os.fspath(path)
    stem, suffix = os.path.splitext(name.lower())
    if suffix in COMPRESSIONS:
        stem, inner = os.path.splitext(stem)
        if inner in CSV_SUFFIXES:
            return "csv"
        suffix = inner + suffix
    if suffix in CSV_SUFFIXES:
        return "csv"
    if suffix in ARROW_SUFFIXES:
        return ARROW_SUFFIXES[suffix]
    if suffix in SHEET_SUFFIXES:
        return "sheet"
    taken = ", ".join([*CSV_SUFFIXES, *ARROW_SUFFIXES, *SHEET_SUFFIXES])
    squeezed = "/".join(COMPRESSIONS)
    shown = f"extension '{suffix}'" if suffix else "no extension"
    raise InputError("data", f"'{name}' has {shown}; tables are read from {taken} files (CSV files "
                             f"also compressed: {squeezed})")


def arrow_columns(path: str, kind: str) -> list[str]:
    """The column names of a Parquet or Feather file, from its schema."""
    try:
        if kind == "parquet":
            import pyarrow.parquet as pq

            return list(pq.read_schema(path).names)
        import pyarrow.feather as feather

        return list(feather.read_table(path, columns=[], memory_map=True).schema.names)
    except (pa.ArrowException, OSError) as error:
        raise InputError("data", f"'{path}' is not a readable {kind.capitalize()} file ({error})") from None


def read_arrow_file(path: str, kind: str, usecols: Sequence[str] | None, label_columns: Sequence[str],
                    code_columns: Sequence[str]) -> pd.DataFrame:
    """A Parquet or Feather file's columns (all, or `usecols` in file order) as the CSV reader
    gives them; indexed by row from 0 (named "row")."""
    names = arrow_columns(path, kind)
    columns = None if usecols is None else [name for name in names if name in set(usecols)]
    try:
        if kind == "parquet":
            import pyarrow.parquet as pq

            table = pq.read_table(path, columns=columns)
        else:
            import pyarrow.feather as feather

            table = feather.read_table(path, columns=columns, memory_map=True)
    except (pa.ArrowException, OSError) as error:
        raise InputError("data", f"'{path}' is not a readable {kind.capitalize()} file ({error})") from None
    frame = arrow_frame(table, label_columns, code_columns)
    frame.index = pd.RangeIndex(len(frame), name="row")
    return frame


def arrow_frame(table: pa.Table, label_columns: Sequence[str], code_columns: Sequence[str]) -> pd.DataFrame:
    """An Arrow table as a DataFrame read by the CSV rules: label columns as text (an empty
    one missing), code columns numeric with their missing-value marks as NaN (a code column
    holding other text is left as text, for the validator to refuse), empty columns float.
    """
    return _converted(table, label_columns, code_columns)


def csv_column(name: str, column: Any, label_columns: Sequence[str],
               code_columns: Sequence[str]) -> Any | None:
    """A column (or a block of it) Arrow read from a CSV file as :func:`arrow_frame` gives it,
    or None wherever pandas could read the file differently (a type besides numbers and text,
    a code column that is not all numbers): that file is then read by the careful path.

    Labels are left as Arrow read them. A text column that is neither a label nor a code
    must also hold some value that is not a number (see :func:`numbers_only`).
    """
    return _column(name, column, set(label_columns), set(code_columns), strict=True)


def _converted(table: pa.Table, label_columns: Sequence[str], code_columns: Sequence[str]) -> pd.DataFrame:
    import pyarrow.compute as pc

    labels, codes = set(label_columns), set(code_columns)
    columns = {}
    for name, column in zip(table.column_names, table.columns):
        if name in labels:  # as text, "" missing (numbers and times as they print)
            columns[name] = _label_text(column, pc)
        else:
            columns[name] = _column(name, column, labels, codes, strict=False)
    frame = pa.table(columns) if columns else table
    result = frame.to_pandas(split_blocks=True, self_destruct=True) if len(frame.columns) else \
        pd.DataFrame(index=range(table.num_rows))
    result.columns = list(table.column_names)
    return result


def _column(name: str, column: Any, labels: set[str], codes: set[str], strict: bool) -> Any | None:
    """A column that is not a label read by the CSV rules: empty columns float, the missing-value
    marks of a code column as missing and the column numeric (a code column holding other text
    is left as text for the validator to refuse, or None if `strict`)."""
    import pyarrow.compute as pc

    kind = column.type
    if name in labels:
        return column
    if pa.types.is_null(kind):
        return column.cast(pa.float64())
    if name in codes and is_text(kind):
        column = _marks_as_missing(column, pc)
        try:
            return column.cast(pa.float64())
        except pa.ArrowInvalid:
            return None if strict else column
    if strict and not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or is_text(kind)):
        return None
    return column


def is_text(kind: pa.DataType) -> bool:
    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind)
                or (pa.types.is_dictionary(kind) and pa.types.is_string(kind.value_type)))


def _label_text(column: Any, pc: Any) -> Any:
    """A label column as plain text with "" missing (numbers and times as they print)."""
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    if not is_text(column.type):
        column = column.cast(pa.string())
    return pc.if_else(pc.equal(column, ""), pa.scalar(None, column.type), column)


def _marks_as_missing(column: Any, pc: Any) -> Any:
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    return pc.if_else(pc.is_in(column, value_set=pa.array(MISSING_MARKS, column.type)),
                      pa.scalar(None, column.type), column)


def numbers_only(column: Any) -> bool:
    """Whether every value of a text column reads as a number (pandas would read the column so)."""
    import pyarrow.compute as pc

    try:
        pc.utf8_trim_whitespace(column).cast(pa.float64())
    except pa.ArrowInvalid:
        return False
    return True


def sheet_rows(path: str, sheet: str | None) -> tuple[list[list[str]], list[int]]:
    """The rows of a spreadsheet's sheet (the first, or the one named) as text cells, with each
    row's number in the sheet (the header is row 1); empty rows are left out, as blank lines of a
    CSV file."""
    calamine = _require_calamine()
    try:
        workbook = calamine.CalamineWorkbook.from_path(path)
    except Exception as error:  # calamine raises its own error types per format
        raise InputError("data", f"'{path}' is not a readable spreadsheet ({error})") from None
    names = list(workbook.sheet_names)
    if sheet is not None and sheet not in names:
        raise InputError("sheet", f"'{path}' has no sheet '{sheet}' (sheets: {', '.join(names)})")
    if not names:
        raise InputError("data", f"'{path}' has no sheet")
    cells = workbook.get_sheet_by_name(sheet if sheet is not None else names[0]).to_python(
        skip_empty_area=False)
    rows, numbers = [], []
    for number, row in enumerate(cells, start=1):
        text = [_cell_text(value) for value in row]
        if any(text):
            rows.append(text)
            numbers.append(number)
    return rows, numbers


def _cell_text(value: Any) -> str:
    """A cell as a CSV file exported from the sheet would hold it."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, float):
        return str(int(value)) if value.is_integer() else repr(value)
    if hasattr(value, "isoformat"):  # dates, date-times and clock times, in ISO 8601
        return str(value.isoformat())
    return str(value)


def sheet_csv(rows: list[list[str]]) -> str:
    """Rows of text cells as CSV text (read then by the CSV rules)."""
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerows(rows)
    return buffer.getvalue()


def _require_calamine() -> Any:
    try:
        import python_calamine
    except ImportError:
        raise ImportError("reading spreadsheets needs python-calamine, which is not installed; "
                          "install the excel extra: pip install 'pyliborvik[excel]'") from None
    return python_calamine

