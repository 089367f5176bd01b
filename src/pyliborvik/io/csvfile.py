"""The CSV file under a table: separator, encoding, compression, and the shape of every record.

Arrow or pandas reads the values; this module makes sure there is nothing for
them to guess. Every record must have as many fields as the header, whatever
columns are read afterwards, and messages point at the physical line of the
file where a record starts (a quoted cell may hold line breaks, so records and
lines differ). The file is UTF-8, with or without a byte-order mark, and may be
compressed (gzip, bzip2, xz or Zstandard, told by its extension).
"""

from __future__ import annotations

import bz2
import codecs
import csv
import gzip
import io
import lzma
import os
import threading
import time
from array import array
from typing import IO, Any, Callable, Iterator, cast

import numpy as np

from ..errors import InputError, MissingFileError

__all__ = ["ENCODING", "COMPRESSIONS", "check_sep", "compression", "open_bytes", "read_bytes",
           "LineCount", "CountedBytes", "read_header", "record_lines"]

#: How every CSV file is decoded: UTF-8, a leading byte-order mark dropped.
ENCODING = "utf-8-sig"
# Separators a header is checked for when it reads as one column.
_LIKELY_SEPARATORS = (",", ";", "\t", "|")
_SEP_NAMES = {"\t": "a tab", ",": "','", ";": "';'", "|": "'|'"}
#: Compressed files by extension, with the name of their compression.
COMPRESSIONS = {".gz": "gzip", ".bz2": "bzip2", ".xz": "xz", ".zst": "Zstandard"}
# Bytes read at a time when a file is scanned.
_CHUNK = 1 << 24
# How long the end of a read pass waits for a read-ahead still in progress (local file reads).
_READ_WAIT = 5.0


def _sep_name(sep: str) -> str:
    return _SEP_NAMES.get(sep, repr(sep))


def check_sep(sep: Any) -> str:
    """`sep` as a one-character field separator; "\\t" and "tab" name the tab.

    Parameters
    ----------
    sep : str

    Returns
    -------
    str
    """
    if isinstance(sep, str) and sep in ("\\t", "tab"):
        return "\t"
    if not isinstance(sep, str) or len(sep) != 1:
        raise InputError("sep", f"must be one character (e.g. ',', ';' or '\\t'), got {sep!r}")
    if sep in "\"\r\n" or sep.isalnum():
        raise InputError("sep", f"{sep!r} cannot separate fields")
    return sep


def _checked_path(path: str | os.PathLike[str]) -> str:
    name = os.fspath(path)
    if not os.path.isfile(name):
        raise MissingFileError("data", name)
    return name


def compression(path: str | os.PathLike[str]) -> str | None:
    """The compression of a file told by its last extension ("gzip", ...), or None."""
    return COMPRESSIONS.get(os.path.splitext(os.fspath(path))[1].lower())


def open_bytes(path: str | os.PathLike[str]) -> IO[bytes]:
    """The file's bytes, decompressed as its extension says."""
    name = os.fspath(path)
    kind = compression(name)
    if kind == "Zstandard":
        import pyarrow as pa  # the table reader's dependency; only needed here for .zst

        return cast(IO[bytes], pa.input_stream(name, compression="zstd"))
    openers: dict[str | None, Callable[[str, str], Any]] = {"gzip": gzip.open, "bzip2": bz2.open,
                                                            "xz": lzma.open}
    return cast(IO[bytes], openers.get(kind, open)(name, "rb"))


def read_bytes(path: str | os.PathLike[str]) -> bytes:
    """The whole file, decompressed; a damaged compressed file is refused naming it."""
    name = os.fspath(path)
    try:
        with open_bytes(name) as handle:
            return handle.read()
    except _DAMAGED as error:
        raise _damaged(name, error) from None


# What the decompressors raise on a damaged or mislabelled file (pyarrow's
# errors are ValueErrors or OSErrors).
_DAMAGED = (OSError, EOFError, ValueError, lzma.LZMAError)


