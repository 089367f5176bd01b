"""One vocabulary for Python and the command line: window, counting, dimensions, values holding the
command line's separators, keyword-only options, and the command line's exit statuses."""

import inspect
import os
import shlex
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from pyliborvik import InputError, accumulate_networks, cli, fit_ena, load_model
from pyliborvik.app.fitting import fit_call
from pyliborvik.ena.model import EnaModel
from pyliborvik.ena.networks import Networks
from pyliborvik.errors import DegenerateFitWarning

CODES = ["A", "B", "C"]
# Group values with a colon, unit values with a comma: what COLUMN:A:B and A,B cannot name.
GROUPS = ("Cond", "A:1", "B:2")
SPEAKERS = {"A:1": ["Ann, J", "Bo, K", "Cy, L"], "B:2": ["Di, M", "Ed, N", "Flo, O"]}
PLANE_PLOTS = {"network.png", "points.png", "trajectories.png"}


@pytest.fixture(scope="module")
def table():
    """Four conversations of each group, counts up to 2 so that products and 0/1 differ."""
    rng = np.random.default_rng(23)
    rows = []
    for team in range(8):
        group = GROUPS[1 + team % 2]
        for k in range(12):
            speaker = SPEAKERS[group][(k + team) % 3]
            rows.append({"Cond": group, "Speaker": speaker, "Team": f"t{team}",
                         **{code: int(rng.choice([0, 0, 1, 2])) for code in CODES}})
    return pd.DataFrame(rows)


@pytest.fixture(scope="module")
def data(table, tmp_path_factory):
    path = tmp_path_factory.mktemp("vocabulary") / "lines.csv"
    table.to_csv(path, index=False)
    return path


def fit_argv(data, out, *extra, codes=CODES):
    return ["fit", str(data), "--units", "Cond,Speaker", "--conversation", "Team",
            "--codes", ",".join(codes), "--out", str(out), "--quiet", *extra]


def run(argv, **options):
    return subprocess.run([sys.executable, "-m", "pyliborvik", *argv], capture_output=True, text=True,
                          timeout=300, **options)


def status_of(argv):
    """The exit status of cli.main, argparse's own exits included."""
    try:
        return cli.main(argv)
    except SystemExit as stop:
        return stop.code


def one_error_line(err, command="fit"):
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"pyliborvik {command}: error: "), err
    return lines[0]


# --- Options are never abbreviated ---------------------------------------------------------------

@pytest.mark.parametrize("command, extra, unknown", [
    ("fit", ["--out", "x", "--unit", "A:1"], "--unit"),
    ("fit", ["--out", "x", "--no-bin"], "--no-bin"),
    ("lines", ["--unit", "A:1,Ann", "--connection", "A,B", "--connect", "A,C"], "--connect"),
])
def test_an_abbreviated_option_is_refused_not_expanded(data, capsys, command, extra, unknown):
    argv = [command, str(data), "--units", "Cond,Speaker", "--conversation", "Team", "--codes", "A,B,C", *extra]
    assert status_of(argv) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"unrecognized arguments: {unknown}" in err


# --- Counting: --binary / --no-binary, --counts kept with a warning ------------------------------

@pytest.mark.parametrize("flags, binary, deprecated", [
    ([], True, False), (["--binary"], True, False), (["--no-binary"], False, False), (["--counts"], False, True),
])
def test_counting_flags(capsys, flags, binary, deprecated):
    args = cli.build_parser().parse_args(["fit", "t.csv", "--units", "u", "--conversation", "c",
                                          "--codes", "A,B", "--out", "o", *flags])
    assert args.binary is binary
    warning = "pyliborvik fit: warning: --counts is deprecated; use --no-binary\n"
    assert capsys.readouterr().err == (warning if deprecated else "")


@pytest.mark.parametrize("flags", [["--binary", "--no-binary"], ["--counts", "--no-binary"],
                                   ["--no-binary", "--no-binary"], ["--binary", "--counts"]])
def test_counting_given_twice_is_a_usage_error(data, tmp_path, capsys, flags):
    assert status_of(fit_argv(data, tmp_path / "out", *flags)) == 2
    refused = [line for line in capsys.readouterr().err.splitlines() if "warning" not in line]
    assert len(refused) == 1 and "give each option once" in refused[0]
    assert not (tmp_path / "out").exists()


