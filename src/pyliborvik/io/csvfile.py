"""The CSV file under a table: separator, encoding, and the shape of every record.

pandas reads the values; this module first makes sure there is nothing for it
to guess. Every record must have as many fields as the header, whatever
columns are read afterwards, and messages point at the physical line of the
file where a record starts (a quoted cell may hold line breaks, so records and
lines differ). The file is UTF-8, with or without a byte-order mark.
"""

from __future__ import annotations

import csv
import os
from array import array
from typing import Any, Iterator

import numpy as np

from ..errors import InputError, MissingFileError

__all__ = ["ENCODING", "check_sep", "read_header", "record_lines"]

#: How every CSV file is decoded: UTF-8, a leading byte-order mark dropped.
ENCODING = "utf-8-sig"
# Separators a header is checked for when it reads as one column.
_LIKELY_SEPARATORS = (",", ";", "\t", "|")
_SEP_NAMES = {"\t": "a tab", ",": "','", ";": "';'", "|": "'|'"}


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


def _first_undecodable_line(path: str) -> str:
    """Where a file stops being UTF-8: 'line 7', for the message."""
    with open(path, "rb") as handle:
        for number, raw in enumerate(handle, start=1):
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError as error:
                return f"line {number} holds the byte 0x{raw[error.start]:02x}"
    return "a line break splits a character"


def _records(path: str, sep: str) -> Iterator[tuple[list[str], int]]:
    """Each record of the file as (fields, physical line where it ends); decoding errors as InputError."""
    with open(path, newline="", encoding=ENCODING) as handle:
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
