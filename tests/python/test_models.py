"""Models beyond two groups: whole-conversation windows, several groups, target rotations,
comparisons of all groups, Spearman fit, projection of new units and saved models."""

import json
import math
import pathlib
import re
import zipfile

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import pyliborvik
from pyliborvik import analysis
from pyliborvik.stats import compare, goodness
from pyliborvik.analysis import InputError
from pyliborvik.report import build_report

CODES = ["A", "B", "C", "D", "E"]
BASE_R_VALUES = pathlib.Path(__file__).resolve().parents[1] / "data" / "base_r_values.json"


def three_arm_table(seed=0, n_speakers=8, lines=12):
    """Speakers in arms p, q, r (in that order of first appearance), each arm with its own
    planted code pair, plus a unit-level score and a noise covariate."""
    rng = np.random.default_rng(seed)
    planted = {"r": ("A", "B"), "p": ("C", "D"), "q": ("B", "E")}
    rows = []
    for k in range(n_speakers * 3):
        arm = "rpq"[k % 3]
        speaker = f"{arm}{k}"
        score = rng.normal() + {"r": 1.0, "p": 0.0, "q": -1.0}[arm]
        for line in range(lines):
            codes = (rng.random(len(CODES)) < 0.3).astype(int)
            row = dict(zip(CODES, codes))
            if rng.random() < 0.5:
                for code in planted[arm]:
                    row[code] = 1
            rows.append({"speaker": speaker, "arm": arm, "talk": f"t{k // 3}", "score": score,
                         "noise": float(k % 5), **row})
    return pd.DataFrame(rows)


def fit(table, **options):
    return analysis.fit_ena(table, "speaker", "talk", CODES, **options)


# ------------------------------------------------------------------ whole-conversation window


@pytest.mark.parametrize("directed, binary", [(False, True), (True, False)])
def test_whole_conversation_window_equals_a_window_longer_than_any_conversation(directed, binary):
    table = three_arm_table(seed=1)
    longest = int(table.groupby("talk").size().max())
    whole = analysis.accumulate_networks(table, "speaker", "talk", CODES, window=None,
                                         directed=directed, binary=binary)
    for window in (longest, longest + 7):
        long = analysis.accumulate_networks(table, "speaker", "talk", CODES, window=window,
                                            directed=directed, binary=binary)
        np.testing.assert_allclose(whole.connections.to_numpy(), long.connections.to_numpy(),
                                   rtol=1e-13, atol=0)
    shorter = analysis.accumulate_networks(table, "speaker", "talk", CODES, window=2,
                                           directed=directed, binary=binary)
    assert not np.allclose(shorter.connections.to_numpy(), whole.connections.to_numpy())
    assert whole.window is None


def test_whole_conversation_window_by_hand():
    # One conversation x, y, x: with the whole conversation the third line also
    # connects with the first (binary counts: pairs xy, xz, yz).
    table = pd.DataFrame({"who": ["P", "Q", "P"], "conv": [1, 1, 1],
                          "x": [1, 0, 0], "y": [0, 1, 0], "z": [0, 0, 1]})
    nets = analysis.accumulate_networks(table, "who", "conv", ["x", "y", "z"], window=None)
    np.testing.assert_array_equal(nets.connections.loc["P"], [0, 1, 1])
    np.testing.assert_array_equal(nets.connections.loc["Q"], [1, 0, 0])


# ------------------------------------------------------------------ groups


def test_group_column_alone_takes_every_value_in_order_of_first_appearance():
    model = fit(three_arm_table(seed=2), groups="arm")
    assert model.groups == ("arm", "r", "p", "q")
    assert fit(three_arm_table(seed=2), groups=("arm", "q", "r", "p")).groups == ("arm", "q", "r", "p")


def between_group_axis(weights, labels, values):
    """Leading eigenvector of the between-group scatter of the centred networks (plain NumPy)."""
    centred = weights - weights.mean(axis=0)
    overall = centred.mean(axis=0)
    scatter = sum((labels == v).sum() * np.outer(centred[labels == v].mean(0) - overall,
                                                 centred[labels == v].mean(0) - overall) for v in values)
    return np.linalg.eigh(scatter)[1][:, -1]


