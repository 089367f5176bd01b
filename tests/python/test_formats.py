"""Tables in every kind of file the reader takes: the same data gives the same networks.

Each kind is written by a writer of its own (the csv module and the standard
compressors, pyarrow, openpyxl and odfpy through pandas) and read back by
read_table; the expectation is the same lines accumulated from a DataFrame.
"""

import bz2
import gzip
import lzma

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

from pyliborvik import analysis, cli
from pyliborvik.analysis import InputError
from pyliborvik.io.table import read_table

CODES = ["A", "B", "C"]
# A unit called "NA" (a name, not a missing value), a code marked missing on
# the third line, and clock times that sort differently as text.
ROWS = [("NA", "1", "10:00:05", 1, 0, 1), ("q", "1", "9:59:59", 0, 1, 1), ("NA", "1", "9:05", 1, None, 0),
        ("q", "2", "10:30", 1, 0, 0), ("r", "2", "11:00:00", 0, 1, 1), ("q", "2", "11:00:01", 1, 1, 0),
        ("r", "3", "8:00", 1, 1, 1), ("NA", "3", "8:01", 0, 1, 0)]
COLUMNS = ["unit", "conv", "when", *CODES]


def frame():
    return pd.DataFrame(ROWS, columns=COLUMNS).astype({code: float for code in CODES})


def csv_text(sep=","):
    lines = [sep.join(COLUMNS)] + [sep.join("NA" if v is None else str(v) for v in row) for row in ROWS]
    return "\n".join(lines) + "\n"


def zstd(data):
    sink = pa.BufferOutputStream()
    with pa.CompressedOutputStream(sink, "zstd") as stream:
        stream.write(data)
    return sink.getvalue().to_pybytes()


PACK = {"gz": gzip.compress, "bz2": bz2.compress, "xz": lzma.compress, "zst": zstd}


def write_table(path, kind):
    """The lines as a file of `kind`, written by that format's own writer."""
    if kind in ("csv", "tsv"):
        path.write_text(csv_text("\t" if kind == "tsv" else ","), encoding="utf-8")
    elif kind.startswith("csv."):
        path.write_bytes(PACK[kind[4:]](csv_text().encode()))
    elif kind == "parquet":
        pq.write_table(pa.Table.from_pandas(frame(), preserve_index=False), path)
    elif kind == "feather":
        feather.write_feather(pa.Table.from_pandas(frame(), preserve_index=False), path)
    else:
        frame().to_excel(path, index=False, engine="openpyxl" if kind == "xlsx" else "odf")
    return path


KINDS = ["csv", "tsv", "csv.gz", "csv.bz2", "csv.xz", "csv.zst", "parquet", "feather", "xlsx", "ods"]


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_of_file_gives_the_networks_of_the_same_lines(tmp_path, kind):
    path = write_table(tmp_path / f"lines.{kind}", kind)
    sep = "\t" if kind == "tsv" else ","
    read = analysis.accumulate_networks(path, "unit", "conv", CODES, time="when", sep=sep,
                                        missing_codes="zero", window=2)
    expected = analysis.accumulate_networks(frame(), "unit", "conv", CODES, time="when",
                                            missing_codes="zero", window=2)
    assert list(read.connections.index) == ["NA", "q", "r"]
    np.testing.assert_array_equal(read.connections.to_numpy(), expected.connections.to_numpy())
    assert read.filled_codes == 1
    table = read_table(path, label_columns=["unit", "conv", "when"], code_columns=CODES, sep=sep)
    assert table["unit"].tolist()[:3] == ["NA", "q", "NA"] and table["conv"].tolist()[0] == "1"
    # Messages name a line of a text file, a row of a sheet (header = row 1) or of a Parquet file.
    first = {"parquet": 0, "feather": 0}.get(kind, 2)
    assert table.index[0] == first and table.index.name == ("line" if kind.startswith(("csv", "tsv"))
                                                            else "row")


@pytest.mark.parametrize("pack", sorted(PACK))
def test_a_malformed_row_of_a_compressed_file_is_named_by_its_line(tmp_path, capsys, pack):
    broken = csv_text().replace("r,2,11:00:00,0,1,1", "r,2,11:00:00,0,1,1,1")
    path = tmp_path / f"lines.csv.{pack}"
    path.write_bytes(PACK[pack](broken.encode()))
    expected = f"line 6 of '{path}' has 7 fields, the header has 6"
    with pytest.raises(InputError, match=expected):
        analysis.accumulate_networks(path, "unit", "conv", CODES)
    assert cli.main(["fit", str(path), "--units", "unit", "--conversation", "conv", "--codes",
                     ",".join(CODES), "--out", str(tmp_path / "out"), "--quiet"]) == 1
    assert f"DATA: {expected}" in capsys.readouterr().err


