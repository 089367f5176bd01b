"""CSV files read a block at a time: the same frame and the same refusals wherever blocks end.

Each table is read with blocks of a few rows (so that every rule meets a block
boundary, and values that change a column's type come in a later block than
its first) and with the usual blocks, plain and compressed. The expected frame
is pandas' own reading of the text with the reader's rules for missing values
and labels, indexed by the physical line where each record starts, as the csv
module counts them.
"""

import bz2
import csv
import gzip
import io
import lzma

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from pyliborvik import analysis
from pyliborvik.analysis import InputError
from pyliborvik.io import csvfile
from pyliborvik.io.table import read_table

CODES = ["A", "B", "C"]
LABELS = ["unit", "conv", "when"]
MARKS = ["", "NA", "N/A", "n/a", "NaN", "nan", "null", "NULL", "None", "#N/A", "<NA>"]
# Blocks this small hold two or three records each.
TINY = 64
# How a file is read: (block size, parts read at once; None: the reader's choice).
READINGS = {"tiny blocks": (TINY, 1), "tiny blocks in three parts": (TINY, 3), "usual blocks": (None, None)}


def zstd(data):
    sink = pa.BufferOutputStream()
    with pa.CompressedOutputStream(sink, "zstd") as stream:
        stream.write(data)
    return sink.getvalue().to_pybytes()


PACK = {"gz": gzip.compress, "bz2": bz2.compress, "xz": lzma.compress, "zst": zstd}


def records(n=40, changed=None, header="unit,conv,A,B,C"):
    """`n` well-formed records, some replaced: {record number: text}."""
    changed = changed or {}
    rows = [changed.get(k, f"u{k % 3},c{k // 7},{k % 2},{(k + 1) % 2},{k % 3}") for k in range(n)]
    return "\n".join([header, *rows]) + "\n"


NOTE = "unit,conv,note,A,B,C"
TABLES = {
    "codes missing, also in later blocks": records(changed={5: "u2,c0,n/a,1,0", 33: "u1,c4,1,,NA"}),
    "a missing mark only after the first blocks": records(changed={35: "u1,c5,1,0,NA"}),
    "labels that read like missing marks, and an empty one": records(
        changed={0: "NA,None,1,0,1", 10: "null,NA,0,0,1", 30: ",c4,1,1,1"}),
    "quoted fields with separators, quotes and line breaks": records(
        changed={3: '"x,""y""",c0,1,0,0', 25: '"u,1","c\n2",1,0,1'}),
    "blank lines": records(changed={20: "\nu1,c2,1,1,1", 21: "\n\nu2,c3,0,0,1"}),
    "a code column empty in the first blocks": records(
        changed={k: f"u{k % 3},c1,,1,{k % 2}" for k in range(30)}),
    "a fraction after whole numbers": records(changed={34: "u1,c4,0.5,1,1"}),
    "a count too large for a float's integers, beside a missing one": records(
        changed={36: "u1,c5,9007199254740993,1,"}),
    "a number written with an exponent": records(changed={2: "u2,c0,1e3,1,1"}),
    "a text column with a word after numbers": NOTE + "\n" + "".join(
        f"u{k % 3},c{k // 7},{k if k != 33 else 'word'},1,0,1\n" for k in range(40)),
    "a text column of numbers only": NOTE + "\n" + "".join(
        f"u{k % 3},c{k // 7},{k}.5,1,0,1\n" for k in range(40)),
    "a text column empty in the first blocks": NOTE + "\n" + "".join(
        f"u{k % 3},c{k // 7},{'' if k < 30 else 'hi'},1,0,1\n" for k in range(40)),
    "clock times": "unit,conv,when,A,B,C\n" + "".join(
        f"u{k % 3},c{k // 7},{k % 24}:{k % 60:02d}:05,1,0,1\n" for k in range(40)),
}
TABLES["windows line ends"] = TABLES["quoted fields with separators, quotes and line breaks"].replace(
    "\n", "\r\n").replace('"c\r\n2"', '"c\n2"')
TABLES["byte-order mark"] = "\ufeff" + records()
TABLES["no final line break"] = records().rstrip("\n")


def expected_frame(text, sep=","):
    """pandas' reading of `text` by the reader's rules, indexed by the line where each record starts."""
    names = next(csv.reader(io.StringIO(text.lstrip("\ufeff")), delimiter=sep))
    table = pd.read_csv(io.StringIO(text.lstrip("\ufeff")), sep=sep,
                        dtype={name: str for name in LABELS if name in names}, keep_default_na=False,
                        na_values={name: MARKS if name in CODES else [""] for name in names})
    reader = csv.reader(io.StringIO(text.lstrip("\ufeff"), newline=""), delimiter=sep)
    next(reader)
    starts, end = [], 1
    for record in reader:
        if record and any(cell.strip() for cell in record):
            starts.append(end + 1)
        end = reader.line_num
    table.index = pd.Index(starts, name="line")
    return table


def write(tmp_path, text, name="lines.csv", pack=None):
    data = text.encode()
    path = tmp_path / (name if pack is None else f"{name}.{pack}")
    path.write_bytes(data if pack is None else PACK[pack](data))
    return path


