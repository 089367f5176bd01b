"""Statistics a reviewer can trust: exact small-sample rank tests, each unit counted once per
slice, honest wording and notes, and counts too large to sum."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from pyliborvik import analysis, cli
from pyliborvik.errors import InputError
from pyliborvik.report import build_report
from pyliborvik.stats import compare, ranks
from pyliborvik.stats.trajectories import _signed_rank

CODES = ["A", "B", "C", "D"]


# ------------------------------------------------------------------ exact distributions


@pytest.mark.parametrize("u, n_a, n_b, expected", [
    (0, 8, 7, 2 / math.comb(15, 7)),  # every a below every b: 2/6435 = 0.000311
    (56, 8, 7, 2 / math.comb(15, 7)),  # every a above every b
    (1, 2, 2, 4 / 6),  # U of 2×2 takes 0, 1, 1, 2, 2, 3, 4 /6: P(U ≤ 1) = 2/6, doubled
])
def test_rank_sum_worked_values(u, n_a, n_b, expected):
    np.testing.assert_allclose(ranks.rank_sum_p(u, n_a, n_b), [expected], rtol=1e-12)


@pytest.mark.parametrize("v, n, expected", [
    (15, 5, 0.0625),  # all five changes positive: 2/2⁵
    (13, 5, 0.1875),  # sums ≥ 13 of the ranks 1…5: 15, 14 (all but 1), 13 (all but 2): 2·3/32
    (2, 5, 0.1875),  # sums ≤ 2: {}, {1}, {2}
    (7.5, 5, 1.0),  # the centre
])
def test_signed_rank_worked_values(v, n, expected):
    assert ranks.signed_rank_p(v, n) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("n_a, n_b, seed", [(1, 1, 0), (3, 9, 1), (12, 12, 2), (49, 30, 3), (49, 49, 4)])
def test_rank_sum_exact_p_matches_scipy(n_a, n_b, seed):
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=n_a), rng.normal(0.4, 1, size=n_b)
    expected = stats.mannwhitneyu(a, b, method="exact")
    assert ranks.rank_sum_exact(a, b)
    np.testing.assert_allclose(ranks.rank_sum_p(expected.statistic, n_a, n_b), [expected.pvalue],
                               rtol=1e-10)


@pytest.mark.parametrize("n, seed", [(1, 0), (6, 1), (20, 2), (49, 3)])
def test_signed_rank_exact_p_matches_scipy(n, seed):
    changes = np.random.default_rng(seed).normal(0.3, 1, size=n)
    expected = stats.wilcoxon(changes, method="exact")
    v, p, method = _signed_rank(changes)
    assert method == "exact" and v == stats.rankdata(np.abs(changes))[changes > 0].sum()
    assert p == pytest.approx(expected.pvalue, rel=1e-10)


@pytest.mark.parametrize("a, b, exact", [
    (np.arange(49.0), np.arange(49.0) + 0.5, True),
    (np.arange(50.0), np.arange(3.0) + 0.5, False),  # 50 units: normal approximation
    (np.array([1.0, 2.0, 3.0]), np.array([3.0, 4.0]), False),  # a tie
])
def test_rank_sum_is_exact_below_fifty_units_without_ties(a, b, exact):
    assert ranks.rank_sum_exact(a, b) == exact


@pytest.mark.parametrize("changes, exact", [
    ([0.5, -1.0, 2.0], True),
    ([0.5, 0.0, 2.0], False),  # a zero
    ([0.5, -0.5, 2.0], False),  # tied absolute values
    (list(np.linspace(0.1, 5, 50)), False),  # 50 pairs
])
def test_signed_rank_is_exact_below_fifty_pairs_without_zeros_or_ties(changes, exact):
    assert ranks.signed_rank_exact(np.array(changes)) == exact


def test_five_positive_changes_give_the_exact_p_in_the_trajectory_tests():
    v, p, method = _signed_rank(np.array([0.3, 1.2, 0.7, 2.5, 0.1]))
    assert (v, method) == (15, "exact") and p == pytest.approx(0.0625, rel=1e-12)


# ------------------------------------------------------------------ comparisons


def two_arms(seed=0, silent=()):
    """Four speakers in each of arms x and y; `silent` speakers use one code a line (no connection)."""
    rng = np.random.default_rng(seed)
    rows = []
    for talk in range(4):
        for line in range(24):
            speaker = f"{'xy'[talk % 2]}{(talk // 2) * 2 + line % 2}"
            codes = (rng.random(4) < 0.45 + 0.2 * (talk % 2) * np.array([1, 1, 0, 0])).astype(int)
            if speaker in silent:
                codes = np.eye(4, dtype=int)[line % 4]
            rows.append({"speaker": speaker, "arm": speaker[0], "talk": f"t{talk}", **dict(zip(CODES, codes))})
    return pd.DataFrame(rows)


def test_tied_points_take_the_normal_approximation_and_the_report_says_which_rows():
    # Two silent speakers (cohort c1) share the same all-zero network, so their points tie.
    table = two_arms(silent=("x0", "x1"))
    table["cohort"] = table["speaker"].map(lambda s: "c3" if s[0] == "y" else "c1" if s in ("x0", "x1") else "c2")
    model = analysis.fit_ena(table, "speaker", "talk", CODES, window=1, groups="cohort")
    frame = model.compare()
    labels = model.unit_values("cohort").to_numpy()
    for (dim, group_a, group_b), row in zip(frame.index, frame.to_dict("records")):
        a, b = (model.points.loc[labels == v, dim].to_numpy() for v in (group_a, group_b))
        tied = len(np.unique(np.concatenate([a, b]))) < len(a) + len(b)
        expected = (stats.mannwhitneyu(a, b, method="asymptotic", use_continuity=True) if tied
                    else stats.mannwhitneyu(a, b, method="exact"))
        assert row["U_method"] == ("normal approximation" if tied else "exact")
        assert tied == (group_a == "c1")
        np.testing.assert_allclose(row["p_U"], expected.pvalue, rtol=1e-9)
    report = build_report(model, frame)
    assert "otherwise the normal approximation with continuity correction; the column \"U method\"" in report
    assert "Holm's method adjusts the p-values over the 3 pairs tested in each dimension." in report
    # The fit names the units without any connection.
    assert "2 units have no connection (an all-zero network): 'x0', 'x1'." in report


def test_units_without_connections_are_named_up_to_five_then_counted():
    silent = ("x0", "x1", "x2", "x3", "y0", "y1")
    with pytest.warns(RuntimeWarning, match="6 units have no connection"):
        model = analysis.fit_ena(two_arms(silent=silent), "speaker", "talk", CODES, window=1)
    assert "6 units have no connection (an all-zero network): 'x0', 'x1', 'x2', 'x3', 'y0' and 1 more" \
        in model.notes


def sliced_table(seed=3):
    """Eight students in arms x and y over slices s1…s3; in s3 only one student of y speaks."""
    rng = np.random.default_rng(seed)
    rows = []
    for name in ("s1", "s2", "s3"):
        students = [f"x{k}" for k in range(4)] + ([f"y{k}" for k in range(4)] if name != "s3" else ["y0"])
        for k in range(60):
            who = students[k % len(students)]
            codes = (rng.random(4) < 0.5).astype(int)
            codes[:2] |= int(who[0] == "y" and rng.random() < 0.4)
            rows.append({"who": who, "arm": who[0], "conv": f"{name}{k % 2}", "when": name,
                         **dict(zip(CODES, codes))})
    return pd.DataFrame(rows)


@pytest.fixture(scope="module")
def sliced_model():
    return analysis.fit_ena(sliced_table(), "who", "conv", CODES, groups="arm", slices="when")


def test_a_sliced_model_is_compared_slice_by_slice_each_unit_once(sliced_model):
    model = sliced_model
    assert len(model.points) == 4 * 3 + 4 * 2 + 1  # 21 unit–slice points of 8 students
    frame = model.compare()
    dims = model.dimensions
    assert frame.index.names == ["slice", "dimension", "group_a", "group_b"]
    assert list(frame.index) == [(s, d, "x", "y") for s in ("s1", "s2", "s3") for d in dims]
    assert frame.loc[("s3", dims[0], "x", "y"), "n_b"] == 1
    when = model.points.index.get_level_values("when")
    arm = model.unit_values("arm").to_numpy()
    for (name, dim, _, _), row in frame.iterrows():
        a = model.points.loc[(when == name) & (arm == "x"), dim].to_numpy()
        b = model.points.loc[(when == name) & (arm == "y"), dim].to_numpy()
        assert (row["n_a"], row["n_b"]) == (4, 4 if name != "s3" else 1)
        if name == "s3":  # a one-unit group gets no tests
            assert np.isnan(row[["t", "p_t", "U", "p_U", "cohens_d", "effect_r"]].to_numpy(float)).all()
            continue
        welch = stats.ttest_ind(a, b, equal_var=False)
        np.testing.assert_allclose([row["t"], row["p_t"]], [welch.statistic, welch.pvalue], rtol=1e-9)
        np.testing.assert_allclose(row["p_U"], stats.mannwhitneyu(a, b, method="exact").pvalue, rtol=1e-9)
    assert frame.attrs["note"] == ("in slice s3: no tests: group b has 1 unit; a comparison needs at "
                                   "least two units in each group")
    omnibus = model.omnibus()
    assert list(omnibus["n"]) == [8, 8, 8, 8, 5, 5]
    assert omnibus.loc[("s3", dims[0]), "F"] != omnibus.loc[("s3", dims[0]), "F"]  # NaN
    assert f"in slice s3: no Welch ANOVA on {dims[0]}: group y has fewer than two units" \
        in omnibus.attrs["note"]


def test_the_sliced_stats_table_report_and_legends_count_distinct_units(sliced_model):
    model = sliced_model
    table = compare.comparison_table(model.compare(), model.omnibus())
    assert list(table.columns[:5]) == ["slice", "dimension", "comparison", "group_a", "group_b"]
    assert list(table["comparison"]) == ["pair"] * 6 + ["omnibus"] * 6
    # Counts stay whole numbers beside the cells a row has no value for.
    assert table["n_a"].tolist()[:6] == [4] * 6 and table["n_a"].isna().sum() == 6
    assert table["k"].tolist()[6:] == [2] * 6 and table["df_H"].tolist()[6:] == [1] * 6
    assert "4,4," in table.to_csv(index=False)
    report = build_report(model, model.compare(), omnibus=model.omnibus())
    assert "Units per slice: s1: 4 in a, 4 in b; s2: 4 in a, 4 in b; s3: 4 in a, 1 in b." in report
    assert "| units | 8 |" in report and "| unit–slice networks | 21 |" in report
    assert "| units with arm = y | 4 |" in report
    assert "In slice s3: no tests: group b has 1 unit" in report
    labels = [t.get_text() for t in model.plot_points().figure.legends[0].get_texts()]
    assert "x (n = 4 units, 12 unit–slice points)" in labels
    assert "y (n = 4 units, 9 unit–slice points)" in labels


def test_the_unsliced_table_keeps_its_shape():
    model = analysis.fit_ena(two_arms(seed=5), "speaker", "talk", CODES, groups="arm")
    frame = model.compare()
    assert frame.index.names == ["dimension", "group_a", "group_b"]
    assert list(frame.index) == [(dim, "x", "y") for dim in model.dimensions]
    table = compare.comparison_table(model.compare(), model.omnibus())
    assert list(table.columns[:2]) == ["dimension", "comparison"] and "slice" not in table.columns
    labels = [t.get_text() for t in model.plot_points().figure.legends[0].get_texts()]
    assert "x (n = 4)" in labels


# ------------------------------------------------------------------ counts too large to sum


@pytest.mark.parametrize("a_values, b_values", [
    ([1, 1e200, 1], [1, 1e200, 1]),  # one product overflows
    ([1, 1e308, 1e308], [1, 1, 1]),  # each product is finite, their sum is not
])
def test_counts_whose_products_or_sums_overflow_are_refused(a_values, b_values):
    table = pd.DataFrame({"u": ["p", "q", "q"], "c": [1, 2, 2], "A": a_values, "B": b_values, "C": [1, 1, 1]})
    with pytest.raises(InputError) as caught:
        analysis.accumulate_networks(table, "u", "c", ["A", "B", "C"], window=1, binary=False)
    assert caught.value.option == "codes"
    assert (f"unit 'q' gets a non-finite weight on 'A & B' (the largest count behind it is "
            f"{a_values[1]:g} in column 'A', data row 2)") in str(caught.value)
    # Binary networks count presence only: the same table is fine.
    assert np.isfinite(analysis.accumulate_networks(table, "u", "c", ["A", "B", "C"], window=1)
                       .connections.to_numpy()).all()


def test_the_command_line_refuses_overflowing_counts_in_one_line(tmp_path, capsys):
    path = tmp_path / "big.csv"
    pd.DataFrame({"u": ["p", "p", "q", "q"], "c": [1, 1, 2, 2], "A": [1, 2, 1e300, 3],
                  "B": [1, 1, 1e300, 1], "C": [0, 1, 1, 1]}).to_csv(path, index=False)
    code = cli.main(["fit", str(path), "--units", "u", "--conversation", "c", "--codes", "A,B,C",
                     "--counts", "--out", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert code == 1 and "--codes: the counts are too large to sum: unit 'q'" in err, err
    assert "Traceback" not in err and not (tmp_path / "out").exists()
