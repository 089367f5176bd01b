"""The command line end to end on the shipped data, its help and its refusals."""

import html
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from pyliborvik import cli
from pyliborvik.datasets import EXAMPLE_CODES, PLANTED_PAIRS, example_path


# Written only with --slices.
TRAJECTORY_FILES = {"trajectories.csv", "trajectories.png"}
BASE = ["fit", str(example_path()), "--units", "Condition,Speaker", "--conversation", "Team,Activity",
        "--codes", ",".join(EXAMPLE_CODES)]
GROUPS = ["--groups", "Condition:Mentored:Control"]


def test_end_to_end_on_shipped_data(tmp_path):
    out = tmp_path / "result"
    done = subprocess.run([sys.executable, "-m", "pyliborvik", *BASE, *GROUPS, "--out", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(out)) == sorted(set(cli.OUTPUT_FILES) - TRAJECTORY_FILES)
    for name in set(cli.OUTPUT_FILES) - TRAJECTORY_FILES:
        assert str(out / name) in done.stdout  # says where everything went
    assert "accumulating" in done.stderr

    table = pd.read_csv(example_path())
    n_units = table.groupby(["Condition", "Speaker"]).ngroups
    points = pd.read_csv(out / "points.csv")
    assert list(points.columns) == ["Condition", "Speaker", "MR1", "SVD2"]
    assert len(points) == n_units
    nodes = pd.read_csv(out / "nodes.csv")
    assert list(nodes["code"]) == EXAMPLE_CODES and list(nodes.columns) == ["code", "MR1", "SVD2"]
    weights = pd.read_csv(out / "line_weights.csv")
    assert weights.shape == (n_units, 2 + 28)
    assert "Data & Design.Reasoning" in weights.columns
    table_of_stats = pd.read_csv(out / "stats.csv")
    assert list(table_of_stats["comparison"]) == ["pair", "pair", "omnibus", "omnibus"]
    stats = table_of_stats[table_of_stats["comparison"] == "pair"].set_index("dimension")
    omnibus = table_of_stats[table_of_stats["comparison"] == "omnibus"].set_index("dimension")
    assert list(stats.index) == ["MR1", "SVD2"] and list(omnibus.index) == ["MR1", "SVD2"]
    # Two groups: Welch's ANOVA is Welch's t test squared, on the same degrees of freedom.
    np.testing.assert_allclose(omnibus["F"], stats["t"] ** 2, rtol=1e-10, atol=1e-20)
    np.testing.assert_allclose(omnibus["df2_F"], stats["df"], rtol=1e-10)
    np.testing.assert_allclose(stats["p_t_holm"], stats["p_t"], rtol=0)
    # The two tables it joins, each of its own shape; counts are whole numbers in all three.
    pairs = pd.read_csv(out / "pairs.csv", dtype={"n_a": str, "n_b": str})
    tests = pd.read_csv(out / "omnibus.csv", dtype={"k": str, "n": str, "df_H": str})
    sizes = table.drop_duplicates(["Condition", "Speaker"])["Condition"].value_counts()
    assert list(pairs.columns[:3]) == ["dimension", "group_a", "group_b"] and "comparison" not in pairs.columns
    assert list(pairs["n_a"]) == [str(sizes["Mentored"])] * 2 and list(pairs["n_b"]) == [str(sizes["Control"])] * 2
    assert list(tests["dimension"]) == ["MR1", "SVD2"] and "group_a" not in tests.columns
    assert list(tests["k"]) == ["2", "2"] and list(tests["n"]) == [str(n_units)] * 2 and list(tests["df_H"]) == ["1"] * 2
    raw = pd.read_csv(out / "stats.csv", dtype={"n_a": str, "k": str})
    assert list(raw["n_a"].dropna()) == list(pairs["n_a"]) and list(raw["k"].dropna()) == list(tests["k"])
    for part, rows in ((pd.read_csv(out / "pairs.csv"), stats), (pd.read_csv(out / "omnibus.csv"), omnibus)):
        pd.testing.assert_frame_equal(rows[part.columns[1:]].reset_index(drop=True), part.iloc[:, 1:],
                                      check_dtype=False)
    for name in ("network.png", "points.png"):
        assert (out / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    page = (out / "report.html").read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "Comparison of Condition = Mentored (a) and Control (b)" in page
    report = (out / "report.md").read_text()
    for heading in ("## Settings", "## Sizes", "## Variance per dimension", "## Goodness of fit",
                    "## Comparison of Condition = Mentored (a) and Control (b)"):
        assert heading in report

    # The planted difference: the two conditions lie apart on MR1 and nowhere else.
    mentored = points[points["Condition"] == "Mentored"]
    control = points[points["Condition"] == "Control"]
    assert stats.loc["MR1", "p_t"] < 1e-8 and abs(stats.loc["MR1", "cohens_d"]) > 1.0
    assert stats.loc["SVD2", "p_t"] > 0.5
    np.testing.assert_allclose(stats.loc["MR1", "mean_a"], mentored["MR1"].mean(), rtol=1e-12)
    np.testing.assert_allclose(stats.loc["MR1", "mean_b"], control["MR1"].mean(), rtol=1e-12)
    # Mean line weights: the pairs planted for a condition are stronger in it, and
    # the mean networks' difference points along MR1 (same side as that group's mean).
    side = np.sign(mentored["MR1"].mean() - control["MR1"].mean())
    in_m = weights["Condition"] == "Mentored"
    difference = weights[in_m].iloc[:, 2:].mean() - weights[~in_m].iloc[:, 2:].mean()
    for condition, sign in (("Mentored", 1), ("Control", -1)):
        for a, b in PLANTED_PAIRS[condition]:
            assert sign * difference[f"{a} & {b}"] > 0.05
    node = nodes.set_index("code")["MR1"]
    assert side * (node["Data"] - node["Planning"]) > 0


def test_help_explains_every_option(capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(["fit", "--help"])
    assert stop.value.code == 0
    text = capsys.readouterr().out
    for option in ("DATA.csv", "--units", "--conversation", "--codes", "--window", "--directed",
                   "--counts", "--time", "--groups", "--rotation", "--dims", "--conf-level", "--out",
                   "--force", "--quiet", "--sep", "--missing-codes", "points.csv", "report.md",
                   "network.png", "report.html"):
        assert option in text
    # What binary counting means, and what --force removes.
    assert "present on a line when its value is above 0" in " ".join(text.split())
    assert "this run does not write" in " ".join(text.split())
    parser = cli.build_parser()
    fit = parser._subparsers._group_actions[0].choices["fit"]
    assert all(action.help for action in fit._actions)


def _table_file(tmp_path, change=None, header=None):
    table = pd.read_csv(example_path())
    if change is not None:
        table = change(table)
    path = tmp_path / "data.csv"
    table.to_csv(path, index=False)
    if header is not None:
        lines = path.read_text().splitlines()
        path.write_text("\n".join([header] + lines[1:]) + "\n")
    return path


def _with(table, column, row, value):
    table = table.copy()
    table[column] = table[column].astype(object)
    table.loc[row, column] = value
    return table


CLI_REFUSALS = [
    ("missing unit column", {}, ["--units", "Condition,Who"], "--units: column 'Who' is not in the table"),
    ("missing conversation column", {}, ["--conversation", "Room"], "--conversation: column 'Room'"),
    ("missing code column", {}, ["--codes", "Data,Planning,Nope"], "--codes: column 'Nope' is not"),
    ("duplicated header column", {"header": "Condition,Team,Activity,Line,Speaker,Data,Data,"
                                            "Performance.Parameters,Client.Requests,Design.Reasoning,"
                                            "Collaboration,Planning,Reflection,Text"},
     ["--codes", "Data,Planning"], "--codes: column 'Data' appears 2 times"),
    ("code named twice", {}, ["--codes", "Data,Planning,Data"], "--codes: column 'Data' is named twice"),
    ("non-numeric code", {"change": lambda t: _with(t, "Planning", 7, "often")}, [],
     "--codes: column 'Planning' is not numeric (line 9 holds 'often')"),
    ("NaN code", {"change": lambda t: _with(t, "Reflection", 11, np.nan)}, [],
     "--codes: 1 missing value in the code columns: line 13 ('Reflection'); fill them in, or count "
     "them as 0"),
    ("negative count", {"change": lambda t: _with(t, "Data", 2, -1)}, [],
     "--codes: column 'Data' holds the negative count -1 in line 4"),
    ("one code", {}, ["--codes", "Data"], "--codes: at least two codes are needed"),
    ("dims too many", {}, ["--dims", "29"], "--dims: at most 28 dimensions"),
    ("group column missing", {}, ["--groups", "Arm:Mentored:Control"], "--groups: column 'Arm' is not"),
    ("group value missing", {}, ["--groups", "Condition:Mentored:Placebo"],
     "--groups: no unit has Condition = 'Placebo' (values: 'Control', 'Mentored')"),
    ("group varies within unit", {}, ["--units", "Speaker", "--groups", "Activity:Review:Prototype"],
     "--groups: column 'Activity' takes more than one value within unit"),
    ("fewer than two units", {"change": lambda t: t[t["Speaker"] == t["Speaker"].iloc[0]]}, [],
     "--units: at least two units are needed, the table has 1"),
    ("means rotation without groups", {}, ["--rotation", "means"], "--groups: the means rotation needs groups"),
    ("missing file", {"missing": True}, [], "DATA: no such file"),
]


@pytest.mark.parametrize("name, file_options, extra, message", CLI_REFUSALS,
                         ids=[r[0] for r in CLI_REFUSALS])
def test_refusals_name_the_option_and_write_nothing(tmp_path, capsys, name, file_options, extra,
                                                    message):
    file_options = dict(file_options)
    if file_options.pop("missing", False):
        path = tmp_path / "absent.csv"
    else:
        path = _table_file(tmp_path, **file_options)
    # The extra options (name, value pairs) replace the defaults: no option is given twice.
    options = {"--units": "Condition,Speaker", "--conversation": "Team,Activity",
               "--codes": ",".join(EXAMPLE_CODES), **dict(zip(extra[::2], extra[1::2]))}
    argv = ["fit", str(path), *[item for pair in options.items() for item in pair],
            "--out", str(tmp_path / "out")]
    code = cli.main(argv)
    err = capsys.readouterr().err
    assert code == 1
    assert message in err, err
    assert not (tmp_path / "out").exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".pyliborvik")] == []


def test_bad_option_syntax_is_refused_by_the_parser(capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main([*BASE, "--groups", "Condition:Mentored", "--out", "x"])
    assert stop.value.code == 2
    assert "COLUMN:VALUE_A:VALUE_B" in capsys.readouterr().err


def test_existing_output_folder(tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("keep me")
    argv = [*BASE, *GROUPS, "--out", str(out), "--quiet"]
    assert cli.main(argv) == 1
    assert "--out: folder" in capsys.readouterr().err and sorted(os.listdir(out)) == ["notes.txt"]
    assert cli.main(argv + ["--force"]) == 0
    assert sorted(os.listdir(out)) == sorted(list(set(cli.OUTPUT_FILES) - TRAJECTORY_FILES) + ["notes.txt"])
    assert (out / "notes.txt").read_text() == "keep me"
    assert capsys.readouterr().out == ""  # --quiet
    # An empty existing folder is fine without --force.
    empty = tmp_path / "empty"
    empty.mkdir()
    assert cli.main([*BASE, "--out", str(empty), "--quiet"]) == 0
    assert "stats.csv" not in os.listdir(empty)  # no groups, no comparison
    assert "## Comparison" not in (empty / "report.md").read_text()


def test_directed_svd_run(tmp_path):
    out = tmp_path / "directed"
    assert cli.main([*BASE, *GROUPS, "--directed", "--rotation", "svd", "--window", "3", "--dims", "3",
                     "--out", str(out), "--quiet"]) == 0
    points = pd.read_csv(out / "points.csv")
    assert list(points.columns) == ["Condition", "Speaker", "SVD1", "SVD2", "SVD3"]
    weights = pd.read_csv(out / "line_weights.csv")
    assert weights.shape[1] == 2 + 64 and "Data -> Planning" in weights.columns
    report = (out / "report.md").read_text()
    assert "directed" in report and "SVD (axes of largest variance)" in report
    methods = report.split("\n\n")[1]
    for part in ("directed connections from the codes of earlier lines", "moving window of 3 lines (each line "
                 "with the 2 lines before it", "rotated by singular value decomposition.", "3 dimensions were kept"):
        assert part in methods


@pytest.mark.parametrize("command", [["-m", "pyliborvik"], None])
def test_version_is_the_package_version(command):
    from importlib.metadata import version

    import pyliborvik

    if command is None:  # the console command installed beside the interpreter
        argv = [os.path.join(os.path.dirname(sys.executable), "pyliborvik"), "--version"]
    else:
        argv = [sys.executable, *command, "--version"]
    done = subprocess.run(argv, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"pyliborvik {pyliborvik.__version__}"
    assert pyliborvik.__version__ == version("pyliborvik")


def test_sliced_fit_with_example_lines_and_methods_record(tmp_path):
    import shlex

    import pyliborvik

    out = tmp_path / "sliced"
    argv = [*BASE, *GROUPS, "--slices", "Activity", "--text", "Text", "--out", str(out), "--force", "--quiet"]
    assert cli.main(argv) == 0
    assert sorted(os.listdir(out)) == sorted(cli.OUTPUT_FILES)
    assert (out / "trajectories.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    means = pd.read_csv(out / "trajectories.csv")
    assert list(means.columns) == ["Condition", "Activity", "t", "n", "MR1", "MR1_ci_lower", "MR1_ci_upper",
                                   "SVD2", "SVD2_ci_lower", "SVD2_ci_upper"]
    assert list(zip(means["Condition"], means["Activity"])) == [
        (c, a) for c in ("Mentored", "Control") for a in ("Brainstorm", "Prototype", "Review")]
    # The planted change: the Mentored teams grow into their pattern, so the
    # conditions lie further apart on MR1 in Review than in Brainstorm.
    mr1 = means.set_index(["Condition", "Activity"])["MR1"]
    gap = {a: abs(mr1[("Mentored", a)] - mr1[("Control", a)]) for a in ("Brainstorm", "Review")}
    assert gap["Review"] > 1.5 * gap["Brainstorm"]
    points = pd.read_csv(out / "points.csv")
    assert list(points.columns[:3]) == ["Condition", "Speaker", "Activity"]

    report = (out / "report.md").read_text()
    blocks = report.split("\n\n")
    assert blocks[1].startswith("Epistemic network analysis was applied to 2,450 coded lines in 96 "
                                "conversations (defined by Team and Activity), with 144 units identified by "
                                "Condition and Speaker; each unit was accumulated separately per value of "
                                "Activity (3 slices: Brainstorm, Prototype and Review")
    for part in ("8 codes were modelled", "moving window of 4 lines", "at most once per line",
                 "normalized to unit length", "means rotation", "2 dimensions were kept",
                 f"pyliborvik {pyliborvik.__version__}."):
        assert part in blocks[1]
    for heading in ("## Trajectories over Activity", "## Example lines", "### Client.Requests & Planning"):
        assert heading in report
    table = pd.read_csv(example_path())
    shown = [line for line in report.splitlines() if line.startswith("| Condition = ")]
    assert shown and all(line.split(" | ")[-1].rstrip(" |") in set(table["Text"]) for line in shown)
    # The report ends with the command that made it; run again, it makes the same tables.
    command = report.rstrip().split("```sh\n")[-1].removesuffix("```").strip()
    assert shlex.split(command) == ["pyliborvik", *argv]
    before = (out / "points.csv").read_text()
    assert cli.main(shlex.split(command)[1:]) == 0
    assert (out / "points.csv").read_text() == before
    # The interactive report carries the same sections, and the paths to explore.
    page = (out / "report.html").read_text(encoding="utf-8")
    for part in (f"<p>{html.escape(blocks[1])}</p>", "<h2>Trajectories over Activity</h2>",
                 "<h2>Example lines</h2>", "<h3>Client.Requests &amp; Planning",
                 f"<pre><code>{html.escape(command)}</code></pre>",
                 '<div class="orvik-plot orvik-trajectories">', "Mean trajectories over Activity"):
        assert part in page


LINES = ["lines", str(example_path()), "--units", "Condition,Speaker", "--conversation", "Team,Activity",
         "--codes", ",".join(EXAMPLE_CODES)]


def test_lines_command_prints_and_writes_the_lines(tmp_path, capsys):
    from pyliborvik import accumulate_networks

    out = tmp_path / "kai.csv"
    assert cli.main([*LINES, "--unit", "Mentored,Kai4", "--connection", "Design.Reasoning,Data", "--text", "Text",
                     "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    table = pd.read_csv(example_path())
    weight = accumulate_networks(table, ["Condition", "Speaker"], ["Team", "Activity"], EXAMPLE_CODES) \
        .connections.loc[("Mentored", "Kai4"), "Data & Design.Reasoning"]
    assert printed.startswith(f"Mentored, Kai4: Data & Design.Reasoning = {weight:g} (unnormalized), from ")
    found = pd.read_csv(out, index_col="row")
    assert list(found.columns) == list(table.columns) + ["line", "conversation", "position", "contribution"]
    assert found["contribution"].sum() == weight and (found["Speaker"] == "Kai4").all()
    pd.testing.assert_frame_equal(found[table.columns], table.loc[found.index].rename_axis("row"))
    assert (found["line"] == found.index + 2).all()  # the file's lines: the header is line 1
    # The printed table goes by the file's lines.
    printed_lines = [int(text.split()[0]) for text in printed.splitlines()[4:] if text[:1].isdigit()]
    assert printed_lines == list(found["line"])
    for text in found["Text"]:
        assert text in printed
    # Without --force an existing file is kept.
    assert cli.main([*LINES, "--unit", "Mentored,Kai4", "--connection", "Data,Planning", "--out", str(out)]) == 1
    assert "--out: " in capsys.readouterr().err and pd.read_csv(out).equals(found.reset_index())


LINES_REFUSALS = [
    (["--unit", "Kai4", "--connection", "Data,Planning"], "--unit: expected 2 values (Condition,Speaker), got 1"),
    (["--unit", "Control,Kai4", "--connection", "Data,Planning"], "--unit: no unit ('Control', 'Kai4')"),
    (["--unit", "Mentored,Kai4", "--connection", "Data,Nope"], "--connection: 'Nope' is not a code"),
    (["--unit", "Mentored,Kai4", "--connection", "Data,Data"], "--connection: an undirected network has no"),
    (["--unit", "Mentored,Kai4", "--connection", "Data,Planning", "--text", "Words"],
     "--text: column 'Words' is not in the table"),
    (["--unit", "Mentored,Kai4", "--connection", "Data,Planning", "--cumulative"], "--cumulative: needs slices"),
    (["--unit", "Mentored,Kai4,Nope", "--connection", "Data,Planning", "--slices", "Activity"],
     "--unit: no unit ('Mentored', 'Kai4', 'Nope')"),
]


@pytest.mark.parametrize("extra, message", LINES_REFUSALS, ids=[r[1].split(":")[0] + str(k)
                                                                  for k, r in enumerate(LINES_REFUSALS)])
def test_lines_refusals_name_the_option(capsys, extra, message):
    assert cli.main([*LINES, *extra]) == 1
    err = capsys.readouterr().err
    assert err.startswith("pyliborvik lines: error: ") and message in err, err


@pytest.mark.parametrize("extra, message", [
    (["--slices", "Speaker"], "--slices: column 'Speaker' is a unit column"),
    (["--slices", "Week"], "--slices: column 'Week' is not in the table"),
    (["--slices", "Data"], "--slices: column 'Data' is a code column"),
    (["--cumulative"], "--cumulative: needs slices"),
    (["--text", "Words"], "--text: column 'Words' is not in the table"),
])
def test_fit_refusals_of_the_new_options(tmp_path, capsys, extra, message):
    assert cli.main([*BASE, *extra, "--out", str(tmp_path / "out")]) == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_help_of_the_new_options(capsys):
    for command, options in (("fit", ["--slices", "--cumulative", "--text", "trajectories.csv"]),
                             ("lines", ["--unit", "--unit-value", "--connection", "--text", "--out", "--slices",
                                       "--window"])):
        with pytest.raises(SystemExit):
            cli.main([command, "--help"])
        text = capsys.readouterr().out
        for option in options:
            assert option in text