@pytest.mark.parametrize("reading", sorted(READINGS))
@pytest.mark.parametrize("name", sorted(TABLES))
def test_every_table_reads_as_pandas_reads_it_wherever_blocks_end(tmp_path, name, reading):
    text = TABLES[name]
    path = write(tmp_path, text)
    block_size, parts = READINGS[reading]
    table = read_table(path, label_columns=LABELS, code_columns=CODES, _block_size=block_size, _parts=parts)
    pd.testing.assert_frame_equal(table, expected_frame(text), check_exact=True)


@pytest.mark.parametrize("header, cell", [("note", '"a\nb"'), ("note", '"a\nb\nc"'),
                                          ("unit,note", 'u9,"a,""\nb""\nc"')])
@pytest.mark.parametrize("parts", [2, 3])
def test_a_cell_over_lines_reads_whole_wherever_a_part_would_start(tmp_path, header, cell, parts):
    # A file read in parts is cut at line starts; a cut inside a quoted cell must not split it
    # into records. With one column, each piece of such a cell would read as a record.
    single = header.count(",") == 0
    for where in range(40):
        rows = [cell if k == where else (f"n{k}" if single else f"u{k % 3},n{k}") for k in range(40)]
        text = "\n".join([header, *rows]) + "\n"
        path = write(tmp_path, text)
        table = read_table(path, label_columns=["unit"], _block_size=TINY, _parts=parts)
        pd.testing.assert_frame_equal(table, expected_frame(text), check_exact=True)


@pytest.mark.parametrize("pack", sorted(PACK))
@pytest.mark.parametrize("name", ["codes missing, also in later blocks",
                                  "quoted fields with separators, quotes and line breaks",
                                  "a code column empty in the first blocks", "byte-order mark"])
def test_a_compressed_file_reads_as_the_plain_file(tmp_path, name, pack):
    text = TABLES[name]
    plain = read_table(write(tmp_path, text), label_columns=LABELS, code_columns=CODES)
    for block_size in (TINY, None):
        packed = read_table(write(tmp_path, text, pack=pack), label_columns=LABELS, code_columns=CODES,
                            _block_size=block_size)
        pd.testing.assert_frame_equal(packed, plain, check_exact=True)


def test_a_table_of_tabs_reads_as_pandas_reads_it(tmp_path):
    text = TABLES["quoted fields with separators, quotes and line breaks"].replace(",", "\t")
    path = write(tmp_path, text, name="lines.tsv")
    for block_size in (TINY, None):
        table = read_table(path, label_columns=LABELS, code_columns=CODES, sep="\t", _block_size=block_size)
        pd.testing.assert_frame_equal(table, expected_frame(text, "\t"), check_exact=True)


def test_reading_only_some_columns_still_reads_every_value_of_them(tmp_path):
    text = TABLES["codes missing, also in later blocks"]
    path = write(tmp_path, text)
    table = read_table(path, usecols=["C", "unit"], label_columns=LABELS, code_columns=CODES,
                       _block_size=TINY)
    pd.testing.assert_frame_equal(table, expected_frame(text)[["unit", "C"]], check_exact=True)


# Refusals of a fault in a later block: (records changed, message with the file's path).
LATE_FAULTS = [
    ("an extra field", {32: "u1,c4,1,1,1,1"}, "line 34 of '{path}' has 6 fields, the header has 5"),
    ("a quoted cell over two lines with a field missing", {28: 'u1,"c\n4",1,1'},
     "lines 30-31 of '{path}' has 4 fields, the header has 5"),
    ("a word in a code column", {31: "u1,c4,often,1,1"},
     "column 'A' is not numeric (line 33 holds 'often')"),
    ("missing codes", {33: "u1,c4,1,,1", 38: "u2,c5,NA,1,1"},
     "2 missing values in the code columns: line 35 ('B'), line 40 ('A')"),
    ("an empty unit", {37: ",c5,1,1,1"}, "column 'unit' has a missing value (line 39)"),
]


@pytest.mark.parametrize("pack", [None, *sorted(PACK)])
@pytest.mark.parametrize("changed, message", [f[1:] for f in LATE_FAULTS], ids=[f[0] for f in LATE_FAULTS])
def test_a_fault_in_a_later_block_is_refused_naming_its_line(tmp_path, changed, message, pack):
    path = write(tmp_path, records(changed=changed), pack=pack)
    with pytest.raises(InputError, match=message.format(path=path).replace("(", r"\(").replace(")", r"\)")):
        analysis.accumulate_networks(path, "unit", "conv", CODES)
    for block_size, parts in READINGS.values():
        with pytest.raises(InputError) as caught:
            table = read_table(path, label_columns=["unit", "conv"], code_columns=CODES,
                               _block_size=block_size, _parts=parts)
            analysis.accumulate_networks(table, "unit", "conv", CODES)
        assert message.format(path=path) in str(caught.value)


def long_records(changed=None):
    """A file longer than the text the header is read with, so its later faults are met by the
    block reader first."""
    return records(n=3000, changed=changed)