def test_three_groups_first_axis_spreads_the_group_means_most():
    table = three_arm_table(seed=3)
    model = fit(table, groups="arm", dims=3)
    assert model.rotation_kind == "means" and model.dimensions == ["GMR1", "SVD2", "SVD3"]
    weights = model.line_weights.to_numpy()
    labels = model.unit_values("arm").to_numpy()
    expected = between_group_axis(weights, labels, ["r", "p", "q"])
    axis = model.rotation["GMR1"].to_numpy()
    np.testing.assert_allclose(abs(axis @ expected), 1.0, rtol=1e-10)
    rotation = model.rotation.to_numpy()
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(rotation.shape[1]), atol=1e-12)
    np.testing.assert_allclose(model.variance["share"].sum(), 1.0, rtol=1e-10)
    # Pointing from the first group towards the others, as MR1 points from a to b.
    first = model.points["GMR1"][labels == "r"].mean()
    assert first < 0 and first < model.points["GMR1"][labels != "r"].mean()

    # No other unit direction spreads the group means more (between-group sum of squares).
    def spread(direction):
        scores = (weights - weights.mean(0)) @ direction
        return sum((labels == v).sum() * scores[labels == v].mean() ** 2 for v in "rpq")
    rng = np.random.default_rng(0)
    for _ in range(20):
        other = rng.normal(size=len(axis))
        assert spread(other / np.linalg.norm(other)) <= spread(axis) + 1e-12


def test_two_groups_keep_the_means_rotation_and_a_subset_of_values_leaves_others_out():
    table = three_arm_table(seed=4)
    model = fit(table, groups=("arm", "p", "q"))
    assert model.dimensions[0] == "MR1"
    frame = model.compare()
    assert list(frame.index.unique("group_a")) == ["p"] and (frame["n_a"] + frame["n_b"] == 16).all()


def test_target_rotation_points_towards_larger_target_values():
    table = three_arm_table(seed=5)
    model = fit(table, target="score", groups="arm")
    assert model.rotation_kind == "target" and model.dimensions == ["GMR1", "SVD2"]
    weights = model.line_weights.to_numpy()
    score = model.unit_values("score").to_numpy(dtype=float)
    # Without covariates the axis is the centred networks' covariance with the target.
    expected = (weights - weights.mean(0)).T @ (score - score.mean())
    np.testing.assert_allclose(model.rotation["GMR1"].to_numpy(), expected / np.linalg.norm(expected),
                               rtol=1e-9, atol=1e-12)
    assert np.corrcoef(model.points["GMR1"], score)[0, 1] > 0


def test_covariates_adjust_the_rotation():
    table = three_arm_table(seed=6)
    # The arm drives both the networks and the score: adjusting for it moves the axis.
    table["level"] = table["arm"].map({"r": 1.0, "p": 0.0, "q": -1.0})
    plain = fit(table, target="score")
    adjusted = fit(table, target="score", covariates=["level"])
    assert adjusted.covariates == ("level",)
    np.testing.assert_allclose(np.linalg.norm(adjusted.rotation["GMR1"]), 1.0, rtol=1e-12)
    assert abs(plain.rotation["GMR1"] @ adjusted.rotation["GMR1"]) < 0.999
    grouped = fit(table, groups="arm", covariates=["noise"])
    assert grouped.dimensions[0] == "GMR1"
    rotation = grouped.rotation.to_numpy()
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(rotation.shape[1]), atol=1e-10)
    assert abs(plain.rotation["GMR1"] @ adjusted.rotation["GMR1"]) > 0.5


GROUP_REFUSALS = [
    ("one value", dict(groups=("arm", "p")), "groups", "at least two values"),
    ("value twice", dict(groups=("arm", "p", "q", "p")), "groups", "'p' is given twice"),
    ("single-valued column", dict(groups="one"), "groups", "takes one value ('x')"),
    ("target varies within unit", dict(target="line"), "target", "takes more than one value within unit"),
    ("target not numeric", dict(target="arm"), "target", "not numeric"),
    ("constant target", dict(target="level"), "target", "same value (3) for every unit"),
    ("target missing", dict(target="nope"), "target", "'nope' is not in the table"),
    ("target with svd", dict(target="score", rotation="svd"), "rotation", "takes no target"),
    ("target rotation without target", dict(rotation="target"), "target", "needs a target"),
    ("covariate varies within unit", dict(target="score", covariates=["line"]), "covariates",
     "takes more than one value within unit"),
    ("covariates with svd", dict(covariates=["noise"]), "covariates", "SVD rotation takes none"),
    ("covariate is the target", dict(target="score", covariates=["score"]), "covariates", "also the target"),
    ("constant covariate", dict(groups="arm", covariates=["level"]), "covariates",
     "same value (3) for every unit"),
]


@pytest.mark.parametrize("name, options, option, fragment", GROUP_REFUSALS, ids=[r[0] for r in GROUP_REFUSALS])
def test_group_and_target_refusals_name_the_option(name, options, option, fragment):
    table = three_arm_table(seed=7).assign(one="x", level=3)
    table["line"] = np.arange(len(table))
    with pytest.raises(InputError) as caught:
        fit(table, **options)
    assert caught.value.option == option and fragment in str(caught.value), str(caught.value)


# ------------------------------------------------------------------ comparison


