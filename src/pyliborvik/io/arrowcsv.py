"""Arrow's reading of a CSV file, a block at a time, into the columns of a DataFrame.

:func:`read_blocks` makes one pass over the file: Arrow's streaming reader
parses each block (decompressed as it is read, its lines counted on the way,
see :class:`pyliborvik.io.csvfile.CountedBytes`), and each block's columns are
converted by the CSV rules (:func:`pyliborvik.io.formats.csv_column`) into the
NumPy arrays or text the DataFrame will hold, the block then dropped. So the
file is never held whole, neither as bytes nor as an Arrow table, beside the
frame. :func:`frame` puts the pieces together.
:func:`pyliborvik.io.table.read_table` decides what to do when a pass stops.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .._convert import narrow_integers
from .._optional import require_pandas, require_pyarrow
from . import csvfile, formats

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa
else:
    pd = require_pandas("pyliborvik.io")
    pa = require_pyarrow("pyliborvik.io")

__all__ = ["Blocks", "LABEL_TYPE", "read_blocks", "frame"]

#: How labels are read: as the large strings pandas keeps its text columns in, so that the
#: blocks become the frame's columns as they are.
LABEL_TYPE = pa.large_string()
# Bytes parsed at a time: large enough that the work per block outweighs its
# overhead; Arrow infers each column's type from the first block.
BLOCK_SIZE = 1 << 20
# Rows a column of numbers first has room for.
_FIRST_ROWS = 1 << 16
# Arrow names the column (by its place in the file) whose block held a value
# that its type, inferred from the first block, cannot take.
_CONVERSION = re.compile(r"In CSV column #(\d+): CSV conversion error")


@dataclass
class Blocks:
    """One pass over a file.

    Attributes
    ----------
    lines : int or None
        The physical lines of the file (None: not UTF-8, or lines ended by lone
        carriage returns; see :class:`pyliborvik.io.csvfile.LineCount`).
    columns : dict of name -> column so far, or None
        Each column read so far (numbers in one growing array, text in Arrow's
        pieces); None when Arrow stopped or the careful path must read the file.
    rows : int
        The records read.
    late_text : str or None
        A column whose later block held a value its first block's type cannot
        take (Arrow stopped there); read as text, the file may read through.
    careful : bool
        Arrow read the file, but pandas could read it differently.
    """

    lines: int | None
    columns: dict[str, Any] | None = None
    rows: int = 0
    late_text: str | None = None
    careful: bool = False
    # Text columns (not labels or codes) whose blocks so far held numbers only.
    numbers: set[str] | None = None


def read_blocks(path: str, header: Sequence[str], read: Sequence[str], types: dict[str, Any],
                sep: str, newlines: bool, label_columns: Sequence[str], code_columns: Sequence[str],
                block_size: int | None = None, compact_codes: bool = False) -> Blocks:
    """Read the columns `read` of a CSV file, block by block, by the CSV rules.

    `types` fixes the types of some columns (labels as :data:`LABEL_TYPE`, text);
    Arrow infers the others from the first block. `newlines` lets quoted cells
    hold line breaks. With `compact_codes`, code columns of integers are kept
    in the narrowest integers holding them. A damaged compressed file is
    refused naming it.
    """
    import pyarrow.csv as pacsv

    options = dict(
        read_options=pacsv.ReadOptions(use_threads=True, block_size=block_size or BLOCK_SIZE),
        parse_options=pacsv.ParseOptions(delimiter=sep, newlines_in_values=newlines),
        convert_options=pacsv.ConvertOptions(
            include_columns=list(read), null_values=[""], strings_can_be_null=True,
            quoted_strings_can_be_null=True, column_types=types))
    blocks = Blocks(None, {})
    with csvfile.CountedBytes(path) as source:
        try:
            for batch in pacsv.open_csv(source, **options):
                if not _add(batch, blocks, label_columns, code_columns if compact_codes else (),
                            code_columns):
                    break
        except pa.ArrowInvalid as error:
            late = _CONVERSION.match(str(error))
            blocks.columns = None
            if late and int(late.group(1)) < len(header):
                blocks.late_text = header[int(late.group(1))]
        except Exception:
            if source.error is None:
                raise
            blocks.columns = None  # the file is refused as damaged just below
        blocks.lines = source.finish()
    if blocks.columns is not None and blocks.numbers:  # a text column of numbers only: pandas reads it as numbers
        blocks.careful, blocks.columns = True, None
    return blocks


def _add(batch: pa.RecordBatch, blocks: Blocks, label_columns: Sequence[str], compact: Sequence[str],
         code_columns: Sequence[str]) -> bool:
    """Convert a block's columns and keep them (those in `compact` in narrow integers); False when
    the careful path must read the file."""
    assert blocks.columns is not None
    if blocks.numbers is None:
        blocks.numbers = {name for name, kind in zip(batch.schema.names, batch.schema.types)
                          if formats.is_text(kind) and name not in label_columns
                          and name not in code_columns}
    for name, column in zip(batch.schema.names, batch.columns):
        converted = formats.csv_column(name, column, label_columns, code_columns)
        if converted is None:
            blocks.careful, blocks.columns = True, None
            return False
        if name in blocks.numbers and not formats.numbers_only(converted):
            blocks.numbers.discard(name)
        piece = _piece(converted)
        if isinstance(piece, np.ndarray):
            if name in compact:
                piece = piece.astype(narrow_integers(piece), copy=False)
            numbers = blocks.columns.setdefault(name, _Numbers())
            assert isinstance(numbers, _Numbers)
            numbers.add(piece)
        else:
            blocks.columns.setdefault(name, []).append(piece)
    blocks.rows += batch.num_rows
    return True


class _Numbers:
    """A column of numbers filled block by block into one array, grown by doubling: the pages
    past the rows read are never written, so they take no memory, and the blocks are never
    held beside the column. A block of integers with missing values (floats) makes the column
    floats, as pandas reads it; a block of wider integers widens it."""

    def __init__(self) -> None:
        self.values = np.empty(0, dtype=np.int8)
        self.size = 0

    def add(self, values: np.ndarray) -> None:
        kind = np.result_type(self.values, values) if self.size else values.dtype
        end = self.size + len(values)
        if end > len(self.values) or kind != self.values.dtype:
            grown = np.empty(max(end, 2 * len(self.values), _FIRST_ROWS), dtype=kind)
            grown[:self.size] = self.values[:self.size]
            self.values = grown
        self.values[self.size:end] = values
        self.size = end


def _piece(column: Any) -> Any:
    """A block of a column as the frame holds it: text as Arrow's large strings (pandas' own text
    columns), numbers as NumPy gives them (a view of the block, copied straight into the column)."""
    if formats.is_text(column.type):
        return column if column.type == pa.large_string() else column.cast(pa.large_string())
    return column.to_numpy(zero_copy_only=False)


def frame(columns: dict[str, Any]) -> pd.DataFrame:
    """The DataFrame of the columns read (the dict is emptied on the way)."""
    joined: dict[str, Any] = {}
    for name in list(columns):
        column = columns.pop(name)
        if isinstance(column, _Numbers):
            joined[name] = column.values[:column.size]
        else:
            joined[name] = pa.chunked_array(column, pa.large_string()).to_pandas()
    return pd.DataFrame(joined, copy=False)
