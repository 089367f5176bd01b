"""Networks per slice, their trajectories in one space, curves, distances and paired tests."""

import itertools
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from pyliborvik import analysis
from pyliborvik.errors import InputError
from pyliborvik.ena.slices import slice_order, slice_positions
from pyliborvik.stats.trajectories import MIN_CURVE_SLICES, _signed_rank, fitted_curves

CODES = ["A", "B", "C", "D"]


def make_table(slices=("s1", "s2", "s3"), n_speakers=8, seed=0):
    """Speakers in two arms; each conversation runs across every slice, so a window could cross them."""
    rng = np.random.default_rng(seed)
    rows = []
    for conv in range(4):
        speakers = [f"p{conv % 2}{k}" for k in range(n_speakers // 2)]
        for name in slices:
            for _ in range(int(rng.integers(8, 13))):
                who = speakers[int(rng.integers(len(speakers)))]
                arm = "x" if who.startswith("p0") else "y"
                codes = (rng.random(len(CODES)) < 0.35).astype(int)
                rows.append({"who": who, "arm": arm, "conv": f"c{conv}", "when": name, **dict(zip(CODES, codes))})
    return pd.DataFrame(rows)


def test_slice_networks_are_those_of_each_slice_s_lines_alone():
    table = make_table()
    networks = analysis.accumulate_networks(table, "who", "conv", CODES, window=3, slices="when")
    assert networks.connections.index.names == ["who", "when"]
    for name in ("s1", "s2", "s3"):
        alone = analysis.accumulate_networks(table[table["when"] == name], "who", "conv", CODES, window=3)
        for unit in alone.connections.index:
            np.testing.assert_array_equal(networks.connections.loc[(unit, name)], alone.connections.loc[unit])
    assert len(networks.connections) == table.groupby(["who", "when"]).ngroups
    # Units come in order, slices in order within each.
    assert list(networks.connections.index) == sorted(networks.connections.index)


def test_cumulative_networks_are_running_sums_carried_into_every_later_slice():
    table = make_table(seed=1)
    table = table[~((table["who"] == "p00") & (table["when"] == "s2"))]  # a unit silent in a slice
    table = table[~((table["who"] == "p01") & (table["when"] == "s1"))]  # a unit that starts late
    plain = analysis.accumulate_networks(table, "who", "conv", CODES, slices="when")
    running = analysis.accumulate_networks(table, "who", "conv", CODES, slices="when", cumulative=True)
    expected_rows = []
    for who in plain.connections.index.get_level_values("who").unique():
        total = np.zeros(plain.connections.shape[1])
        lines = 0
        started = False
        for name in ("s1", "s2", "s3"):
            if (who, name) in plain.connections.index:
                started = True
                total = total + plain.connections.loc[(who, name)].to_numpy()
                lines += plain.lines_per_unit.loc[(who, name)]
            if not started:
                continue
            expected_rows.append((who, name))
            np.testing.assert_allclose(running.connections.loc[(who, name)], total, rtol=0, atol=0)
            assert running.lines_per_unit.loc[(who, name)] == lines
    # A unit's cumulative network exists from its first slice on, said something there or not.
    assert list(running.connections.index) == expected_rows
    assert ("p00", "s2") in running.connections.index and ("p01", "s1") not in running.connections.index
    assert running.cumulative and not plain.cumulative


@pytest.mark.parametrize("values, expected, positions", [
    (["10", "9", "2", "9"], ["2", "9", "10"], [0, 7 / 8, 1]),
    ([3.5, 1.0, 2.0], [1.0, 2.0, 3.5], [0, 0.4, 1]),
    (["2024-03-05", "2024-03-01", "2024-03-02T12:00"], ["2024-03-01", "2024-03-02T12:00", "2024-03-05"],
     [0, 0.375, 1]),
    (["Review", "Brainstorm", "Prototype", "Review"], ["Review", "Brainstorm", "Prototype"], [0, 0.5, 1]),
    (["b", "a"], ["b", "a"], [0, 1]),
])
def test_slice_order_numbers_then_dates_then_first_appearance(values, expected, positions):
    assert slice_order(values, range(len(values))) == expected
    np.testing.assert_allclose(slice_positions(expected), positions, rtol=1e-12)


def test_slices_read_from_a_file_keep_numeric_order(tmp_path):
    table = make_table(slices=("2", "10", "9"))
    path = tmp_path / "t.csv"
    table.to_csv(path, index=False)
    networks = analysis.accumulate_networks(path, "who", "conv", CODES, slices="when")
    assert networks.slice_order == ("2", "9", "10")
    assert list(networks.connections.loc["p00"].index) == ["2", "9", "10"]


@pytest.fixture(scope="module")
def sliced_model():
    table = make_table(slices=("s1", "s2", "s3", "s4", "s5"), n_speakers=12, seed=3)
    return analysis.fit_ena(table, "who", "conv", CODES, groups=("arm", "x", "y"), slices="when")


def test_every_unit_slice_is_in_one_space(ext, sliced_model):
    connections = sliced_model.networks.connections.to_numpy()
    weights = ext.normalization.normalize_networks(np.array(connections, dtype=float))
    centred = ext.modeling.center_points(weights)
    np.testing.assert_allclose(sliced_model.line_weights.to_numpy(), weights, rtol=1e-12)
    np.testing.assert_allclose(sliced_model.points.to_numpy(), (centred @ sliced_model.rotation.to_numpy())[:, :2],
                               rtol=1e-10, atol=1e-12)


def test_trajectories_are_group_means_per_slice_with_t_intervals(sliced_model):
    means = sliced_model.trajectories()
    assert means.index.names == ["arm", "when"]
    assert list(means.index) == list(itertools.product(["x", "y"], ["s1", "s2", "s3", "s4", "s5"]))
    np.testing.assert_allclose(means["t"], np.tile(np.linspace(0, 1, 5), 2), rtol=1e-12)
    points = sliced_model.points.reset_index()
    points["arm"] = np.where(points["who"].str.startswith("p0"), "x", "y")
    for (arm, name), row in means.iterrows():
        mine = points[(points["arm"] == arm) & (points["when"] == name)]
        assert row["n"] == len(mine)
        for dim in ("MR1", "SVD2"):
            values = mine[dim].to_numpy()
            half = stats.t.ppf(0.975, len(values) - 1) * values.std(ddof=1) / math.sqrt(len(values))
            np.testing.assert_allclose([row[dim], row[f"{dim}_ci_lower"], row[f"{dim}_ci_upper"]],
                                       [values.mean(), values.mean() - half, values.mean() + half], rtol=1e-10)


def test_curves_and_their_distance(ext, sliced_model):
    means = sliced_model.trajectories()
    frame = sliced_model.trajectory_curves()
    # Long: one row per group, slice and dimension, x and y of a slice together.
    assert frame.index.names == ["arm", "when", "dimension"]
    assert list(frame.index) == [(arm, name, dim) for arm in ("x", "y") for name in ("s1", "s2", "s3", "s4", "s5")
                                 for dim in ("MR1", "SVD2")]
    curves = fitted_curves(means, ("MR1", "SVD2"))
    assert list(curves) == ["x", "y"]
    grid = np.linspace(0, 1, 20001)
    drawn = {}
    for arm, curve in curves.items():
        path = means.loc[arm]
        expected = ext.trajectory.fit_poly(np.array(path[["MR1", "SVD2"]].to_numpy()),
                                           np.array(path["t"].to_numpy()))
        rows = frame.loc[arm]
        assert (rows["degree"] == expected["degree"]).all() and 1 <= expected["degree"] <= 3
        assert (rows["cv_error"] == expected["cv_error"]).all()
        np.testing.assert_allclose(curve.coeffs_x, expected["coeffs_x"], rtol=1e-12)
        for d, dim in enumerate(("MR1", "SVD2")):
            one = rows.xs(dim, level="dimension")
            np.testing.assert_array_equal(one["fitted"], expected["fitted_points"][:, d])
            np.testing.assert_array_equal(one["mean"], path[dim])
            np.testing.assert_array_equal(one[["ci_lower", "ci_upper"]],
                                          path[[f"{dim}_ci_lower", f"{dim}_ci_upper"]])
            np.testing.assert_array_equal(one["t"], path["t"])
        # The curve is a polynomial in the slice's time through (near) the means.
        fitted = np.column_stack([np.polyval(curve.coeffs_x[::-1], path["t"]),
                                  np.polyval(curve.coeffs_y[::-1], path["t"])])
        np.testing.assert_allclose(fitted, expected["fitted_points"], rtol=1e-9, atol=1e-12)
        drawn[arm] = np.column_stack([np.polyval(curve.coeffs_x[::-1], grid),
                                      np.polyval(curve.coeffs_y[::-1], grid)])
    gaps = np.linalg.norm(drawn["x"] - drawn["y"], axis=1)
    trapezoid = float(((gaps[1:] + gaps[:-1]) / 2).sum() * (grid[1] - grid[0]))
    np.testing.assert_allclose(sliced_model.trajectory_distance(), trapezoid, rtol=1e-6)


def test_distance_between_straight_paths_of_two_slices(ext):
    # Two slices: each curve is the line through its two means.
    table = make_table(slices=("s1", "s2"), n_speakers=10, seed=8)
    model = analysis.fit_ena(table, "who", "conv", CODES, groups=("arm", "x", "y"), slices="when")
    means = model.trajectories()
    start = means.xs("s1", level="when")[["MR1", "SVD2"]].to_numpy()
    end = means.xs("s2", level="when")[["MR1", "SVD2"]].to_numpy()
    t = np.linspace(0, 1, 20001)[:, None]
    gaps = np.linalg.norm((start[0] + t * (end[0] - start[0])) - (start[1] + t * (end[1] - start[1])), axis=1)
    np.testing.assert_allclose(model.trajectory_distance(), ((gaps[1:] + gaps[:-1]) / 2).mean(), rtol=1e-6)


def test_paired_tests_first_against_last_slice(sliced_model):
    tests = sliced_model.trajectory_tests()
    assert list(tests.index) == [("x", "MR1"), ("x", "SVD2"), ("y", "MR1"), ("y", "SVD2")]
    points = sliced_model.points
    for (arm, dim), row in tests.iterrows():
        assert (row["first"], row["last"]) == ("s1", "s5")
        prefix = "p0" if arm == "x" else "p1"
        first = points.xs("s1", level="when")[dim]
        last = points.xs("s5", level="when")[dim]
        units = [u for u in first.index if u.startswith(prefix) and u in last.index]
        change = last[units].to_numpy() - first[units].to_numpy()
        n = len(change)
        t = change.mean() / (change.std(ddof=1) / math.sqrt(n))
        assert row["n"] == n and row["df"] == n - 1
        np.testing.assert_allclose([row["mean_change"], row["t"]], [change.mean(), t], rtol=1e-10)
        np.testing.assert_allclose(row["p_t"], 2 * stats.t.sf(abs(t), n - 1), rtol=1e-8)
        # Exact signed-rank p-value by enumerating every sign pattern (no ties: continuous points).
        ranks = stats.rankdata(np.abs(change))
        v = ranks[change > 0].sum()
        sums = [sum(r for r, s in zip(ranks, signs) if s) for signs in itertools.product([0, 1], repeat=n)]
        tail = min(np.mean([s >= v for s in sums]), np.mean([s <= v for s in sums]))
        assert row["V"] == v
        np.testing.assert_allclose(row["p_V"], min(1.0, 2 * tail), rtol=1e-10)


def test_paired_t_p_value_for_three_pairs_by_its_closed_form():
    # t with 2 degrees of freedom: two-sided p = 1 - |t| / sqrt(t² + 2).
    table = make_table(slices=("a", "b"), n_speakers=6, seed=11)
    model = analysis.fit_ena(table, "who", "conv", CODES, groups=("arm", "x", "y"), slices="when")
    row = model.trajectory_tests().loc[("x", "MR1")]
    assert row["n"] == 3
    t = row["t"]
    np.testing.assert_allclose(row["p_t"], 1 - abs(t) / math.sqrt(t * t + 2), rtol=1e-10)


@pytest.mark.parametrize("changes", [
    [0.5, -0.5, 1.0, 2.0, 2.0, 0.0, -3.0, 1.0],  # ties and a zero: normal approximation
    list(np.linspace(-1, 3, 60)),  # 60 changes: normal approximation
])
def test_signed_rank_normal_approximation_with_tie_and_continuity_correction(changes):
    d = np.array(changes)
    nonzero = d[d != 0]
    n = len(nonzero)
    ranks = stats.rankdata(np.abs(nonzero))
    v = ranks[nonzero > 0].sum()
    _, counts = np.unique(ranks, return_counts=True)
    sigma = math.sqrt(n * (n + 1) * (2 * n + 1) / 24 - (counts ** 3 - counts).sum() / 48)
    centred = v - n * (n + 1) / 4
    z = (centred - math.copysign(0.5, centred)) / sigma
    got_v, p, method = _signed_rank(d)
    assert got_v == v and method == "normal approximation"
    assert p == pytest.approx(math.erfc(abs(z) / math.sqrt(2)), rel=1e-10)


def test_plot_draws_paths_arrows_intervals_and_long_curves(sliced_model):
    ax = sliced_model.plot_trajectories()
    figure = ax.figure
    arrows = [a for a in ax.texts if getattr(a, "arrow_patch", None) is not None]
    assert len(arrows) == 2 * 4  # four steps per group
    labels = [t.get_text() for t in figure.legends[0].get_texts()]
    assert any(label.startswith("x: fitted curve (degree") for label in labels)
    assert sum(1 for line in ax.lines if line.get_linestyle() == "--") == 2
    assert ax.get_xlabel() == sliced_model.axis_label("MR1")
    short = analysis.fit_ena(make_table(), "who", "conv", CODES, groups=("arm", "x", "y"), slices="when")
    assert 3 < MIN_CURVE_SLICES
    assert not any(line.get_linestyle() == "--" for line in short.plot_trajectories().lines)


def test_groups_default_to_all_units_without_model_groups():
    model = analysis.fit_ena(make_table(), "who", "conv", CODES, slices="when")
    means = model.trajectories()
    assert list(means.index.get_level_values(0).unique()) == ["all units"]
    assert (means["n"] == model.points.groupby(level="when").size().loc[["s1", "s2", "s3"]].to_numpy()).all()
    by_arm = model.trajectories(groups="arm")
    assert list(by_arm.index.get_level_values("arm").unique()) == ["x", "y"]


@pytest.mark.parametrize("call, message", [
    (lambda t: analysis.fit_ena(t, "who", "conv", CODES, cumulative=True), "cumulative: needs slices"),
    (lambda t: analysis.fit_ena(t, "who", "conv", CODES, slices="who"), "slices: column 'who' is a unit column"),
    (lambda t: analysis.fit_ena(t, "who", "conv", CODES, slices="A"), "slices: column 'A' is a code column"),
    (lambda t: analysis.fit_ena(t, "who", "conv", CODES, slices="week"), "slices: column 'week' is not in the table"),
    (lambda t: analysis.fit_ena(t.assign(when=t["when"].where(t.index != 5)), "who", "conv", CODES, slices="when"),
     "slices: column 'when' has a missing value (row 5)"),
    (lambda t: analysis.fit_ena(t, "who", "conv", CODES).trajectories(),
     "slices: the model was fitted without slices"),
    (lambda t: analysis.fit_ena(t, "who", "conv", CODES, slices="when").trajectory_distance(),
     "groups: the distance is between two groups, got 1"),
])
def test_refusals_name_the_option(call, message):
    with pytest.raises(InputError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        call(make_table())


@pytest.mark.parametrize("saved", [False, True], ids=["fitted", "saved"])
@pytest.mark.parametrize("slices, cumulative", [(None, False), ("when", False), ("when", True)],
                         ids=["plain", "sliced", "cumulative"])
def test_projecting_the_training_table_gives_the_points(tmp_path, slices, cumulative, saved):
    table = make_table(seed=4)
    table = table[~((table["who"] == "p00") & (table["when"] == "s2"))]  # a silent slice to carry over
    model = analysis.fit_ena(table, "who", "conv", CODES, groups="arm", slices=slices, cumulative=cumulative)
    if saved:
        model.save(tmp_path / "model.orvik")
        model = analysis.load_model(tmp_path / "model.orvik")
        assert (model.networks.slices, model.networks.cumulative) == (slices, cumulative)
    projected = model.project(table)
    pd.testing.assert_index_equal(projected.index, model.points.index)
    np.testing.assert_allclose(projected.to_numpy(), model.points.to_numpy(), rtol=0, atol=1e-12)
    if slices is not None:
        with pytest.raises(InputError, match="^slices: column 'when' is not in the table"):
            model.project(table.drop(columns="when"))


def _arms_first_seen(seed):
    """A table whose first line is spoken in arm y, so first appearance is not sorted order."""
    table = make_table(seed=seed)
    first = table.index[table["arm"] == "y"][0]
    return pd.concat([table.loc[[first]], table.drop(index=first)], ignore_index=True)


@pytest.mark.parametrize("slices", [None, "when"])
@pytest.mark.parametrize("arm, order", [
    (None, ["y", "x"]),  # first appearance
    (pd.CategoricalDtype(["x", "y"]), ["x", "y"]),  # a Categorical's own order
    (pd.CategoricalDtype(["y", "x"]), ["y", "x"]),
])
def test_group_order_and_colours_do_not_depend_on_slices(slices, arm, order):
    from pyliborvik.viz import interactive
    from pyliborvik.viz.style import group_color

    table = _arms_first_seen(seed=5)
    if arm is not None:
        table["arm"] = table["arm"].astype(arm)
    model = analysis.fit_ena(table, "who", "conv", CODES, groups="arm", slices=slices)
    assert list(model.groups) == ["arm", *order]
    frame = model.compare()
    assert (list(frame.index.unique("group_a")), list(frame.index.unique("group_b"))) == ([order[0]], [order[1]])
    figure = interactive.points_figure(model)
    colours = {trace["name"].split(" ")[0]: trace["marker"]["color"] for trace in figure["data"]
               if trace.get("legendgroup", "").startswith("group")}
    assert colours == {value: group_color(k) for k, value in enumerate(order)}


@pytest.mark.parametrize("only_in_first", [("y",), ("x", "y")])
def test_a_group_seen_in_one_slice_has_no_curve(only_in_first):
    table = make_table(seed=2)
    table = table[~table["arm"].isin(only_in_first) | (table["when"] == "s1")]
    model = analysis.fit_ena(table, "who", "conv", CODES, slices="when")
    curves = model.trajectory_curves(groups="arm")
    kept = [arm for arm in ("x", "y") if arm not in only_in_first]
    assert list(curves.index.unique("arm")) == kept
    assert curves.index.names == ["arm", "when", "dimension"]
    assert len(curves) == len(kept) * 3 * 2 and curves["degree"].dtype == np.int64
    assert math.isnan(model.trajectory_distance(("arm", "x", "y")))
