"""Reading real coded tables: malformed rows, separators, encodings, missing values, time columns.

Every refusal is checked through the Python API and the command line alike: both
read a file through the same reader and raise the same InputError.
"""

import warnings

import numpy as np
import pandas as pd
import pytest

from pyliborvik import analysis, cli
from pyliborvik.analysis import InputError
from pyliborvik.errors import TiedTimesWarning

CODES = ["A", "B", "C"]

# A table as a spreadsheet exports it: a text column, one cell of it on two lines
# (the record of line 3 ends on line 4, so records and lines differ from there on).
GOOD = """\
unit,conv,text,A,B,C
p,1,hello,1,0,1
q,1,"two
lines",0,1,1
p,1,ok,1,1,0
q,2,fine,1,0,0
p,2,sure,0,1,1
r,2,yes,1,1,1
"""


def write(tmp_path, text, name="lines.csv", encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding))
    return path


def python_error(path, **options):
    with pytest.raises(InputError) as caught:
        analysis.accumulate_networks(path, "unit", "conv", CODES, **options)
    return caught.value


def cli_error(tmp_path, capsys, path, *extra):
    out = tmp_path / "out"
    status = cli.main(["fit", str(path), "--units", "unit", "--conversation", "conv", "--codes",
                       ",".join(CODES), *extra, "--out", str(out), "--quiet"])
    err = capsys.readouterr().err
    assert status == 1 and not out.exists(), err  # nothing written on a refusal
    return err


def frame_of(text):
    """The same lines as a DataFrame: the expectation built without the file reader."""
    header, *rows = [line for line in text.replace('"two\nlines"', "two lines").splitlines()]
    names = header.split(",")
    table = pd.DataFrame([row.split(",") for row in rows], columns=names)
    return table.astype({code: float for code in CODES if code in names})


def test_the_well_formed_file_reads_as_its_lines():
    nets = analysis.accumulate_networks(frame_of(GOOD), "unit", "conv", CODES)
    assert nets.n_lines == 6 and list(nets.connections.index) == ["p", "q", "r"]


MALFORMED = [
    # An unquoted comma in the text cell of line 7 (the sixth record).
    ("extra field", GOOD.replace("p,2,sure,", "p,2,sure, really,"),
     "line 7 of '{path}' has 7 fields, the header has 6 (an unquoted ',' inside a text cell?"),
    ("missing field", GOOD.replace("q,2,fine,1,0,0", "q,2,1,0,0"),
     "line 6 of '{path}' has 5 fields, the header has 6"),
    ("quoted cell on two lines", GOOD.replace('"two\nlines",0,1,1', '"two\nlines",0,1,1,0'),
     "lines 3-4 of '{path}' has 7 fields"),
]