def _damaged(name: str, error: BaseException) -> BaseException:
    """A compressed file's decompression error as a refusal naming it; others unchanged."""
    kind = compression(name)
    if kind is None or isinstance(error, InputError):
        return error
    return InputError("data", f"'{name}' is not a readable {kind} file ({error})")


class LineCount:
    """The physical lines of UTF-8 text given in pieces, counted as the pieces pass.

    :meth:`total` is None when the text is not UTF-8 or ends a line with a lone
    carriage return (which ends a line for the csv module: such a file's lines
    are left to :func:`record_lines`).
    """

    def __init__(self) -> None:
        self._decoder = codecs.getincrementaldecoder("utf-8")()
        self._lines = self._returns = self._pairs = 0
        self._last = b""
        self._utf8 = True

    def add(self, chunk: bytes) -> None:
        if not (self._utf8 and chunk):
            return
        try:
            if not (chunk.isascii() and self._decoder.getstate()[0] == b""):
                self._decoder.decode(chunk)  # only text beyond ASCII needs decoding
        except UnicodeDecodeError:
            self._utf8 = False
            return
        # NumPy counts several times faster than bytes.count, and lets other threads run.
        self._lines += int(np.count_nonzero(np.frombuffer(chunk, dtype=np.uint8) == 10))
        if b"\r" in chunk or self._last == b"\r":
            self._returns += chunk.count(b"\r")
            self._pairs += chunk.count(b"\r\n") + (self._last == b"\r" and chunk[:1] == b"\n")
        self._last = chunk[-1:]

    def total(self) -> int | None:
        try:
            self._decoder.decode(b"", final=True)
        except UnicodeDecodeError:
            return None
        if not self._utf8 or self._returns != self._pairs:
            return None
        return self._lines + (0 if self._last in (b"", b"\n") else 1)


class CountedBytes:
    """The file's bytes (decompressed), or a `span` of a plain file's, for a reader that takes a
    file object, with their lines counted as they are read (see :class:`LineCount`): one pass
    over the file does both.

    A decompression error is kept (:attr:`error`) as well as raised, for the reader may
    report it otherwise; :meth:`finish` reads what the reader left and refuses a damaged
    file as :func:`read_bytes` does.
    """

    def __init__(self, path: str | os.PathLike[str], span: tuple[int, int] | None = None) -> None:
        self.name = os.fspath(path)
        self.error: BaseException | None = None
        self._count = LineCount()
        self._handle = open_bytes(self.name)
        # A span of a plain file, (start, end) in bytes: one part of a file read in parts.
        self._left: int | None = None
        if span is not None:
            self._handle.seek(span[0])
            self._left = span[1] - span[0]
        self._lock = threading.Lock()
        self._reading = 0
        self._ended = False

    def read(self, size: int = -1) -> bytes:
        # The reader reads ahead on threads of its own: once its pass has ended (end_pass)
        # it is given the end of the file, so none of its reads runs beside ours or at exit.
        with self._lock:
            if self._ended:
                return b""
            self._reading += 1
        try:
            return self._read(size)
        finally:
            with self._lock:
                self._reading -= 1

    def _read(self, size: int) -> bytes:
        if self._left is not None:
            size = self._left if size < 0 else min(size, self._left)
        try:
            chunk = self._handle.read(size)
        except _DAMAGED as error:
            self.error = error
            raise
        if self._left is not None:
            self._left -= len(chunk)
        self._count.add(chunk)
        return chunk

    def end_pass(self) -> None:
        """End the reader's pass: its later reads get the end of the file; one in progress is waited for."""
        with self._lock:
            self._ended = True
        deadline = time.monotonic() + _READ_WAIT
        while time.monotonic() < deadline:
            with self._lock:
                if not self._reading:
                    return
            time.sleep(0.001)

    def finish(self) -> int | None:
        """The physical lines of the whole file (or span), or None (see :class:`LineCount`)."""
        self.end_pass()
        if self.error is None:
            try:
                while self._read(_CHUNK):
                    pass
            except _DAMAGED:
                pass
        if self.error is not None:
            raise _damaged(self.name, self.error)
        return self._count.total()

    @property
    def closed(self) -> bool:
        return bool(self._handle.closed)

    def close(self) -> None:
        self.end_pass()
        self._handle.close()

    def __enter__(self) -> CountedBytes:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _text(path: str) -> IO[str]:
    return io.TextIOWrapper(open_bytes(path), encoding=ENCODING, newline="")