def test_holm_by_hand():
    # Sorted 0.01, 0.03, 0.04 times 3, 2, 1 = 0.03, 0.06, 0.04; running maximum 0.03, 0.06, 0.06.
    np.testing.assert_allclose(compare.holm([0.01, 0.04, 0.03]), [0.03, 0.06, 0.06], rtol=1e-15)
    np.testing.assert_allclose(compare.holm([0.5, np.nan, 0.7]), [1.0, np.nan, 1.0])


def test_welch_anova_against_scipy_and_welch_t():
    rng = np.random.default_rng(8)
    samples = [rng.normal(m, s, n) for m, s, n in ((0, 1, 7), (0.8, 2, 11), (0.1, 0.5, 5), (1, 1, 9))]
    f, df1, df2, p = compare.welch_anova(samples)
    expected = stats.f_oneway(*samples, equal_var=False)
    np.testing.assert_allclose([f, p], [expected.statistic, expected.pvalue], rtol=1e-10)
    assert df1 == 3
    # Two samples: F is Welch's t squared on Welch's degrees of freedom (R's t.test values).
    case = json.loads(BASE_R_VALUES.read_text())["welch_and_rank_sum"]["cases"][0]
    a, b = np.array(case["g1"]), np.array(case["g2"])
    f, df1, df2, p = compare.welch_anova([a, b])
    t = stats.ttest_ind(a, b, equal_var=False)
    np.testing.assert_allclose([f, p], [t.statistic ** 2, t.pvalue], rtol=1e-10)
    np.testing.assert_allclose([f, df2], [case["t"] ** 2, case["df"]], rtol=1e-9)
    assert all(math.isnan(v) for v in compare.welch_anova([a, np.array([1.0])]))


def kruskal_by_hand(samples):
    pooled = np.concatenate(samples)
    n = len(pooled)
    ranks = np.array([np.sum(pooled < v) + (np.sum(pooled == v) + 1) / 2 for v in pooled])
    h, start = 0.0, 0
    for x in samples:
        h += ranks[start:start + len(x)].sum() ** 2 / len(x)
        start += len(x)
    h = 12 / (n * (n + 1)) * h - 3 * (n + 1)
    ties = sum(c ** 3 - c for c in np.unique(pooled, return_counts=True)[1])
    return h / (1 - ties / (n ** 3 - n))