@pytest.mark.parametrize("pack", [None, "gz"])
def test_text_that_is_not_utf8_in_a_later_block_is_refused_naming_its_line(tmp_path, pack):
    data = long_records().replace("u1,c400,", "Zoë,c400,").encode("latin-1")
    path = tmp_path / ("lines.csv" if pack is None else "lines.csv.gz")
    path.write_bytes(data if pack is None else gzip.compress(data))
    line = data.split(b"\n").index(next(row for row in data.split(b"\n") if row.startswith(b"Zo"))) + 1
    for block_size, parts in ((4096, 1), (4096, 3), (None, None)):
        with pytest.raises(InputError, match=rf"is not UTF-8 text \(line {line} holds the byte 0xeb\)"):
            read_table(path, label_columns=["unit"], code_columns=CODES, _block_size=block_size,
                       _parts=parts)


def gzip_error(data):
    """What Python's gzip module says of `data`, read as a file."""
    try:
        gzip.GzipFile(fileobj=io.BytesIO(data)).read()
    except (OSError, EOFError) as error:
        return str(error)
    raise AssertionError("the data decompressed")


@pytest.mark.parametrize("damage", ["cut short", "trailing bytes", "a changed checksum"])
def test_a_compressed_file_damaged_after_its_header_is_refused_naming_it(tmp_path, damage):
    good = gzip.compress(long_records().encode())
    data = {"cut short": good[:len(good) * 2 // 3], "trailing bytes": good + b"garbage!",
            "a changed checksum": good[:-8] + bytes([good[-8] ^ 0xFF]) + good[-7:]}[damage]
    path = tmp_path / "lines.csv.gz"
    path.write_bytes(data)
    expected = f"'{path}' is not a readable gzip file ({gzip_error(data)})"
    for block_size in (4096, None):
        with pytest.raises(InputError) as caught:
            read_table(path, label_columns=["unit"], code_columns=CODES, _block_size=block_size)
        assert caught.value.option == "data" and expected in str(caught.value)


@pytest.mark.parametrize("largest", [1, 127, 200, 40_000, 3_000_000_000])
def test_counts_of_any_size_accumulate_exactly(largest):
    # Lines on their own (window 1): a unit's weight on a pair of codes is the sum, over its
    # lines, of the product of their counts.
    rng = np.random.default_rng(largest)
    counts = rng.integers(0, largest + 1, size=(12, 3))
    counts[0, 0] = largest
    table = pd.DataFrame(counts, columns=CODES).assign(unit=[f"u{k % 3}" for k in range(12)],
                                                       conv=[f"c{k // 4}" for k in range(12)])
    networks = analysis.accumulate_networks(table, "unit", "conv", CODES, window=1, binary=False)
    for unit in ("u0", "u1", "u2"):
        mine = counts[table["unit"].to_numpy() == unit].astype(float)
        expected = [(mine[:, 0] * mine[:, 1]).sum(), (mine[:, 0] * mine[:, 2]).sum(),
                    (mine[:, 1] * mine[:, 2]).sum()]
        np.testing.assert_array_equal(networks.connections.loc[unit].to_numpy(), expected)


# Code columns kept compact: (records changed, the type each code column must end in).
COMPACT = [
    ("zeros and ones", {}, {"A": np.int8, "B": np.int8, "C": np.int8}),
    ("a count of 200 in a later block", {30: "u1,c4,1,200,1"}, {"A": np.int8, "B": np.int16, "C": np.int8}),
    ("a negative count beyond a short's range", {31: "u1,c4,1,1,-40000"},
     {"A": np.int8, "B": np.int8, "C": np.int32}),
    ("a missing count", {33: "u1,c4,,1,1"}, {"A": np.float64, "B": np.int8, "C": np.int8}),
]


@pytest.mark.parametrize("block_size", [TINY, None], ids=["tiny blocks", "usual blocks"])
@pytest.mark.parametrize("changed, kinds", [c[1:] for c in COMPACT], ids=[c[0] for c in COMPACT])
def test_compact_codes_hold_the_same_values_in_the_narrowest_type(tmp_path, changed, kinds, block_size):
    text = records(changed=changed)
    path = write(tmp_path, text)
    table = read_table(path, label_columns=LABELS, code_columns=CODES, compact_codes=True,
                       _block_size=block_size)
    assert {code: table[code].dtype for code in CODES} == {code: np.dtype(kind) for code, kind in kinds.items()}
    pd.testing.assert_frame_equal(table, expected_frame(text), check_dtype=False, check_exact=True)


def test_reads_after_the_pass_ends_get_the_end_and_the_lines_still_count(tmp_path):
    # Arrow reads ahead on its own threads: once the pass ends, none of its reads may take
    # bytes from the count (or run on at the interpreter's exit).
    path = tmp_path / "t.csv"
    path.write_bytes(b"a,b\n1,2\n3,4\n5,6\n")
    with csvfile.CountedBytes(path) as source:
        assert source.read(5) == b"a,b\n1"
        source.end_pass()
        assert source.read(5) == b""
        assert source.finish() == 4