def _first_undecodable_line(path: str) -> str:
    """Where a file stops being UTF-8: 'line 7', for the message."""
    with open_bytes(path) as handle:
        for number, raw in enumerate(handle, start=1):
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError as error:
                return f"line {number} holds the byte 0x{raw[error.start]:02x}"
    return "a line break splits a character"


def _records(path: str, sep: str) -> Iterator[tuple[list[str], int]]:
    """Each record of the file as (fields, physical line where it ends); decoding errors as InputError."""
    with _text(path) as handle:
        reader = csv.reader(handle, delimiter=sep)
        try:
            for record in reader:
                yield record, reader.line_num
        except UnicodeDecodeError:
            where = _first_undecodable_line(path)
            raise InputError(
                "data", f"'{path}' is not UTF-8 text ({where}); save it as UTF-8 (CSV UTF-8)"
            ) from None
        except csv.Error as error:
            raise InputError("data", f"line {reader.line_num}: {error}") from None
        except _DAMAGED as error:
            raise _damaged(path, error) from None


def _is_blank(record: list[str]) -> bool:
    # Lines that are empty or white space hold no record (pandas skips them too).
    return not record or (len(record) == 1 and not record[0].strip())


def read_header(path: str | os.PathLike[str], sep: str = ",") -> list[str]:
    """The column names in the first row of a CSV file.

    A header that reads as one column but holds another usual separator is
    refused with a hint to set the separator.

    Parameters
    ----------
    path : str or os.PathLike
    sep : str
        The field separator.

    Returns
    -------
    list of str
    """
    name = _checked_path(path)
    sep = check_sep(sep)
    header, _ = next(_records(name, sep), (None, 0))
    if header is None or _is_blank(header):
        raise InputError("data", f"'{name}' is empty" if header is None else
                         f"'{name}' has no header in line 1")
    if len(header) == 1:
        others = [other for other in _LIKELY_SEPARATORS if other != sep and other in header[0]]
        if others:
            raise InputError(
                "sep", f"the header of '{name}' reads as one column, {header[0]!r}, separated by "
                f"{_sep_name(sep)}; it looks separated by {_sep_name(others[0])}: give that separator")
    return header


def record_lines(path: str | os.PathLike[str], n_fields: int, sep: str = ",") -> np.ndarray:
    """Check that every record has `n_fields` fields; the line where each record starts.

    Parameters
    ----------
    path : str or os.PathLike
    n_fields : int
        The number of fields of the header.
    sep : str
        The field separator.

    Returns
    -------
    numpy.ndarray of int64
        For every record after the header (blank lines skipped), the physical
        line of the file where it starts (the header is line 1).
    """
    name = _checked_path(path)
    sep = check_sep(sep)
    starts = array("q")
    records = _records(name, sep)
    _, end = next(records, (None, 1))  # the header
    for record, last in records:
        start, end = end + 1, last
        if _is_blank(record):
            continue
        if len(record) != n_fields:
            span = f"line {start}" if last == start else f"lines {start}-{last}"
            hint = (f" (an unquoted {_sep_name(sep)} inside a text cell? put such cells in double "
                    "quotes)" if len(record) > n_fields else "")
            raise InputError("data", f"{span} of '{name}' has {len(record)} fields, the header has "
                             f"{n_fields}{hint}")
        starts.append(start)
    return np.frombuffer(starts, dtype=np.int64) if len(starts) else np.empty(0, dtype=np.int64)
