"""What the commands write: all or nothing, checked before the work, never through a symlink; CSV
cells safe to open in a spreadsheet; labels in report.md shown as text."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from pyliborvik import cli
from pyliborvik.errors import InputError
from pyliborvik._pyliborvik import _engine
from pyliborvik.io.csvout import csv_safe, csv_text
from pyliborvik.report.blocks import Code, Paragraph, markdown, markdown_text

CODES = ["A", "B", "C", "D"]
IMG = "<img src=x onerror=alert(1)>"


def table(arms=("p", "q"), speakers=None):
    rng = np.random.default_rng(9)
    rows = []
    for k in range(12):
        arm = arms[k % 2]
        for line in range(8):
            codes = (rng.random(len(CODES)) < 0.5).astype(int)
            rows.append({"speaker": speakers[k] if speakers else f"s{k}", "arm": arm, "talk": f"t{k // 4}",
                         "said": f"line {line}", **dict(zip(CODES, codes))})
    return pd.DataFrame(rows)


def fit_args(data, out, *extra):
    return ["fit", str(data), "--units", "speaker", "--conversation", "talk", "--codes", ",".join(CODES),
            "--groups", "arm", "--out", str(out), "--quiet", *extra]


def lines_args(data, out, *extra):
    return ["lines", str(data), "--units", "speaker", "--conversation", "talk", "--codes", ",".join(CODES),
            "--unit", "s0", "--connection", "A,B", "--quiet", "--out", str(out), *extra]


def snapshot(folder):
    """Every entry under `folder` (hidden ones too): file bytes, folder marks, link targets."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = Path(root) / name
            key = str(path.relative_to(folder))
            found[key] = ("link", os.readlink(path)) if path.is_symlink() else \
                ("dir",) if path.is_dir() else ("file", path.read_bytes())
    return found


def permissions_enforced(folder):
    """Whether a read-only folder refuses a new file here (not so for root)."""
    probe = folder / "probe"
    probe.mkdir()
    probe.chmod(0o555)
    try:
        (probe / "x").write_text("x")
    except PermissionError:
        return True
    finally:
        probe.chmod(0o755)
    return False


@pytest.fixture(scope="module")
def earlier(tmp_path_factory):
    """A table and the folder of an earlier fit of it."""
    folder = tmp_path_factory.mktemp("earlier")
    table().to_csv(folder / "data.csv", index=False)
    assert cli.main(fit_args(folder / "data.csv", folder / "out")) == 0
    return folder


def blocked_fit(tmp, earlier):
    """fit --force into an earlier run's folder where one output file is now a folder."""
    out = tmp / "out"
    os.system(f"cp -r '{earlier / 'out'}' '{out}'")
    (out / "nodes.csv").unlink()
    (out / "nodes.csv").mkdir()
    (out / "nodes.csv" / "keep.txt").write_text("mine")
    return fit_args(earlier / "data.csv", out, "--force"), "is a folder; the output file nodes.csv"


def read_only_fit(tmp, earlier):
    """fit --force into a read-only folder; as root, into a folder under a regular file."""
    out = tmp / "out"
    os.system(f"cp -r '{earlier / 'out'}' '{out}'")
    if permissions_enforced(tmp):
        out.chmod(0o555)
        return fit_args(earlier / "data.csv", out, "--force"), "cannot write in"
    (tmp / "plain").write_text("a file")
    return fit_args(earlier / "data.csv", tmp / "plain" / "out"), "is not a folder"


def blocked_project(tmp, earlier):
    out = tmp / "placed"
    out.mkdir()
    (out / "projection.png").mkdir()
    return (["project", str(earlier / "out" / "model.orvik"), str(earlier / "data.csv"), "--out", str(out),
             "--force", "--quiet"], "is a folder; the output file projection.png")


def symlinked_lines(tmp, earlier):
    (tmp / "real.csv").write_text("earlier lines\n")
    (tmp / "link.csv").symlink_to(tmp / "real.csv")
    return lines_args(earlier / "data.csv", tmp / "link.csv", "--force"), "is a symbolic link"


def unwritable_lines(tmp, earlier):
    if permissions_enforced(tmp):
        folder = tmp / "locked"
        folder.mkdir()
        (folder / "lines.csv").write_text("earlier lines\n")
        folder.chmod(0o555)
        return lines_args(earlier / "data.csv", folder / "lines.csv", "--force"), "cannot write in"
    (tmp / "plain").write_text("a file")
    return lines_args(earlier / "data.csv", tmp / "plain" / "lines.csv"), "does not exist"


OUTPUT_FAILURES = [("fit: output blocked by a folder", blocked_fit),
                   ("fit: read-only folder", read_only_fit),
                   ("project: output blocked by a folder", blocked_project),
                   ("lines: --out a symlink", symlinked_lines),
                   ("lines: --out in a read-only folder", unwritable_lines)]


