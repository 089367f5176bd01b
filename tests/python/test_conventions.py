"""Signs and degenerate cases of a fitted space, and what the command line leaves in its folder."""

import os

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from pyliborvik import analysis, cli
from pyliborvik.datasets import EXAMPLE_CODES, example_path
from pyliborvik.report import build_report

CODES = ["A", "B", "C", "D"]


def two_conditions(seed=0, n_conversations=8, speakers=4):
    """Lines of speakers in two conditions; in condition x, A and B co-occur more often."""
    rng = np.random.default_rng(seed)
    rows = []
    for conv in range(n_conversations):
        cond = "x" if conv % 2 == 0 else "y"
        for _ in range(14):
            values = (rng.random(4) < 0.35).astype(int)
            if cond == "x" and rng.random() < 0.5:
                values[:2] = 1
            rows.append({"cond": cond, "speaker": f"{cond}{rng.integers(speakers)}", "conv": conv,
                         **dict(zip(CODES, values))})
    return pd.DataFrame(rows)


@pytest.mark.parametrize("groups", [("cond", "x", "y"), ("cond", "y", "x")])
def test_every_effect_is_group_a_minus_group_b_and_the_first_axis_points_to_b(groups):
    model = analysis.fit_ena(two_conditions(), "speaker", "conv", CODES, groups=groups)
    frame = model.compare()
    cond = model.unit_values("cond").to_numpy()
    for dim in model.dimensions:
        # Off the first axis the two means coincide by construction: t and d are
        # rounding noise there, compared with an absolute tolerance.
        noise = 0.0 if dim == model.dimensions[0] else 1e-9
        a = model.points[dim].to_numpy()[cond == groups[1]]
        b = model.points[dim].to_numpy()[cond == groups[2]]
        row = frame.loc[dim]
        pooled = np.sqrt(((len(a) - 1) * a.var(ddof=1) + (len(b) - 1) * b.var(ddof=1))
                         / (len(a) + len(b) - 2))
        u = stats.mannwhitneyu(a, b, method="asymptotic").statistic  # pairs where a is higher
        np.testing.assert_allclose(row.mean_a_minus_b, a.mean() - b.mean(), rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(row.t, stats.ttest_ind(a, b, equal_var=False).statistic, rtol=1e-10,
                                   atol=noise)
        np.testing.assert_allclose(row.cohens_d, (a.mean() - b.mean()) / pooled, rtol=1e-10, atol=noise)
        np.testing.assert_allclose(row.effect_r, 2 * u / (len(a) * len(b)) - 1, rtol=1e-12, atol=1e-15)
    first = frame.iloc[0]
    # On the first axis group a lies on the negative side, whichever order the groups are given.
    assert first.mean_a < 0 < first.mean_b
    assert np.sign(first.mean_a_minus_b) == np.sign(first.t) == np.sign(first.cohens_d) \
        == np.sign(first.effect_r) == -1
    report = build_report(model, frame)
    assert f"pointing from {groups[1]} (negative side) towards {groups[2]}" in report
    assert "Every effect is a minus b" in report


def test_swapping_the_groups_mirrors_the_first_axis_only():
    table = two_conditions(seed=1)
    xy = analysis.fit_ena(table, "speaker", "conv", CODES, groups=("cond", "x", "y"))
    yx = analysis.fit_ena(table, "speaker", "conv", CODES, groups=("cond", "y", "x"))
    np.testing.assert_allclose(yx.points["MR1"], -xy.points["MR1"], rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(yx.points["SVD2"], xy.points["SVD2"], rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(yx.nodes["MR1"], -xy.nodes["MR1"], rtol=1e-10, atol=1e-12)


def test_a_group_of_one_unit_gets_no_test_and_the_report_says_why():
    table = two_conditions(seed=2)
    table["arm"] = np.where(table["speaker"] == "x0", "solo", "rest")
    model = analysis.fit_ena(table, "speaker", "conv", CODES, groups=("arm", "solo", "rest"))
    frame = model.compare()
    assert (frame["n_a"] == 1).all()
    assert frame[["t", "df", "p_t", "cohens_d", "U", "p_U", "effect_r"]].isna().all().all()
    assert frame[["mean_a", "mean_b", "mean_a_minus_b"]].notna().all().all()
    assert frame.attrs["note"] == ("no tests: group a has 1 unit; a comparison needs at least two "
                                   "units in each group")
    report = build_report(model, frame)
    assert "On MR1 there is no t test: each group needs at least two units." in report
    assert "\nNo tests: group a has 1 unit;" in report and "t(NaN)" not in report


def test_a_dimension_without_variance_has_no_goodness_of_fit():
    # Three units: the centred networks span at most two dimensions, so SVD3 is flat.
    table = two_conditions(seed=3).query("speaker in ['x0', 'x1', 'y0']")
    networks = analysis.accumulate_networks(table, "speaker", "conv", CODES)
    with pytest.warns(RuntimeWarning, match=r"goodness of fit is undefined \(NaN\) on SVD3: the unit "
                                            r"points do not vary along this dimension"):
        model = networks.fit(dims=3)
    assert model.variance.loc["SVD3", "share"] < 1e-20
    assert model.goodness_of_fit.loc["SVD3"].isna().all()
    assert model.goodness_of_fit.loc[["SVD1", "SVD2"], "r"].notna().all()
    assert "\nGoodness of fit is undefined (NaN) on SVD3" in build_report(model)


def test_a_singular_node_system_is_a_python_warning_not_text_on_stderr(ext, capfd):
    table = two_conditions(seed=4).assign(D=0)  # no line holds D: no unit connects it
    networks = analysis.accumulate_networks(table, "speaker", "conv", CODES)
    capfd.readouterr()
    with pytest.warns(RuntimeWarning, match=r"node positions: the least-squares system of the 4 codes "
                                            r"is singular \(no unit connects 'D', whose node is "
                                            r"placed at 0\)"):
        model = networks.fit()
    assert "solve()" not in capfd.readouterr().err
    np.testing.assert_array_equal(model.nodes.loc["D"], 0.0)
    assert any("no unit connects 'D'" in note for note in model.notes)
    # The extension's own function keeps printing its warning.
    ext.modeling.node_positions(np.ascontiguousarray(model.line_weights.to_numpy()),
                                np.ascontiguousarray(model.points.to_numpy()), 2)
    assert "solve(): system is singular" in capfd.readouterr().err


# ----------------------------------------------------------------------------- command line

BASE = ["fit", str(example_path()), "--units", "Condition,Speaker", "--conversation", "Team,Activity",
        "--codes", ",".join(EXAMPLE_CODES), "--quiet"]


def test_force_replaces_the_whole_set_of_files_and_nothing_else(tmp_path, monkeypatch):
    out = tmp_path / "out"
    assert cli.main([*BASE, "--groups", "Condition:Mentored:Control", "--out", str(out)]) == 0
    assert (out / "stats.csv").exists()
    # A later feature's file, registered in the one list of output files.
    monkeypatch.setitem(cli.OUTPUT_FILES, "model.json", "a later feature's file")
    (out / "model.json").write_text("from an earlier run")
    (out / "notes.txt").write_text("mine")
    (out / "points.csv.bak").write_text("mine too")
    before = set(os.listdir(out))
    assert cli.main([*BASE, "--out", str(out), "--force"]) == 0
    after = set(os.listdir(out))
    assert before - after == {"pairs.csv", "omnibus.csv", "stats.csv", "model.json"}  # this run writes no comparison
    assert {"notes.txt", "points.csv.bak", "points.csv", "report.md"} <= after
    assert after <= set(cli.OUTPUT_FILES) | {"notes.txt", "points.csv.bak"}
    assert (out / "notes.txt").read_text() == "mine"


@pytest.mark.parametrize("repeated, option", [
    (["--window", "3", "--window", "5"], "--window"),
    (["--quiet"], "--quiet"),
    (["--codes", "Data,Planning"], "--codes"),
    (["--sep", ";"], None),  # given once: fine as far as the parser goes
])
def test_an_option_given_twice_is_an_error_naming_it(tmp_path, capsys, repeated, option):
    argv = [*BASE, *repeated, "--out", str(tmp_path / "out")]
    if option is None:
        assert cli.main(argv) == 1  # the file is comma-separated: refused by the reader
        assert "--sep: the header" in capsys.readouterr().err
        return
    with pytest.raises(SystemExit) as stop:
        cli.main(argv)
    assert stop.value.code == 2
    assert f"argument {option}: given twice" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