def test_counts_and_no_binary_fit_the_products_as_python_does(data, table, tmp_path, capsys):
    for flag in ("--counts", "--no-binary", "--binary"):
        assert cli.main(fit_argv(data, tmp_path / flag, flag)) == 0
    assert capsys.readouterr().err.count("deprecated") == 1
    read = {flag: pd.read_csv(tmp_path / flag / "line_weights.csv") for flag in ("--counts", "--no-binary",
                                                                                 "--binary")}
    assert read["--counts"].equals(read["--no-binary"])
    products = fit_ena(table, ["Cond", "Speaker"], "Team", CODES, binary=False).line_weights
    np.testing.assert_allclose(read["--no-binary"][list(products.columns)].to_numpy(), products.to_numpy(),
                               rtol=1e-12)
    assert not np.allclose(read["--binary"][list(products.columns)].to_numpy(), products.to_numpy())


# --- Window: an int, or "all" / None for the whole conversation, one check -----------------------

@pytest.mark.parametrize("window", ["all", "ALL", " All\t", None])
def test_all_is_the_whole_conversation(table, window):
    networks = accumulate_networks(table, ["Cond", "Speaker"], "Team", CODES, window=window)
    # A window as long as the table reaches every earlier line of any conversation.
    longest = accumulate_networks(table, ["Cond", "Speaker"], "Team", CODES, window=len(table))
    assert networks.window is None
    assert networks.connections.equals(longest.connections)
    assert not networks.connections.equals(
        accumulate_networks(table, ["Cond", "Speaker"], "Team", CODES, window=4).connections)
    model = fit_ena(table, ["Cond", "Speaker"], "Team", CODES, window=window)
    assert model.networks.window is None and model.points.equals(fit_ena(
        table, ["Cond", "Speaker"], "Team", CODES, window=len(table)).points)


def test_window_all_on_the_command_line_is_saved_as_python_saves_it(data, table, tmp_path):
    assert cli.main(fit_argv(data, tmp_path / "out", "--window", "All")) == 0
    loaded = load_model(tmp_path / "out" / "model.orvik")
    assert loaded.networks.window is None
    assert loaded.equals(fit_ena(str(data), ["Cond", "Speaker"], "Team", CODES, window=None))


@pytest.mark.parametrize("value, text, detail", [
    ("every", "every", "must be an integer (lines, at least 1) or 'all', got 'every'"),
    (0, "0", "must be at least 1, got 0"),
    (2.5, "2.5", None),
])
def test_window_refused_in_the_same_words(data, table, tmp_path, capsys, value, text, detail):
    with pytest.raises(InputError) as caught:
        fit_ena(table, ["Cond", "Speaker"], "Team", CODES, window=value)
    assert caught.value.option == "window"
    assert status_of(fit_argv(data, tmp_path / "out", "--window", text)) == 2
    line = one_error_line(capsys.readouterr().err)
    expected = detail or caught.value.detail.replace("2.5", "'2.5'")
    assert f"argument --window: {expected}" in line
    if detail is not None:
        assert caught.value.detail == detail


# --- Dimensions: 2 by default, or as many as the space has -------------------------------------

def test_two_codes_fit_one_dimension_by_default_in_python(table):
    # One connection: every network normalizes to the same point, so the fit is degenerate.
    with pytest.warns(DegenerateFitWarning):
        model = fit_ena(table, ["Cond", "Speaker"], "Team", ["A", "B"])
    assert model.dimensions == ["SVD1"] and model.nodes.shape == (2, 1)
    with pytest.raises(InputError, match=r"^dims: at most 1 dimension exists \(one per connection\), got 2$"):
        fit_ena(table, ["Cond", "Speaker"], "Team", ["A", "B"], dims=2)