@pytest.mark.parametrize("make", [f[1] for f in OUTPUT_FAILURES], ids=[f[0] for f in OUTPUT_FAILURES])
def test_a_failed_write_leaves_everything_as_it_was(tmp_path, earlier, capsys, make):
    argv, fragment = make(tmp_path, earlier)
    before = snapshot(tmp_path)
    try:
        status = cli.main(argv)
    finally:
        for root, dirs, _ in os.walk(tmp_path):
            for name in dirs:
                os.chmod(Path(root) / name, 0o755)
    err = capsys.readouterr().err
    assert status == 1
    assert err.count("\n") == 1 and ": error: --out: " in err and fragment in err
    assert snapshot(tmp_path) == before  # also: no scratch folder or file left beside it


def test_force_replaces_one_run_by_another_and_keeps_other_files(tmp_path, earlier):
    out = tmp_path / "out"
    os.system(f"cp -r '{earlier / 'out'}' '{out}'")
    (out / "notes.txt").write_text("mine")
    old_points = (out / "points.csv").read_bytes()
    argv = [a for a in fit_args(earlier / "data.csv", out, "--force", "--window", "2") if a not in ("--groups",
                                                                                                   "arm")]
    assert cli.main(argv) == 0
    assert not (out / "stats.csv").exists() and (out / "notes.txt").read_text() == "mine"
    assert (out / "points.csv").read_bytes() != old_points
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def test_a_terminated_fit_leaves_no_scratch_folder_and_no_output(tmp_path, earlier):
    out = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.Popen([sys.executable, "-m", "pyliborvik", *fit_args(earlier / "data.csv", out)], env=env,
                           stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not any(p.name.startswith(".pyliborvik-") and "-probe-" not in p.name for p in tmp_path.iterdir()):
        assert run.poll() is None and time.monotonic() < deadline, "the run ended before it wrote"
        time.sleep(0.005)
    run.send_signal(signal.SIGTERM)
    assert run.wait(60) == 128 + signal.SIGTERM
    assert list(tmp_path.iterdir()) == []


# ------------------------------------------------------------------ CSV cells and report labels

@pytest.mark.parametrize("cell, written", [
    ("=1+1", "'=1+1"), ("+A1", "'+A1"), ("-cmd", "'-cmd"), ("@SUM(A1)", "'@SUM(A1)"), ("\tx", "'\tx"),
    ("\rx", "'\rx"), ("-", "'-"), ("-1.5", "-1.5"), ("+3", "+3"), ("a=1", "a=1"), ("", ""), ("plain", "plain"),
])
def test_csv_cells_that_would_start_a_formula_are_quoted(cell, written):
    frame = pd.DataFrame({"label": [cell], "value": [-2.0]})
    safe = csv_safe(frame)
    assert safe["label"].iloc[0] == written and safe["value"].iloc[0] == -2.0
    if written != cell:
        with pytest.raises(InputError, match="^csv_formulas: a cell of column 'label' would start"):
            csv_safe(frame, "refuse")
    else:
        pd.testing.assert_frame_equal(csv_safe(frame, "refuse"), frame)


def test_column_names_are_quoted_too():
    assert list(csv_safe(pd.DataFrame({"=x": [1], "y": ["@z"]})).columns) == ["'=x", "y"]


def _tricky_frame():
    # Every kind of cell the tables hold: floats of every scale and sign, missing values, whole
    # numbers, truth values, and text with separators, quotes, line breaks and missing cells.
    floats = [0.1, -0.0, 1e16, 1e-5, 1e-4, 5e-324, 1.7976931348623157e308, float("inf"), float("nan"),
              100.0, 2.0 ** 60, -2.5e-7, 1 / 3]
    n = len(floats)
    text = ["plain", "a,b", 'say "hi"', "one\ntwo", "r\rx", "", None, float("nan"), "ünï", " lead",
            "-", "'=x", "end"]
    return pd.DataFrame({"unit": text, "x y": floats, "count": np.arange(n) - 3, "small": np.arange(n, dtype=np.int8),
                         "flag": np.arange(n) % 2 == 0, "text": pd.array(text[::-1], dtype="string"),
                         "mixed": [1, "b", 2.5, None, True, "c,d", 7, np.float64(0.25), pd.NaT, pd.NA,
                                   pd.Timestamp("2026-12-17 10:30"), "h", "i"]})


def test_floats_are_written_as_python_writes_them():
    rng = np.random.default_rng(4)
    patterns = rng.integers(0, 2**63, 500_000, dtype=np.int64).view(np.float64)
    scaled = rng.normal(size=200_000) * 10.0 ** rng.integers(-25, 25, 200_000)
    edges = np.array([0.0, -0.0, 1e-4, 1e-5, 9.999999999999999e-5, 1e15, 1e16, 9999999999999998.0, 2.0**53 + 2,
                      5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, np.inf, -np.inf, np.nan, 0.1, 1 / 3])
    for values in (patterns, -patterns, scaled, np.round(scaled, 4), edges):
        assert _engine.float_texts(values) == [repr(value) for value in values.tolist()]


@pytest.mark.parametrize("frame", [
    _tricky_frame(),
    _tricky_frame().iloc[:0],
    pd.DataFrame({'a "quoted", name': [1.5, 2.0], "b\nc": ["x", "y"]}),
    pd.DataFrame({"only": [1.0, float("nan")]}),
    pd.DataFrame({"when": pd.to_datetime(["2026-01-02", "2026-03-04"]), "v": [1.0, 2.0]}),
], ids=["every kind of cell", "no rows", "names to quote", "one column", "times"])
def test_csv_text_is_pandas_text_of_the_safe_frame(frame):
    for index in (False, True):
        assert csv_text(frame, index=index) == csv_safe(frame).to_csv(index=index)


@pytest.mark.parametrize("text, shown", [
    (IMG, "&lt;img src=x onerror=alert(1)&gt;"),
    ("*bold* _em_ `code`", r"\*bold\* \_em\_ \`code\`"),
    ("[click](http://x)", r"\[click\](http://x)"),
    ("a|b", r"a\|b"),
    ("one\ntwo\r\nthree", "one<br>two<br>three"),
    ("&lt; & B", "&amp;lt; & B"),
    ("# not a heading", r"\# not a heading"),
    ("- not a list", r"\- not a list"),
    ("1. not a list", r"1\. not a list"),
    (float("nan"), ""),
    (None, ""),
])
def test_markdown_text_shows_labels_as_text(text, shown):
    assert markdown_text(text) == shown


def test_a_command_with_backticks_stays_inside_its_fence():
    text = "pyliborvik fit 'a ``` b.csv'"
    assert markdown([Code(text, "sh"), Paragraph("after")]) == f"````sh\n{text}\n````\n\nafter\n"


def test_fit_with_hostile_labels_writes_quoted_csv_and_escaped_report(tmp_path, capsys):
    speakers = [f"=HYPERLINK(\"http://x\",\"{k}\")" if k % 3 == 0 else f"s{k}" for k in range(12)]
    data = tmp_path / "data.csv"
    table(arms=(IMG, "*q*"), speakers=speakers).to_csv(data, index=False)
    assert cli.main(fit_args(data, tmp_path / "out")) == 0
    points = pd.read_csv(tmp_path / "out" / "points.csv")
    assert set(points["speaker"]) == {"'" + s if s.startswith("=") else s for s in speakers}
    report = (tmp_path / "out" / "report.md").read_text()
    assert IMG not in report and "&lt;img src=x onerror=alert(1)&gt;" in report and r"\*q\*" in report

    assert cli.main(fit_args(data, tmp_path / "refused", "--csv-formulas", "refuse")) == 1
    err = capsys.readouterr().err
    assert "error: --csv-formulas: a cell of column 'speaker' would start a spreadsheet formula" in err
    assert not (tmp_path / "refused").exists()


def test_lines_out_keeps_whole_number_codes_and_empty_cells(tmp_path, capsys):
    frame = table()
    frame["said"] = frame["said"].astype(object)
    frame.loc[frame["speaker"] == "s0", "said"] = None  # an empty text cell
    # An empty code cell, counted as 0, on a line of s0 that holds A and B (so it is listed).
    blank = int(frame.index[(frame["speaker"] == "s0") & (frame["A"] == 1) & (frame["B"] == 1)][0])
    frame["C"] = frame["C"].astype(object)
    frame.loc[blank, "C"] = None
    data = tmp_path / "data.csv"
    frame.to_csv(data, index=False)
    assert pd.read_csv(data)["C"].dtype == float  # the reader's view: a missing cell makes floats
    argv = lines_args(data, tmp_path / "lines.csv", "--missing-codes", "zero", "--text", "said")
    argv.remove("--quiet")
    assert cli.main(argv) == 0
    printed = capsys.readouterr().out
    assert "nan" not in printed.lower()
    written = (tmp_path / "lines.csv").read_text().splitlines()
    header = written[0].split(",")
    rows = [dict(zip(header, line.split(","))) for line in written[1:]]
    assert rows and all(row[code] in ("0", "1", "") for row in rows for code in CODES)
    assert all(row["said"] == "" for row in rows)
    assert [row["line"] for row in rows if row["C"] == ""] == [str(blank + 2)]  # header is line 1