@pytest.mark.parametrize("name, text, message", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_a_malformed_row_is_refused_by_its_line_whatever_columns_are_read(tmp_path, capsys, name,
                                                                         text, message):
    path = write(tmp_path, text)
    expected = message.format(path=path)
    error = python_error(path)
    assert error.option == "data" and expected in str(error)
    # The command line reads only the columns it uses, and still checks every record.
    assert f"DATA: {expected}" in cli_error(tmp_path, capsys, path)


def test_messages_give_the_physical_line_after_a_multiline_cell(tmp_path, capsys):
    path = write(tmp_path, GOOD.replace("r,2,yes,1,1,1", "r,2,yes,1,often,1"))
    assert "column 'B' is not numeric (line 8 holds 'often')" in str(python_error(path))
    assert "--codes: column 'B' is not numeric (line 8 holds 'often')" in cli_error(tmp_path, capsys,
                                                                                   path)


def test_another_separator_is_named_and_then_read(tmp_path, capsys):
    semicolons = GOOD.replace(",", ";")
    path = write(tmp_path, semicolons)
    error = python_error(path)
    assert error.option == "sep"
    assert "reads as one column, 'unit;conv;text;A;B;C', separated by ','; it looks separated by " \
           "';'" in str(error)
    assert "--sep: the header" in cli_error(tmp_path, capsys, path)
    expected = analysis.accumulate_networks(frame_of(GOOD), "unit", "conv", CODES)
    read = analysis.accumulate_networks(path, "unit", "conv", CODES, sep=";")
    np.testing.assert_array_equal(read.connections.to_numpy(), expected.connections.to_numpy())
    tabs = write(tmp_path, GOOD.replace(",", "\t"), name="lines.tsv")
    assert "separated by a tab" in str(python_error(tabs))
    read = analysis.accumulate_networks(tabs, "unit", "conv", CODES, sep="\\t")
    np.testing.assert_array_equal(read.connections.to_numpy(), expected.connections.to_numpy())


@pytest.mark.parametrize("sep", ["", ";;", '"', "a"])
def test_unusable_separators_are_refused(tmp_path, sep):
    assert python_error(write(tmp_path, GOOD), sep=sep).option == "sep"


def test_utf8_with_a_byte_order_mark_reads_the_same_and_other_encodings_are_refused(tmp_path, capsys):
    named = GOOD.replace("p,", "Zoë,")
    plain = analysis.accumulate_networks(write(tmp_path, named), "unit", "conv", CODES)
    bom = analysis.accumulate_networks(write(tmp_path, "\ufeff" + named, name="bom.csv"), "unit",
                                       "conv", CODES)
    assert list(bom.connections.index) == list(plain.connections.index) == ["Zoë", "q", "r"]
    np.testing.assert_array_equal(bom.connections.to_numpy(), plain.connections.to_numpy())
    latin = write(tmp_path, named, name="latin.csv", encoding="latin-1")
    assert "is not UTF-8 text (line 2 holds the byte 0xeb)" in str(python_error(latin))
    assert "DATA: " in cli_error(tmp_path, capsys, latin)


def test_missing_codes_are_refused_with_their_count_and_lines_or_counted_as_zero(tmp_path, capsys):
    holes = (GOOD.replace("p,1,ok,1,1,0", "p,1,ok,1,,0")  # an empty cell, line 5
             .replace("q,2,fine,1,0,0", "q,2,fine,NA,0,0")  # a missing mark, line 6
             .replace("r,2,yes,1,1,1", "r,2,yes,1,1,"))  # line 8
    path = write(tmp_path, holes)
    error = python_error(path)
    assert error.option == "codes"
    assert ("3 missing values in the code columns: line 5 ('B'), line 6 ('A'), line 8 ('C'); fill "
            "them in, or count them as 0 with missing_codes='zero'") in str(error)
    assert "--codes: 3 missing values" in cli_error(tmp_path, capsys, path)

    filled = analysis.accumulate_networks(path, "unit", "conv", CODES, missing_codes="zero")
    zeros = (GOOD.replace("p,1,ok,1,1,0", "p,1,ok,1,0,0").replace("q,2,fine,1,0,0", "q,2,fine,0,0,0")
             .replace("r,2,yes,1,1,1", "r,2,yes,1,1,0"))
    expected = analysis.accumulate_networks(frame_of(zeros), "unit", "conv", CODES)
    np.testing.assert_array_equal(filled.connections.to_numpy(), expected.connections.to_numpy())
    assert filled.filled_codes == 3 and expected.filled_codes == 0
    assert python_error(path, missing_codes="fill").option == "missing_codes"

    out = tmp_path / "filled"
    assert cli.main(["fit", str(path), "--units", "unit", "--conversation", "conv", "--codes",
                     ",".join(CODES), "--missing-codes", "zero", "--out", str(out), "--quiet"]) == 0
    report = (out / "report.md").read_text()
    assert "| missing code values counted as 0 | 3 |" in report
    assert "3 missing code values were counted as 0." in report


def test_label_cells_reading_like_missing_marks_are_names(tmp_path, capsys):
    named = GOOD.replace("p,", "NA,").replace("q,", "None,").replace("r,2", "null,NA")
    nets = analysis.accumulate_networks(write(tmp_path, named), "unit", "conv", CODES)
    assert sorted(nets.connections.index) == ["NA", "None", "null"]
    assert nets.n_conversations == 3
    # Only an empty cell is a missing label.
    path = write(tmp_path, GOOD.replace("q,2,fine", ",2,fine"), name="empty.csv")
    assert "column 'unit' has a missing value (line 6)" in str(python_error(path))
    assert "--units: column 'unit' has a missing value (line 6)" in cli_error(tmp_path, capsys, path)


# ----------------------------------------------------------------------------- time columns

# Lines of two conversations with times in file order that text order would get wrong.
TIMED = [("p", 1, "10:00:05", 1, 0, 1), ("q", 1, "9:59:59", 0, 1, 1), ("p", 1, "9:05", 1, 1, 0),
         ("q", 2, "10:30", 1, 0, 0), ("p", 2, "11:00:00.5", 0, 1, 1), ("q", 2, "11:00:00.25", 1, 1, 0)]
# The chronological order of those lines, by their position in the file.
CHRONOLOGICAL = [2, 1, 0, 3, 5, 4]


def timed_file(tmp_path, times):
    rows = ["unit,conv,when,A,B,C"] + [f"{u},{c},{t},{a},{b},{x}" for (u, c, _, a, b, x), t in
                                       zip(TIMED, times)]
    return write(tmp_path, "\n".join(rows) + "\n")


def in_order():
    table = pd.DataFrame([TIMED[k] for k in CHRONOLOGICAL], columns=["unit", "conv", "when", *CODES])
    return analysis.accumulate_networks(table, "unit", "conv", CODES, window=2)


@pytest.mark.parametrize("times", [
    [t for _, _, t, *_ in TIMED],  # clock times, with and without seconds and fractions
    ["36005", "35999", "32700", "37800", "39600.5", "39600.25"],  # numbers as text
    ["2024-05-17T10:00:05", "2024-05-17 09:59:59", "2024-05-17T09:05", "2024-05-17T10:30:00",
     "2024-05-17T11:00:00.5", "2024-05-17T11:00:00.25"],
    ["2024-05-17T12:00:05+02:00", "2024-05-17T09:59:59Z", "2024-05-17T09:05:00+00:00",
     "2024-05-17T08:30:00-02:00", "2024-05-17T11:00:00.5Z", "2024-05-17T11:00:00.25Z"],
    ["2024-05-18", "2024-05-17", "2024-05-16", "2024-01-01", "2024-12-31T00:00:01",
     "2024-12-31"],
], ids=["clock", "numbers", "iso", "iso with offsets", "dates"])
def test_time_text_is_sorted_by_its_value_not_as_text(tmp_path, times):
    nets = analysis.accumulate_networks(timed_file(tmp_path, times), "unit", "conv", CODES, window=2,
                                        time="when")
    np.testing.assert_array_equal(nets.connections.to_numpy(), in_order().connections.to_numpy())
    assert nets.time_ties == 0


@pytest.mark.parametrize("bad, message", [
    ("soon", "column 'when' holds 'soon' in line 5, which is not a number, a clock time"),
    ("2024-05-17T10:00", "column 'when' holds '2024-05-17T10:00' in line 5, but line 2 holds the "
                         "clock time '10:00:05'"),
    ("25:61", "column 'when' holds '25:61' in line 5, which is not"),
    ("2024-02-30T10:00", "column 'when' holds '2024-02-30T10:00' in line 5, which is not a valid "
                         "date-time"),
    ("", "column 'when' has a missing value (line 5)"),
])
def test_times_that_are_not_times_are_refused_with_value_and_line(tmp_path, capsys, bad, message):
    times = [t for _, _, t, *_ in TIMED]
    if bad.startswith("2024-02"):
        times = ["2024-05-17T10:00"] * len(times)
    times[3] = bad
    path = timed_file(tmp_path, times)
    with pytest.raises(InputError) as caught:
        analysis.accumulate_networks(path, "unit", "conv", CODES, time="when")
    assert caught.value.option == "time" and message in str(caught.value)
    assert f"--time: {message}" in cli_error(tmp_path, capsys, path, "--time", "when")


def test_ties_keep_file_order_and_are_counted(tmp_path, capsys):
    times = ["1", "1", "0", "5", "5", "5"]  # one tie in conversation 1, two in conversation 2
    path = timed_file(tmp_path, times)
    with pytest.warns(TiedTimesWarning, match=r"^time: 3 lines have the same when as the line before them "
                                         r"in their conversation \(the first in line 3\)"):
        nets = analysis.accumulate_networks(path, "unit", "conv", CODES, window=2, time="when")
    assert nets.time_ties == 3
    table = pd.DataFrame([TIMED[k] for k in [2, 0, 1, 3, 4, 5]], columns=["unit", "conv", "when", *CODES])
    expected = analysis.accumulate_networks(table, "unit", "conv", CODES, window=2)
    np.testing.assert_array_equal(nets.connections.to_numpy(), expected.connections.to_numpy())

    out = tmp_path / "out"
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the command line says it, it does not raise it
        assert cli.main(["fit", str(path), "--units", "unit", "--conversation", "conv", "--codes",
                         ",".join(CODES), "--time", "when", "--window", "2", "--out", str(out)]) == 0
    assert "pyliborvik: warning: time: 3 lines have the same when" in capsys.readouterr().err
    report = (out / "report.md").read_text()
    assert "| lines tied in when with the line before them | 3 |" in report
    assert "3 lines have the same when as the line before them" in report


def test_binary_networks_count_any_value_above_zero_as_present():
    # Fractional codes on one line: A and B present (0.5, 0.25), C absent.
    fractions = pd.DataFrame({"unit": ["p", "q"], "conv": [1, 1], "A": [0.5, 2.0], "B": [0.25, 0.0],
                              "C": [0.0, 3.0]})
    indicators = fractions.assign(**{code: (fractions[code] > 0).astype(int) for code in CODES})
    binary = analysis.accumulate_networks(fractions, "unit", "conv", CODES, window=1)
    # Window 1: each line alone; pairs A&B, A&C, B&C.
    np.testing.assert_array_equal(binary.connections.to_numpy(), [[1, 0, 0], [0, 1, 0]])
    for directed in (False, True):
        np.testing.assert_array_equal(
            analysis.accumulate_networks(fractions, "unit", "conv", CODES, window=2,
                                         directed=directed).connections.to_numpy(),
            analysis.accumulate_networks(indicators, "unit", "conv", CODES, window=2,
                                         directed=directed).connections.to_numpy())
    counts = analysis.accumulate_networks(fractions, "unit", "conv", CODES, window=1, binary=False)
    np.testing.assert_allclose(counts.connections.to_numpy(), [[0.125, 0, 0], [0, 6, 0]])


def test_the_lines_behind_a_connection_are_read_as_the_networks_were(tmp_path):
    # Semicolons, a missing code counted as 0 and fractional codes: reading the
    # source again must give the same lines and the same 0/1 counting.
    text = (GOOD.replace("p,1,ok,1,1,0", "p,1,ok,0.5,1,")
            .replace("p,2,sure,0,1,1", "p,2,sure,0.2,0.3,1").replace(",", ";"))
    path = write(tmp_path, text)
    nets = analysis.accumulate_networks(path, "unit", "conv", CODES, sep=";", missing_codes="zero")
    assert nets.filled_codes == 1
    for unit in nets.connections.index:
        for connection in nets.connections.columns:
            found = nets.lines(unit, connection)
            np.testing.assert_allclose(found["contribution"].sum(), nets.connections.loc[unit, connection])
    assert set(nets.lines("p", "A & B")["contribution"]) == {1.0}