def test_compare_and_omnibus_for_three_groups():
    table = three_arm_table(seed=9)
    model = fit(table, groups="arm", conf_level=0.9)
    pairs = model.compare()
    dims = model.dimensions
    order = [("r", "p"), ("r", "q"), ("p", "q")]
    assert pairs.index.names == ["dimension", "group_a", "group_b"]
    assert list(pairs.index) == [(dim, *pair) for dim in dims for pair in order]
    labels = model.unit_values("arm").to_numpy()
    points = model.points.to_numpy()
    for row in pairs.itertuples():
        dim, group_a, group_b = row.Index
        k = dims.index(dim)
        a, b = points[labels == group_a, k], points[labels == group_b, k]
        welch = stats.ttest_ind(a, b, equal_var=False)
        np.testing.assert_allclose([row.t, row.p_t], [welch.statistic, welch.pvalue], rtol=1e-9)
        pooled_sd = math.sqrt(((len(a) - 1) * a.var(ddof=1) + (len(b) - 1) * b.var(ddof=1)) / (len(a) + len(b) - 2))
        np.testing.assert_allclose(row.cohens_d, (a.mean() - b.mean()) / pooled_sd, rtol=1e-10)
        # Eight units a group, no ties: base R's exact rank-sum p.
        rank_sum = stats.mannwhitneyu(a, b, method="exact")
        assert row.U_method == "exact"
        np.testing.assert_allclose([row.U, row.p_U], [rank_sum.statistic, rank_sum.pvalue], rtol=1e-9)
        # Every pair reads a minus b, as with two groups.
        np.testing.assert_allclose(row.mean_a_minus_b, a.mean() - b.mean(), rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(row.effect_r, 2 * rank_sum.statistic / (len(a) * len(b)) - 1,
                                   rtol=1e-12, atol=1e-15)
        interval = stats.t.interval(0.9, len(a) - 1, loc=a.mean(), scale=stats.sem(a))
        np.testing.assert_allclose([row.ci_lower_a, row.ci_upper_a], interval, rtol=1e-9)
    for dim in dims:
        rows = pairs.loc[dim]
        np.testing.assert_allclose(rows["p_t_holm"], compare.holm(rows["p_t"]), rtol=0)
        np.testing.assert_allclose(rows["p_U_holm"], compare.holm(rows["p_U"]), rtol=0)
    omnibus = model.omnibus()
    for k, dim in enumerate(dims):
        samples = [points[labels == v, k] for v in "rpq"]
        np.testing.assert_allclose(omnibus.loc[dim, "H"], kruskal_by_hand(samples), rtol=1e-10)
        np.testing.assert_allclose(omnibus.loc[dim, "p_H"], stats.chi2.sf(kruskal_by_hand(samples), 2), rtol=1e-9)
        welch = stats.f_oneway(*samples, equal_var=False)
        np.testing.assert_allclose(omnibus.loc[dim, ["F", "p_F"]], [welch.statistic, welch.pvalue], rtol=1e-9)
    assert omnibus.loc[dims[0], "p_H"] < 1e-3  # the arms are planted apart on GMR1
    table = compare.comparison_table(pairs, omnibus)
    assert list(table["comparison"]) == ["pair"] * 6 + ["omnibus"] * 2


def test_a_group_of_one_unit_among_three_leaves_its_pairs_untested():
    table = three_arm_table(seed=9)
    table.loc[table["speaker"].isin(["q2", "q5", "q8", "q11", "q14", "q17", "q20"]), "arm"] = "p"
    model = fit(table, groups="arm")
    pairs = model.compare()
    dims = model.dimensions
    with_q = (pairs.index.get_level_values("group_a") == "q") | (pairs.index.get_level_values("group_b") == "q")
    tests = ["t", "df", "p_t", "p_t_holm", "cohens_d", "U", "p_U", "p_U_holm", "effect_r"]
    assert pairs.loc[with_q, tests].isna().all().all()
    assert pairs.loc[~with_q, tests].notna().all().all()
    assert pairs["mean_a_minus_b"].notna().all()
    # Holm counts only the pairs tested: the one pair left keeps its own p-value.
    rest = pairs[~with_q]
    np.testing.assert_array_equal(rest["p_t_holm"], rest["p_t"])
    assert pairs.attrs["note"] == ("no tests for the pairs with q: group q has 1 unit; a comparison needs "
                                   "at least two units in each group")
    # The omnibus F is NaN too, and the table's notes say why.
    omnibus = model.omnibus()
    assert np.isnan(omnibus.loc[dims, "F"]).all()  # Welch's ANOVA needs two units per group
    assert omnibus.attrs["note"] == "; ".join(f"no Welch ANOVA on {dim}: group q has fewer than two units"
                                              for dim in dims)
    table = compare.comparison_table(pairs, omnibus)
    assert table.attrs["note"] == pairs.attrs["note"] + "; " + omnibus.attrs["note"]
    report = build_report(model, pairs, omnibus=omnibus)
    assert "\nNo tests for the pairs with q: group q has 1 unit;" in report
    assert f"no Welch ANOVA on {dims[0]}: group q has fewer than two units" in report
    # Holm's wording counts the one pair tested, not the three.
    assert "Holm's method adjusts the p-values over the 1 pair tested (of 3) in each dimension" in report


@pytest.mark.parametrize("groups, order", [("arm", ["r", "p", "q"]), (("arm", "q", "p"), ["q", "p"])])
def test_group_points_are_one_table_led_by_the_group_in_the_groups_order(groups, order):
    model = fit(three_arm_table(seed=3), groups="arm")
    points = model.group_points(groups)
    assert points.index.names == ["group", "speaker"]
    assert list(points.index.unique("group")) == order
    arm = model.unit_values("arm")
    for value in order:
        expected = model.points[(arm == value).to_numpy()]
        pd.testing.assert_frame_equal(points.loc[value], expected)


def test_a_unit_column_named_group_leaves_the_group_level_its_own_name():
    table = three_arm_table(seed=3).rename(columns={"speaker": "group"})
    model = analysis.fit_ena(table, "group", "talk", CODES, groups="arm")
    points = model.group_points()
    assert points.index.names == ["group_", "group"]
    assert len(points) == len(model.points) and set(points.index.get_level_values("group")) == set(model.points.index)


@pytest.mark.parametrize("slices", [None, "half"])
def test_the_long_table_pivots_back_to_points_nodes_and_weights(slices):
    table = three_arm_table(seed=6)
    table["half"] = np.where(table.groupby("speaker").cumcount() < 6, "first", "second")
    model = fit(table, groups="arm", slices=slices)
    long = model.to_long()
    units = ["speaker"] + ([slices] if slices else [])
    assert list(long.columns) == ["kind", *units, "code", "variable", "value"]
    assert long["kind"].value_counts().to_dict() == {"point": model.points.size, "node": model.nodes.size,
                                                     "weight": model.line_weights.size}
    for kind, labels, expected in (("point", units, model.points), ("node", ["code"], model.nodes),
                                   ("weight", units, model.line_weights)):
        rows = long[long["kind"] == kind]
        assert rows[[c for c in ["code", *units] if c not in labels]].isna().all().all()
        wide = rows.pivot(index=labels, columns="variable", values="value")
        back = wide.loc[expected.index, list(expected.columns)]
        np.testing.assert_array_equal(back.to_numpy(), expected.to_numpy())
        assert list(back.index) == list(expected.index)


@pytest.mark.parametrize("groups", [("arm", "p", "q", "r"), ("arm", "q", "r", "p")])
def test_the_first_group_is_on_the_negative_side_of_gmr1(groups):
    table = three_arm_table(seed=4)
    model = fit(table, groups=groups)
    labels = model.unit_values("arm").to_numpy()
    first = model.points["GMR1"].to_numpy()[labels == groups[1]]
    others = model.points["GMR1"].to_numpy()[labels != groups[1]]
    assert first.mean() < 0 < others.mean()
    assert f"pointing from {groups[1]} (negative side) towards the other groups" in build_report(model)


# ------------------------------------------------------------------ Spearman fit


def full_pair_differences(values):
    n = len(values)
    return np.array([values[i] - values[j] for i in range(n) for j in range(i + 1, n)])


@pytest.mark.parametrize("n_units", [5, 9, 31])
def test_spearman_fit_against_scipy_on_the_pair_differences(n_units):
    rng = np.random.default_rng(10 + n_units)
    points = rng.normal(size=(n_units, 2))
    centroids = points + rng.normal(scale=0.4, size=(n_units, 2))
    centroids[:3, 1] = centroids[3, 1]  # ties among the centroid differences
    points[1, 0] = points[0, 0]  # and among the point differences
    result = goodness.spearman_fit(points, centroids, 0.9)
    m = n_units * (n_units - 1) // 2
    assert (result.unit_pairs, result.ranked_pairs, result.seed, result.note) == (m, m, None, None)
    np.testing.assert_array_equal(result.standard_error, [0.0, 0.0])
    z = stats.norm.ppf(0.95)
    for k in range(2):
        rho = stats.spearmanr(full_pair_differences(points[:, k]), full_pair_differences(centroids[:, k])).statistic
        half = z * math.sqrt(1.06 / (m - 3))
        np.testing.assert_allclose(result.values[k], [rho, math.tanh(math.atanh(rho) - half),
                                                      math.tanh(math.atanh(rho) + half)], rtol=1e-12)


def sampled_fit(seed, **options):
    rng = np.random.default_rng(12)
    points = rng.normal(size=(300, 2))
    centroids = points + rng.normal(scale=[0.5, 1.5], size=(300, 2))
    # 44,850 unit pairs; a budget of 1,000 pairs makes the fit sample 20,000.
    fit = goodness.spearman_fit(points, centroids, 0.95, names=["SVD1", "SVD2"], exact_bytes=16 * 1000,
                                sample_pairs=20_000, seed=seed, **options)
    return points, centroids, fit


def test_above_the_exact_budget_rho_comes_from_a_sample_within_its_error():
    points, centroids, fit = sampled_fit(3)
    assert (fit.unit_pairs, fit.ranked_pairs, fit.seed) == (44_850, 20_000, 3)
    for k in range(2):
        exact = stats.spearmanr(full_pair_differences(points[:, k]), full_pair_differences(centroids[:, k])).statistic
        error = (1 - exact**2) * math.sqrt(1.06 / (20_000 - 3))
        assert fit.standard_error[k] == pytest.approx(error, rel=0.05)
        assert abs(fit.values[k, 0] - exact) < 4 * error
        assert fit.values[k, 1] < fit.values[k, 0] < fit.values[k, 2]


def test_the_sample_is_reproducible_from_its_seed():
    first, again, other = sampled_fit(3)[2], sampled_fit(3)[2], sampled_fit(4)[2]
    np.testing.assert_array_equal(again.values, first.values)
    assert (other.values[:, 0] != first.values[:, 0]).all()


def test_the_note_states_the_sample_and_its_largest_error():
    fit = sampled_fit(3)[2]
    match = re.fullmatch(r"Spearman's rho on SVD1 and SVD2 from a uniform random sample of 20,000 of the "
                         r"44,850 unit pairs \(seed 3; sampling standard error ≤ (0\.\d+)\)", fit.note)
    assert match, fit.note
    # The bound is the largest error rounded up to one significant digit.
    bound, largest = float(match.group(1)), fit.standard_error.max()
    digit = 10.0 ** math.floor(math.log10(largest))
    assert largest <= bound < largest + digit
    assert re.fullmatch(r"0\.0*[1-9]", match.group(1))


def test_a_model_above_the_exact_budget_has_a_sampled_rho_and_its_note(monkeypatch):
    table = three_arm_table(seed=11)
    exact = fit(table)
    n_units = table["speaker"].nunique()
    monkeypatch.setattr(goodness, "SPEARMAN_EXACT_BYTES", 16 * 10)
    monkeypatch.setattr(goodness, "SPEARMAN_SAMPLE_PAIRS", 5_000)
    model = fit(table)
    assert model.goodness_of_fit[["rho", "rho_ci_lower", "rho_ci_upper"]].notna().all().all()
    pd.testing.assert_frame_equal(model.goodness_of_fit[["r", "ci_lower", "ci_upper"]],
                                  exact.goodness_of_fit[["r", "ci_lower", "ci_upper"]])
    (note,) = model.notes
    assert note.startswith(f"Spearman's rho on SVD1 and SVD2 from a uniform random sample of 5,000 of the "
                           f"{n_units * (n_units - 1) // 2:,} unit pairs (seed 0; sampling standard error ≤ ")
    assert "\n" + note in build_report(model)


def test_model_reports_spearman_per_kept_dimension():
    model = fit(three_arm_table(seed=11), dims=3)
    expected = goodness.spearman_fit(model.points.to_numpy(), model.centroids.to_numpy(), 0.95).values
    np.testing.assert_allclose(model.goodness_of_fit[["rho", "rho_ci_lower", "rho_ci_upper"]], expected,
                               rtol=1e-14)
    assert (model.goodness_of_fit["rho_ci_lower"] < model.goodness_of_fit["rho"]).all()


# ------------------------------------------------------------------ projection


# Both orders of two groups: one of them turns the rotation's first axis around.
@pytest.mark.parametrize("groups", ["arm", ("arm", "p", "q"), ("arm", "q", "p")])
def test_projecting_the_training_data_reproduces_the_points(groups):
    table = three_arm_table(seed=12)
    model = fit(table, groups=groups, window=3)
    np.testing.assert_allclose(model.project(table).to_numpy(), model.points.to_numpy(), rtol=0, atol=1e-13)
    np.testing.assert_allclose(model.project(model.networks).to_numpy(), model.points.to_numpy(),
                               rtol=0, atol=1e-13)


def test_new_units_are_centred_by_the_training_mean():
    table = three_arm_table(seed=13)
    talks = sorted(table["talk"].unique())
    model = fit(table[table["talk"].isin(talks[:5])], groups="arm")
    new = table[table["talk"].isin(talks[5:])]
    projected = model.project(new)
    counts = analysis.accumulate_networks(new, "speaker", "talk", CODES).connections.to_numpy()
    weights = counts / np.linalg.norm(counts, axis=1, keepdims=True)
    expected = (weights - model.line_weights.to_numpy().mean(axis=0)) @ model.rotation.to_numpy()[:, :2]
    np.testing.assert_allclose(projected.to_numpy(), expected, rtol=1e-12, atol=1e-14)
    assert list(projected.columns) == model.dimensions
    assert abs(projected.to_numpy().mean(axis=0)).max() > 1e-3  # not centred on its own mean


@pytest.mark.parametrize("change, fragment", [
    (dict(codes=CODES[:4]), "the codes differ"),
    (dict(window=2), "the window setting differs from the model's: the model has 4, the data have 2"),
    (dict(window=None), "the model has 4, the data have the whole conversation"),
    (dict(directed=True), "the directed setting differs"),
    (dict(binary=False), "the binary setting differs"),
])
def test_projection_refuses_other_codes_or_settings(change, fragment):
    table = three_arm_table(seed=14)
    model = fit(table)
    options = dict(codes=CODES, window=4, directed=False, binary=True)
    options.update(change)
    networks = analysis.accumulate_networks(table, "speaker", "talk", **options)
    with pytest.raises(InputError, match="^data: ") as caught:
        model.project(networks)
    assert fragment in str(caught.value)


# ------------------------------------------------------------------ saved models


@pytest.mark.parametrize("options", [dict(groups="arm", window=None, directed=True),
                                     dict(target="score", covariates=["noise"], dims=3),
                                     dict(units=["arm", "speaker"], groups=("arm", "q", "p"),
                                          missing_codes="zero", blank=True)])
def test_saved_model_loads_equal(tmp_path, options):
    table = three_arm_table(seed=15)
    if options.pop("blank", False):
        table[CODES[0]] = table[CODES[0]].astype(float)
        table.loc[[3, 40], CODES[0]] = np.nan
    units = options.pop("units", "speaker")
    model = analysis.fit_ena(table, units, "talk", CODES, **options)
    path = tmp_path / "model.orvik"
    model.save(path)
    loaded = pyliborvik.load_model(path)
    for name in ("points", "nodes", "line_weights", "centroids", "rotation", "variance", "goodness_of_fit"):
        pd.testing.assert_frame_equal(getattr(loaded, name), getattr(model, name), check_exact=True)
    pd.testing.assert_frame_equal(loaded.networks.connections, model.networks.connections, check_exact=True)
    pd.testing.assert_series_equal(loaded.networks.lines_per_unit, model.networks.lines_per_unit)
    pd.testing.assert_series_equal(loaded.centre, model.centre, check_exact=True)
    for name in ("rotation_kind", "groups", "conf_level", "target", "covariates", "notes"):
        assert getattr(loaded, name) == getattr(model, name)
    for name in ("codes", "units", "conversation", "window", "directed", "binary", "n_lines", "time",
                 "filled_codes", "time_ties", "sep", "missing_codes", "slices", "slice_order", "cumulative"):
        assert getattr(loaded.networks, name) == getattr(model.networks, name)
    pd.testing.assert_frame_equal(loaded.project(table), model.project(table), check_exact=True)
    if model.groups is not None:
        pd.testing.assert_frame_equal(loaded.compare(), model.compare())
    with zipfile.ZipFile(path) as archive:
        assert sorted(archive.namelist()) == sorted(
            ["metadata.json", "units.json"] + [f"{n}.npy" for n in (
                "connections", "lines_per_unit", "line_weights", "centre", "rotation", "variance", "points",
                "centroids", "nodes", "goodness_of_fit")])
        metadata = json.loads(archive.read("metadata.json"))
    assert metadata["format"] == "pyliborvik-ena-model" and metadata["format_version"] == 2
    assert metadata["package_version"] == pyliborvik.__version__


# Damaged and crafted model files: test_model_files.py.


def test_loading_reads_only_the_known_members(tmp_path):
    good = tmp_path / "good.orvik"
    fit(three_arm_table(seed=17)).save(good)
    with zipfile.ZipFile(good, "a") as archive:
        archive.writestr("../../escape.txt", "never extracted")
        archive.writestr("__init__.py", "raise SystemExit('ran code from the file')")
    model = pyliborvik.load_model(good)
    assert model.points.shape[1] == 2
    assert not (tmp_path.parent / "escape.txt").exists()


# ------------------------------------------------------------------ plots


def test_plots_show_every_group_and_any_difference():
    from pyliborvik.viz import static as plots

    model = fit(three_arm_table(seed=18), groups="arm")
    figure = model.plot_points().figure
    labels = [t.get_text() for t in figure.legends[0].get_texts()]
    assert [label.split(" (")[0] for label in labels[:3]] == ["r", "p", "q"]
    assert sum("mean" in label for label in labels) == 3
    ax = model.plot_network(difference=("q", "p"))
    assert ax.get_title().startswith("q − p: difference of mean networks (arm)")
    ax = model.plot_network(group="p")
    assert ax.get_title() == "Mean network of arm = p (8 units)"
    default = model.plot_network().figure  # three groups: the mean network with each group's mean
    assert sum("mean, 95% CI" in t.get_text() for t in default.legends[0].get_texts()) == 3
    with pytest.raises(ValueError, match="^difference: True needs a model fitted with two groups"):
        model.plot_network(difference=True)
    projected = plots.plot_projection(model, model.project(model.networks))
    assert projected.get_title() == "Projected units in the model's space"


# ------------------------------------------------------------------ command line


def _example_with_score(tmp_path):
    from pyliborvik.datasets import example_path

    table = pd.read_csv(example_path())
    teams = sorted(table["Team"].unique())
    table["Score"] = table["Team"].map({team: float(k % 7) for k, team in enumerate(teams)})
    path = tmp_path / "data.csv"
    table.to_csv(path, index=False)
    return path, table


def _fit_argv(path, out, *extra):
    from pyliborvik.datasets import EXAMPLE_CODES

    return ["fit", str(path), "--units", "Team,Activity", "--conversation", "Team,Activity",
            "--codes", ",".join(EXAMPLE_CODES), *extra, "--out", str(out), "--quiet"]


def test_command_line_three_groups_whole_window_model_and_projection(tmp_path):
    from pyliborvik import cli

    path, table = _example_with_score(tmp_path)
    out = tmp_path / "fit"
    assert cli.main(_fit_argv(path, out, "--groups", "Activity:Review:Brainstorm:Prototype",
                              "--window", "all")) == 0
    assert sorted(p.name for p in out.iterdir()) == sorted(set(cli.OUTPUT_FILES) - {"trajectories.csv",
                                                                                     "trajectories.png"})
    model = pyliborvik.load_model(out / "model.orvik")
    assert model.groups == ("Activity", "Review", "Brainstorm", "Prototype")
    assert model.networks.window is None and model.dimensions == ["GMR1", "SVD2"]
    stats_table = pd.read_csv(out / "stats.csv")
    assert list(stats_table["comparison"]) == ["pair"] * 6 + ["omnibus"] * 2
    np.testing.assert_allclose(stats_table["p_t"][:6], model.compare()["p_t"], rtol=1e-12)
    report = (out / "report.md").read_text()
    for text in ("## Comparison of the groups of Activity", "### All groups at once", "Spearman ρ",
                 "the whole conversation", "generalized means rotation"):
        assert text in report
    points = pd.read_csv(out / "points.csv")
    assert list(points.columns) == ["Team", "Activity", "GMR1", "SVD2"]

    # The model places the lines of a few teams where the fit put them.
    new = table[table["Team"].isin(["C01", "M03"])]
    new_path = tmp_path / "new.csv"
    new.to_csv(new_path, index=False)
    placed = tmp_path / "placed"
    assert cli.main(["project", str(out / "model.orvik"), str(new_path), "--out", str(placed), "--quiet"]) == 0
    assert sorted(p.name for p in placed.iterdir()) == sorted(cli.PROJECT_OUTPUT_FILES)
    projected = pd.read_csv(placed / "points.csv").set_index(["Team", "Activity"])
    expected = model.project(new)
    np.testing.assert_allclose(projected.to_numpy(), expected.to_numpy(), rtol=1e-12, atol=1e-15)
    assert (placed / "projection.png").read_bytes()[:4] == b"\x89PNG"


def test_command_line_target_and_covariates(tmp_path):
    from pyliborvik import cli

    path, _ = _example_with_score(tmp_path)
    out = tmp_path / "fit"
    assert cli.main(_fit_argv(path, out, "--target", "Score", "--groups", "Activity")) == 0
    model = pyliborvik.load_model(out / "model.orvik")
    assert model.rotation_kind == "target" and model.target == "Score"
    assert "towards larger Score" in (out / "report.md").read_text()


@pytest.mark.parametrize("extra, message", [
    (["--target", "Line"], "--target: column 'Line' takes more than one value within unit"),
    (["--target", "Score", "--covariates", "Line"], "--covariates: column 'Line' takes more than one value"),
    (["--groups", "Condition", "--rotation", "svd", "--covariates", "Score"],
     "--covariates: covariates adjust the means or target rotation"),
    (["--window", "all", "--target", "Nope"], "--target: column 'Nope' is not in the table"),
])
def test_command_line_refusals(tmp_path, capsys, extra, message):
    from pyliborvik import cli

    path, _ = _example_with_score(tmp_path)
    assert cli.main(_fit_argv(path, tmp_path / "out", *extra)) == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("argv, message", [
    (["--groups", "Activity:Review"], "COLUMN or COLUMN:VALUE_A:VALUE_B"),
    (["--window", "most"], "argument --window: must be an integer (lines, at least 1) or 'all', got 'most'"),
])
def test_command_line_syntax_refusals(tmp_path, capsys, argv, message):
    from pyliborvik import cli

    with pytest.raises(SystemExit):
        cli.main(_fit_argv(tmp_path / "x.csv", tmp_path / "out", *argv))
    assert message in capsys.readouterr().err


def test_project_command_refuses_what_is_no_model(tmp_path, capsys):
    from pyliborvik import cli

    path, _ = _example_with_score(tmp_path)
    assert cli.main(["project", str(path), str(path), "--out", str(tmp_path / "o"), "--quiet"]) == 1
    assert "MODEL: '" in capsys.readouterr().err
    assert not (tmp_path / "o").exists()


def test_project_command_reads_with_sep_and_force_replaces_its_own_files(tmp_path, monkeypatch):
    from pyliborvik import cli

    path, table = _example_with_score(tmp_path)
    out = tmp_path / "fit"
    assert cli.main(_fit_argv(path, out, "--groups", "Condition:Mentored:Control")) == 0
    model = pyliborvik.load_model(out / "model.orvik")
    new = table[table["Team"].isin(["C01", "M03"])]
    new_path = tmp_path / "new.csv"
    new.to_csv(new_path, index=False, sep=";")
    placed = tmp_path / "placed"
    assert cli.main(["project", str(out / "model.orvik"), str(new_path), "--sep", ";", "--out",
                     str(placed), "--quiet"]) == 0
    monkeypatch.setitem(cli.PROJECT_OUTPUT_FILES, "old.csv", "a file of an earlier version")
    (placed / "old.csv").write_text("from an earlier run")
    (placed / "mine.txt").write_text("mine")
    assert cli.main(["project", str(out / "model.orvik"), str(new_path), "--sep", ";", "--out",
                     str(placed), "--force", "--quiet"]) == 0
    assert sorted(p.name for p in placed.iterdir()) == ["mine.txt", "points.csv", "projection.png"]
    projected = pd.read_csv(placed / "points.csv").set_index(["Team", "Activity"])
    np.testing.assert_allclose(projected.to_numpy(), model.project(new).to_numpy(), rtol=1e-12, atol=1e-15)
    # The saved rotation is the one turned to point from Mentored (a) towards Control (b).
    first_axis = model.points["MR1"].to_numpy()
    condition = model.unit_values("Condition").to_numpy()
    assert first_axis[condition == "Mentored"].mean() < 0 < first_axis[condition == "Control"].mean()