def test_a_file_that_is_not_what_its_extension_says_is_refused_naming_it(tmp_path):
    path = tmp_path / "lines.csv.gz"
    path.write_text(csv_text())  # not compressed
    with pytest.raises(InputError, match=r"'.*lines.csv.gz' is not a readable gzip file"):
        read_table(path)
    parquet = tmp_path / "lines.parquet"
    parquet.write_text(csv_text())
    with pytest.raises(InputError, match=r"'.*lines.parquet' is not a readable Parquet file"):
        read_table(parquet)


@pytest.mark.parametrize("name", ["lines.json", "lines.gz", "lines"])
def test_an_unknown_extension_is_refused_naming_those_taken(tmp_path, capsys, name):
    path = tmp_path / name
    path.write_text(csv_text())
    with pytest.raises(InputError) as caught:
        analysis.accumulate_networks(path, "unit", "conv", CODES)
    assert caught.value.option == "data"
    assert "tables are read from .csv, .tsv, .txt, .parquet" in str(caught.value)
    assert ".xlsx" in str(caught.value) and ".gz/.bz2/.xz/.zst" in str(caught.value)
    assert cli.main(["fit", str(path), "--units", "unit", "--conversation", "conv", "--codes",
                     ",".join(CODES), "--out", str(tmp_path / "out"), "--quiet"]) == 1
    assert "DATA: " in capsys.readouterr().err


def test_a_sheet_is_chosen_by_name(tmp_path, capsys):
    path = tmp_path / "book.xlsx"
    swapped = frame().assign(unit=lambda t: t["unit"].map({"NA": "x", "q": "y", "r": "z"}))
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        frame().to_excel(writer, sheet_name="first", index=False)
        swapped.to_excel(writer, sheet_name="renamed", index=False)
    assert read_table(path, label_columns=["unit"])["unit"].iloc[0] == "NA"
    assert read_table(path, label_columns=["unit"], sheet="renamed")["unit"].iloc[0] == "x"
    with pytest.raises(InputError, match=r"has no sheet 'other' \(sheets: first, renamed\)"):
        read_table(path, sheet="other")
    csv = write_table(tmp_path / "lines.csv", "csv")
    with pytest.raises(InputError, match="is not a spreadsheet") as caught:
        read_table(csv, sheet="first")
    assert caught.value.option == "sheet"
    out = tmp_path / "out"
    assert cli.main(["fit", str(path), "--sheet", "renamed", "--units", "unit", "--conversation", "conv",
                     "--codes", ",".join(CODES), "--missing-codes", "zero", "--out", str(out),
                     "--quiet"]) == 0
    assert pd.read_csv(out / "points.csv")["unit"].tolist() == ["x", "y", "z"]


def test_a_single_parquet_file_is_read_in_memory_with_slices_and_text(tmp_path):
    table = frame().fillna(0).assign(text=[f"said {k}" for k in range(len(ROWS))])
    path = tmp_path / "lines.parquet"
    pq.write_table(pa.Table.from_pandas(table, preserve_index=False), path)
    out = tmp_path / "out"
    status = cli.main(["fit", str(path), "--units", "unit", "--conversation", "conv", "--codes",
                       ",".join(CODES), "--slices", "conv", "--text", "text", "--out", str(out), "--quiet"])
    assert status == 0
    trajectories = pd.read_csv(out / "trajectories.csv")
    assert sorted(trajectories["conv"].astype(str).unique()) == ["1", "2", "3"]


# Physical lines of records in files whose records and lines differ: the header
# is line 1; blank lines are skipped; a quoted cell may span lines.
SHAPES = [
    ("one line each", "u,c,A,B,C\np,1,1,0,1\nq,1,0,1,1\nr,2,1,1,0\n", [2, 3, 4]),
    ("no final line break", "u,c,A,B,C\np,1,1,0,1\nq,1,0,1,1\nr,2,1,1,0", [2, 3, 4]),
    ("blank lines", "u,c,A,B,C\n\np,1,1,0,1\n\n\nq,1,0,1,1\nr,2,1,1,0\n\n", [3, 6, 7]),
    ("windows line ends", "u,c,A,B,C\r\np,1,1,0,1\r\nq,1,0,1,1\r\nr,2,1,1,0\r\n", [2, 3, 4]),
    ("cell on three lines", 'u,c,A,B,C\np,"1\n\nx",1,0,1\nq,1,0,1,1\nr,2,1,1,0\n', [2, 5, 6]),
    ("byte-order mark", "\ufeffu,c,A,B,C\np,1,1,0,1\nq,1,0,1,1\nr,2,1,1,0\n", [2, 3, 4]),
]


@pytest.mark.parametrize("text, lines", [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES])
def test_rows_are_indexed_by_the_line_where_their_record_starts(tmp_path, text, lines):
    path = tmp_path / "lines.csv"
    path.write_bytes(text.encode())
    table = read_table(path, label_columns=["u", "c"], code_columns=CODES)
    assert table.index.tolist() == lines and table.index.name == "line"
    assert table["u"].tolist() == ["p", "q", "r"] and table["A"].tolist() == [1, 0, 1]
    assert table["c"].iloc[0] == ("1\n\nx" if '"1\n\nx"' in text else "1")