def test_one_dimension_is_the_first_of_two(table):
    one = fit_ena(table, ["Cond", "Speaker"], "Team", CODES, groups=GROUPS, dims=1)
    two = fit_ena(table, ["Cond", "Speaker"], "Team", CODES, groups=GROUPS)
    assert one.dimensions == ["MR1"] and two.dimensions == ["MR1", "SVD2"]
    np.testing.assert_allclose(one.points["MR1"], two.points["MR1"], rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("codes, extra", [(["A", "B"], []), (CODES, ["--dims", "1"])],
                         ids=["two codes, default", "--dims 1"])
def test_a_one_dimensional_model_finishes_without_the_plane_plots(data, table, tmp_path, capsys, codes, extra):
    out = tmp_path / "out"
    assert cli.main(fit_argv(data, out, "--groups", "Cond", *extra, codes=codes)) == 0
    written = set(os.listdir(out))
    assert written == set(cli.OUTPUT_FILES) - PLANE_PLOTS - {"trajectories.csv"}
    report = (out / "report.md").read_text(encoding="utf-8")
    assert "plots show two" in report
    assert "network.png" not in report.split("## Files")[1] and "points.csv" in report.split("## Files")[1]
    page = (out / "report.html").read_text(encoding="utf-8")
    assert 'class="orvik-data"' not in page and "No plots" in page
    points = pd.read_csv(out / "points.csv").set_index(["Cond", "Speaker"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DegenerateFitWarning)  # two codes: one connection
        python = fit_ena(table, ["Cond", "Speaker"], "Team", codes, groups="Cond", dims=1)
    np.testing.assert_allclose(points[python.dimensions].to_numpy(), python.points.to_numpy(),
                               rtol=1e-12, atol=1e-14)
    # The saved model places the same table at the same points.
    placed = tmp_path / "placed"
    assert cli.main(["project", str(out / "model.orvik"), str(data), "--out", str(placed), "--quiet"]) == 0
    assert os.listdir(placed) == ["points.csv"]
    projected = pd.read_csv(placed / "points.csv").set_index(["Cond", "Speaker"])
    np.testing.assert_allclose(projected.loc[points.index].to_numpy(), points.to_numpy(),
                               rtol=1e-10, atol=1e-12)


# --- Values holding ':' and ',' ------------------------------------------------------------------

def test_group_values_with_colons_in_a_real_run(data, table, tmp_path):
    out = tmp_path / "out"
    done = run(fit_argv(data, out, "--groups", "Cond", "--group-value", "A:1", "--group-value", "B:2"))
    assert done.returncode == 0, done.stderr
    stats = pd.read_csv(out / "stats.csv")
    assert {"A:1", "B:2"} <= set(stats.astype(str).to_numpy().ravel())
    python = fit_ena(table, ["Cond", "Speaker"], "Team", CODES, groups=GROUPS)
    points = pd.read_csv(out / "points.csv").set_index(["Cond", "Speaker"])
    np.testing.assert_allclose(points[python.dimensions].to_numpy(), python.points.to_numpy(),
                               rtol=1e-12, atol=1e-14)


def test_unit_values_with_commas_name_the_unit(data, table, tmp_path, capsys):
    out = tmp_path / "lines.csv"
    argv = ["lines", str(data), "--units", "Cond,Speaker", "--conversation", "Team", "--codes", "A,B,C",
            "--unit-value", "A:1", "--unit-value", "Ann, J", "--connection", "A,C", "--out", str(out)]
    assert cli.main(argv) == 0
    assert capsys.readouterr().out.startswith("A:1, Ann, J: A & C = ")
    found = pd.read_csv(out)
    expected = accumulate_networks(table, ["Cond", "Speaker"], "Team", CODES).connections
    assert found["contribution"].sum() == expected.loc[("A:1", "Ann, J"), "A & C"] > 0
    assert set(found["Speaker"]) == {"Ann, J"}


@pytest.mark.parametrize("command, extra, fragment", [
    ("fit", ["--group-value", "A:1", "--group-value", "B:2"], "--group-value: needs --groups COLUMN"),
    ("fit", ["--groups", "Cond:x:y", "--group-value", "A:1", "--group-value", "B:2"], "not both"),
    ("fit", ["--groups", "Cond", "--group-value", "A:1"], "--group-value: give at least two values"),
    ("lines", ["--unit", "x,y", "--unit-value", "A:1", "--connection", "A,B"],
     "argument --unit-value: not allowed with argument --unit"),
    ("lines", ["--connection", "A,B"], "one of the arguments --unit --unit-value is required"),
])
def test_value_options_that_cannot_be_combined(data, tmp_path, capsys, command, extra, fragment):
    argv = [command, str(data), "--units", "Cond,Speaker", "--conversation", "Team", "--codes", "A,B,C",
            *extra] + (["--out", str(tmp_path / "out")] if command == "fit" else [])
    assert status_of(argv) == 2
    assert fragment in one_error_line(capsys.readouterr().err, command)
    assert not (tmp_path / "out").exists()


def test_the_app_s_command_runs_as_shown(data, table, tmp_path, monkeypatch):
    settings = {"units": ["Cond", "Speaker"], "conversation": ["Team"], "codes": CODES,
                "groups": "Cond", "group_values": ["B:2", "A:1"], "counting": "counts", "window": "all"}
    call = fit_call(settings, data.name)
    assert "--group-value B:2 --group-value A:1" in call.command and "--no-binary" in call.command
    monkeypatch.chdir(data.parent)
    words = shlex.split(call.command)
    assert words[0] == "pyliborvik" and status_of([*words[1:], "--force", "--quiet"]) == 0
    saved = load_model(data.parent / "results" / "model.orvik")
    assert saved.equals(fit_ena(data.name, **call.kwargs))
    assert saved.groups == ("Cond", "B:2", "A:1")


# --- Exit statuses ---------------------------------------------------------------------------------

def _malformed(tmp_path, data):
    path = tmp_path / "broken.csv"
    lines = data.read_text().splitlines()
    path.write_text("\n".join(lines[:5] + [lines[5] + ",9"] + lines[6:]) + "\n")
    return path


@pytest.mark.parametrize("case, status", [
    ("usage error", 2), ("options that cannot be combined", 2), ("missing file", 1), ("malformed CSV", 1),
    ("a folder as the table", 1), ("unwritable --out", 1), ("good run", 0),
])
def test_exit_status(data, tmp_path, case, status):
    source, out, extra = data, tmp_path / "out", []
    if case == "usage error":
        extra = ["--dims", "two"]
    elif case == "options that cannot be combined":
        extra = ["--group-value", "A:1", "--group-value", "B:2"]
    elif case == "missing file":
        source = tmp_path / "absent.csv"
    elif case == "malformed CSV":
        source = _malformed(tmp_path, data)
    elif case == "a folder as the table":
        source = tmp_path
    elif case == "unwritable --out":
        (tmp_path / "a file").write_text("")
        out = tmp_path / "a file" / "out"
    done = run(fit_argv(source, out, *extra))
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr
    if status:
        one_error_line(done.stderr)
    else:
        assert done.stderr == "" and sorted(os.listdir(out)) == sorted(set(cli.OUTPUT_FILES) - {
            "stats.csv", "pairs.csv", "omnibus.csv", "trajectories.csv", "trajectories.png"})


# --- Keyword-only options, old positional calls warned -------------------------------------------

@pytest.mark.parametrize("function, positional", [
    (fit_ena, ["data", "units", "conversation", "codes"]),
    (accumulate_networks, ["data", "units", "conversation", "codes"]),
    (Networks.fit, ["self", "groups"]),
    (EnaModel.compare, ["self", "groups"]),
    (EnaModel.trajectories, ["self", "groups"]),
    (EnaModel.trajectory_curves, ["self", "groups"]),
    (EnaModel.trajectory_distance, ["self", "groups"]),
])
def test_options_after_the_columns_are_keyword_only(function, positional):
    parameters = inspect.signature(function).parameters.values()
    assert [p.name for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD] == positional
    assert all(p.kind is p.KEYWORD_ONLY for p in parameters if p.name not in positional)


@pytest.fixture(scope="module")
def model(table):
    return fit_ena(table, ["Cond", "Speaker"], "Team", CODES, groups=GROUPS)


COLUMNS = (["Cond", "Speaker"], "Team", CODES)
OLD_CALLS = [
    ("fit_ena", lambda t, m: fit_ena(t, *COLUMNS, 3, False, False),
     lambda t, m: fit_ena(t, *COLUMNS, window=3, directed=False, binary=False), "window, directed, binary"),
    ("accumulate_networks", lambda t, m: accumulate_networks(t, *COLUMNS, "all", True),
     lambda t, m: accumulate_networks(t, *COLUMNS, window="all", directed=True), "window, directed"),
    ("Networks.fit", lambda t, m: m.networks.fit(GROUPS, "svd", 1),
     lambda t, m: m.networks.fit(GROUPS, rotation="svd", dims=1), "rotation, dims"),
    ("EnaModel.compare", lambda t, m: m.compare(GROUPS, 0.9),
     lambda t, m: m.compare(GROUPS, conf_level=0.9), "conf_level"),
]


@pytest.mark.parametrize("name, old, new, names", OLD_CALLS, ids=[c[0] for c in OLD_CALLS])
def test_old_positional_calls_warn_and_give_the_same_result(table, model, name, old, new, names):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        expected = new(table, model)
    with pytest.warns(DeprecationWarning, match=f"{name}\\(\\): pass {names} by keyword") as caught:
        got = old(table, model)
    # The warning points at the caller's line.
    assert [w.filename for w in caught if w.category is DeprecationWarning] == [__file__]
    assert got.equals(expected)


def test_an_option_given_by_position_and_by_keyword_is_refused(table):
    with pytest.raises(TypeError, match="multiple values for argument 'window'"):
        accumulate_networks(table, *COLUMNS, 3, window=3)
    with pytest.raises(TypeError):
        accumulate_networks(table, *COLUMNS, *range(12))
