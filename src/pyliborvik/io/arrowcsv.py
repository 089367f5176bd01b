"""Arrow's reading of a CSV file, a block at a time, into the columns of a DataFrame.

:func:`read_blocks` makes one pass over the file: Arrow's streaming reader
parses each block (decompressed as it is read, its lines counted on the way,
see :class:`pyliborvik.io.csvfile.CountedBytes`), and each block's columns are
converted by the CSV rules (:func:`pyliborvik.io.formats.csv_column`) into the
NumPy arrays or text the DataFrame will hold, the block then dropped. So the
file is never held whole, neither as bytes nor as an Arrow table, beside the
frame. A large plain file is read so in parts at once, one per processor,
where that gives what one pass gives (see :meth:`_Pass.in_parts`).
:func:`frame` puts the pieces together.
:func:`pyliborvik.io.table.read_table` decides what to do when a pass stops.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import os
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Sequence, cast

import numpy as np

from .._convert import narrow_integers
from .._optional import require_pandas, require_pyarrow
from . import csvfile, formats

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa
    import pyarrow.csv as pacsv
else:
    pd = require_pandas("pyliborvik.io")
    pa = require_pyarrow("pyliborvik.io")
    import pyarrow.csv as pacsv

__all__ = ["Blocks", "LABEL_TYPE", "read_blocks", "frame"]

#: How labels are read: as the large strings pandas keeps its text columns in, so that the
#: blocks become the frame's columns as they are.
LABEL_TYPE = pa.large_string()
# Bytes parsed at a time: large enough that the work per block outweighs its
# overhead; Arrow infers each column's type from the first block.
BLOCK_SIZE = 1 << 20
# Rows a column of numbers first has room for.
_FIRST_ROWS = 1 << 16
# A file is read in parts at once only when each part holds several blocks; no more parts
# than this (each holds its own columns until they are joined).
_PART_BLOCKS = 4
_MAX_PARTS = 8
# Bytes searched on each side of a cut for the lines around it: a longer line leaves the file
# in one part.
_CUT_WINDOW = 1 << 20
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
    # Rows a column of numbers makes room for (0: not known).
    expected: int = 0


def read_blocks(path: str, header: Sequence[str], read: Sequence[str], types: dict[str, Any],
                sep: str, label_columns: Sequence[str], code_columns: Sequence[str],
                block_size: int | None = None, compact_codes: bool = False,
                parts: int | None = None) -> Blocks:
    """Read the columns `read` of a CSV file, block by block, by the CSV rules.

    `types` fixes the types of some columns (labels as :data:`LABEL_TYPE`, text);
    Arrow infers the others from the first block. Quoted cells may hold line
    breaks. With `compact_codes`, code columns of integers are kept in the
    narrowest integers holding them. A damaged compressed file is refused
    naming it. A large plain file is read in `parts` at once (default: one per
    processor) where that gives the same result as one pass.
    """
    block_size = block_size or BLOCK_SIZE
    pass_ = _Pass(header, read, sep, label_columns, code_columns, block_size, compact_codes)
    size = os.path.getsize(path) if csvfile.compression(path) is None else 0
    count = (_part_count(size, block_size) if parts is None else parts) if size else 1
    spans = pass_.spans(path, size, count) if count > 1 else None
    blocks = pass_.in_parts(path, spans, types) if spans else None
    if blocks is not None:
        return blocks
    with csvfile.CountedBytes(path) as source:
        blocks = pass_.run(source, types, size=size)
        blocks.lines = source.finish()
    return pass_.settled(blocks)


def _part_count(size: int, block_size: int) -> int:
    """Parts worth reading at once: one per processor, each of several blocks."""
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return max(1, min(processors, _MAX_PARTS, size // (_PART_BLOCKS * block_size)))


class _Pass:
    """How one pass reads a file: Arrow's options and the conversion of each block."""

    def __init__(self, header: Sequence[str], read: Sequence[str], sep: str,
                 label_columns: Sequence[str], code_columns: Sequence[str], block_size: int,
                 compact_codes: bool) -> None:
        self.header, self.read, self.block_size = list(header), list(read), block_size
        self.labels, self.codes = list(label_columns), list(code_columns)
        self.compact = self.codes if compact_codes else []
        # Line breaks in quoted cells cost Arrow's streaming reader next to nothing, and
        # only a reader that knows them finds where records end.
        self.parse = pacsv.ParseOptions(delimiter=sep, newlines_in_values=True)

    def _options(self, types: dict[str, Any], named: bool = False) -> dict[str, Any]:
        # A part after the first starts past the header: it is given the names.
        return dict(
            read_options=pacsv.ReadOptions(use_threads=True, block_size=self.block_size,
                                           column_names=self.header if named else None),
            parse_options=self.parse,
            convert_options=pacsv.ConvertOptions(
                include_columns=self.read, null_values=[""], strings_can_be_null=True,
                quoted_strings_can_be_null=True, column_types=types))

    def run(self, source: csvfile.CountedBytes, types: dict[str, Any], reader: Any = None,
            named: bool = False, size: int = 0) -> Blocks:
        """The blocks of one pass over `source` (Arrow's `reader` when already open; `named`: a
        part after the first). `size`: the bytes it holds, to make room for its rows."""
        blocks = Blocks(None, {})
        try:
            for batch in reader if reader is not None else pacsv.open_csv(source, **self._options(types, named)):
                if not blocks.expected and size:
                    # Rows to make room for, from the first block: the pages past the rows
                    # read are never written, so a guess too large costs no memory.
                    blocks.expected = int(size / self.block_size * batch.num_rows * 1.05) + 1
                if not _add(batch, blocks, self.labels, self.compact, self.codes):
                    break
        except pa.ArrowInvalid as error:
            late = _CONVERSION.match(str(error))
            blocks.columns = None
            if late and int(late.group(1)) < len(self.header):
                blocks.late_text = self.header[int(late.group(1))]
        except Exception:
            if source.error is None:
                raise
            blocks.columns = None  # the file is refused as damaged by finish()
        return blocks

    @staticmethod
    def settled(blocks: Blocks) -> Blocks:
        if blocks.columns is not None and blocks.numbers:  # a text column of numbers only: pandas reads it as numbers
            blocks.careful, blocks.columns = True, None
        return blocks

    def spans(self, path: str, size: int, count: int) -> list[tuple[int, int]] | None:
        """The byte spans of `count` parts of a plain file, each after the first starting at a
        line start near its share of the file; None when a cut is not plainly between records.

        A cut is taken where the line before it and the line after it read alone as two
        records: had the line before ended inside a quoted cell, the cell would go on into the
        line after. That the line before starts a record is shown later (:meth:`in_parts`).
        """
        cuts = [0]
        with open(path, "rb") as handle:
            for k in range(1, count):
                near = size * k // count
                handle.seek(max(near - _CUT_WINDOW, 0))
                window = handle.read(2 * _CUT_WINDOW)
                middle = min(near, _CUT_WINDOW)
                cut = window.find(b"\n", middle)
                before, after = window.rfind(b"\n", 0, cut), window.find(b"\n", cut + 1)
                if cut < 0 or before < 0 or after < 0 or not self._two_records(window[before + 1:after + 1]):
                    return None
                cuts.append(near - middle + cut + 1)
        if any(later <= earlier for earlier, later in zip(cuts, cuts[1:])) or cuts[-1] >= size:
            return None
        return list(zip(cuts, cuts[1:] + [size]))

    def _two_records(self, lines: bytes) -> bool:
        try:
            table = pacsv.read_csv(pa.py_buffer(lines), read_options=pacsv.ReadOptions(
                column_names=self.header, use_threads=False), parse_options=self.parse,
                convert_options=pacsv.ConvertOptions(column_types={name: pa.string() for name in self.header}))
        except pa.ArrowInvalid:
            return False
        return table.num_rows == 2

    def in_parts(self, path: str, spans: list[tuple[int, int]], types: dict[str, Any]) -> Blocks | None:
        """The pass over the file's `spans` at once, joined; None where one pass must read the
        file: a part that stops or holds no record, or a record over several lines (or a blank
        line) before the last part, where a cut may be inside a quoted cell."""
        with contextlib.ExitStack() as stack:
            sources = [stack.enter_context(csvfile.CountedBytes(path, span)) for span in spans]
            try:  # the first part fixes every column's type, as one pass's first block does
                first = pacsv.open_csv(sources[0], **self._options(types))
            except pa.ArrowInvalid:
                return None
            fixed = dict(types, **{name: first.schema.field(name).type for name in self.read})
            with concurrent.futures.ThreadPoolExecutor(len(spans)) as pool:
                # The first part makes room for every row, so that only the later parts are
                # copied when the parts are joined.
                running = [pool.submit(self.run, sources[0], types, first, False, spans[-1][1])]
                running += [pool.submit(self.run, source, fixed, None, True, end - start)
                            for source, (start, end) in zip(sources[1:], spans[1:])]
                results = [job.result() for job in running]
            lines = [source.finish() for source in sources]
        if any(count is None for count in lines):
            return Blocks(None)  # not UTF-8, or lone carriage returns: read carefully
        if any(blocks.columns is None or not blocks.rows for blocks in results) or any(
                blocks.rows + (k == 0) != lines[k] for k, blocks in enumerate(results[:-1])):
            return None
        joined = Blocks(sum(cast(int, count) for count in lines), {},
                        rows=sum(blocks.rows for blocks in results))
        joined.numbers = set.intersection(*(cast(set, blocks.numbers) for blocks in results))
        assert joined.columns is not None
        for name in self.read:
            pieces = [cast(dict, blocks.columns).pop(name) for blocks in results]
            if isinstance(pieces[0], _Numbers):
                joined.columns[name] = _Numbers.joined(pieces)
            else:
                joined.columns[name] = [piece for part in pieces for piece in part]
        return self.settled(joined)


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
            numbers = blocks.columns.setdefault(name, _Numbers(blocks.expected))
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

    def __init__(self, expected: int = 0) -> None:
        self.values = np.empty(0, dtype=np.int8)
        self.size = 0
        self.expected = expected

    @classmethod
    def joined(cls, parts: list[_Numbers]) -> _Numbers:
        """The parts one after another (each emptied on the way)."""
        whole = cls()
        total = sum(part.size for part in parts)
        kind = np.result_type(*(part.values for part in parts))
        if len(parts[0].values) >= total and parts[0].values.dtype == kind:
            whole.values, whole.size = parts[0].values, parts[0].size
            parts = parts[1:]
        else:
            whole.values = np.empty(total, dtype=kind)
        for part in parts:
            whole.values[whole.size:whole.size + part.size] = part.values[:part.size]
            whole.size += part.size
            part.values = part.values[:0]
        return whole

    def add(self, values: np.ndarray) -> None:
        kind = np.result_type(self.values, values) if self.size else values.dtype
        end = self.size + len(values)
        if end > len(self.values) or kind != self.values.dtype:
            grown = np.empty(max(end, 2 * len(self.values), self.expected, _FIRST_ROWS), dtype=kind)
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
