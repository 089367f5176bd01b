"""Table-level analysis: accumulation from a table, the fitted space, group comparison, refusals."""

import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats as scipy_stats

import pyliborvik
from pyliborvik import analysis
from pyliborvik.ena import accumulate
from pyliborvik.analysis import InputError

CODES = ["A", "B", "C", "D"]


def make_table(seed=0, n_conversations=6, n_lines=(8, 15), n_codes=4, rate=0.4, counts=False):
    """Lines of several speakers in interleaved conversations (table order mixes them)."""
    rng = np.random.default_rng(seed)
    codes = [chr(ord("A") + k) for k in range(n_codes)]
    rows = []
    for conv in range(n_conversations):
        condition = "x" if conv % 2 == 0 else "y"
        # Speakers recur across the conversations of their condition.
        speakers = [f"s{conv % 2}{k}" for k in range(5)]
        for line in range(int(rng.integers(n_lines[0], n_lines[1] + 1))):
            values = rng.poisson(1.0, n_codes) if counts else (rng.random(n_codes) < rate).astype(int)
            rows.append({"cond": condition, "speaker": speakers[int(rng.integers(5))],
                         "group": f"g{conv // 2}", "act": f"a{conv % 3}", "t": line,
                         **dict(zip(codes, values))})
    table = pd.DataFrame(rows)
    # Interleave conversations in table order while keeping each one's line order.
    key = table.groupby(["group", "act"]).cumcount() * 7 + rng.integers(0, 5, len(table))
    return table.iloc[np.argsort(key.to_numpy(), kind="stable")].reset_index(drop=True), codes


def direct_networks(ext, table, units, conversation, codes, window, directed, binary):
    """Unit networks built with plain loops and one extension call per conversation."""
    unit_keys = sorted({tuple(r) for r in table[units].itertuples(index=False)})
    position = {key: i for i, key in enumerate(unit_keys)}
    p = len(codes)
    width = p * p if directed else p * (p - 1) // 2
    networks = np.zeros((len(unit_keys), width))
    for _, lines in table.groupby(conversation, sort=False):
        rows = ext.accumulation.accumulate_stanza(
            np.ascontiguousarray(lines[codes].to_numpy(float)), window_back=window,
            window_forward=0, binary=binary, ordered=directed)
        for row, key in zip(rows, lines[units].itertuples(index=False)):
            networks[position[tuple(key)]] += row
    return unit_keys, networks




def test_accumulation_hand_worked():
    # One conversation spoken A, B, A; codes of the three lines as below; window 2
    # and counts: line networks [1, 0, 0], [1, 1, 2], [1, 2, 1] (pairs AB, AC, BC).
    # A second conversation must not see the first one's lines.
    table = pd.DataFrame({
        "who": ["A", "B", "A", "B"],
        "conv": [1, 1, 1, 2],
        "x": [1, 0, 1, 1], "y": [1, 1, 0, 1], "z": [0, 1, 1, 0],
    })
    nets = analysis.accumulate_networks(table, "who", "conv", ["x", "y", "z"], window=2, binary=False)
    np.testing.assert_allclose(nets.connections.loc["A"], [2, 2, 1], rtol=0, atol=0)
    np.testing.assert_allclose(nets.connections.loc["B"], [1 + 1, 1, 2], rtol=0, atol=0)
    assert list(nets.connections.columns) == ["x & y", "x & z", "y & z"]
    assert nets.n_lines == 4 and nets.n_conversations == 2
    assert nets.lines_per_unit.to_dict() == {"A": 2, "B": 2}


@pytest.mark.parametrize("window, directed, binary", [
    (4, False, True), (1, False, True), (3, True, True), (2, False, False), (5, True, False)])
def test_pipeline_matches_direct_extension_steps(ext, window, directed, binary):
    table, codes = make_table(seed=window, counts=not binary)
    units, conversation = ["cond", "speaker"], ["group", "act"]
    model = analysis.fit_ena(table, units, conversation, codes, window=window, directed=directed,
                             binary=binary, dims=3)
    keys, networks = direct_networks(ext, table, units, conversation, codes, window, directed, binary)
    assert [tuple(k) for k in model.points.index] == keys
    np.testing.assert_allclose(model.networks.connections.to_numpy(), networks, rtol=1e-13, atol=1e-13)

    weights = ext.normalization.normalize_networks(networks)
    centred = ext.modeling.center_points(weights)
    rotated = ext.rotation.ena_svd(centred)
    # Each axis turned so that its loading of largest magnitude is positive.
    axes = np.asarray(rotated.rotation)
    axes = axes * np.sign(axes[np.abs(axes).argmax(axis=0), np.arange(axes.shape[1])])
    points = np.ascontiguousarray(centred @ axes[:, :3])
    solver = ext.modeling.directed_node_positions if directed else ext.modeling.node_positions
    placed = solver(weights, points, 3)
    fit = ext.modeling.ena_correlation(points, placed.centroids)

    tol = dict(rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(model.line_weights.to_numpy(), weights, **tol)
    np.testing.assert_allclose(model.points.to_numpy(), points, **tol)
    np.testing.assert_allclose(model.rotation.to_numpy(), axes, **tol)
    np.testing.assert_allclose(model.nodes.to_numpy(), placed.nodes, **tol)
    np.testing.assert_allclose(model.centroids.to_numpy(), placed.centroids, **tol)
    np.testing.assert_allclose(model.goodness_of_fit[["r", "ci_lower", "ci_upper"]].to_numpy(), fit, **tol)
    np.testing.assert_allclose(model.variance["eigenvalue"], rotated.eigenvalues, **tol)


@pytest.mark.parametrize("run_lines", [1, 7])
def test_runs_of_conversations_sum_as_one(monkeypatch, run_lines):
    # The lines go to the extension in runs of whole conversations; any split
    # gives the networks of one run.
    table, codes = make_table(seed=3, n_conversations=9)
    whole = analysis.accumulate_networks(table, "speaker", ["group", "act"], codes)
    monkeypatch.setattr(accumulate, "_RUN_LINES", run_lines)
    split = analysis.accumulate_networks(table, "speaker", ["group", "act"], codes)
    np.testing.assert_allclose(split.connections.to_numpy(), whole.connections.to_numpy(),
                               rtol=1e-13, atol=0)


@pytest.mark.parametrize("window", [1, 2, 3, 5, 66])
@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("run_lines", [40, 1 << 16])
def test_conversations_in_runs_match_one_call_each(ext, monkeypatch, window, directed, run_lines):
    # Conversations of unequal lengths share extension calls; fractional counts
    # make any window sum that mixed in another conversation's lines show.
    monkeypatch.setattr(accumulate, "_RUN_LINES", run_lines)
    table, codes = make_table(seed=20 + window, n_conversations=30, n_lines=(1, 25))
    rng = np.random.default_rng(window)
    table[codes] = table[codes] * rng.choice([0.3, 1.7, 2.9], size=(len(table), len(codes)))
    units, conversation = ["cond", "speaker"], ["group", "act"]
    nets = analysis.accumulate_networks(table, units, conversation, codes, window=window,
                                        directed=directed, binary=False)
    keys, networks = direct_networks(ext, table, units, conversation, codes, window, directed, False)
    assert [tuple(k) for k in nets.connections.index] == keys
    np.testing.assert_allclose(nets.connections.to_numpy(), networks, rtol=1e-13, atol=1e-12)


def test_time_column_orders_lines_within_conversations():
    table, codes = make_table(seed=4)
    in_order = analysis.accumulate_networks(table, "speaker", ["group", "act"], codes)
    shuffled = table.sample(frac=1.0, random_state=1)
    by_time = analysis.accumulate_networks(shuffled, "speaker", ["group", "act"], codes, time="t")
    np.testing.assert_allclose(by_time.connections.to_numpy(), in_order.connections.to_numpy(),
                               rtol=1e-14, atol=0)
    unordered = analysis.accumulate_networks(shuffled, "speaker", ["group", "act"], codes)
    assert not np.allclose(unordered.connections.to_numpy(), in_order.connections.to_numpy())


def test_csv_path_gives_the_same_networks(tmp_path):
    table, codes = make_table(seed=5)
    path = tmp_path / "lines.csv"
    table.to_csv(path, index=False)
    from_frame = analysis.accumulate_networks(table, ["cond", "speaker"], ["group", "act"], codes)
    from_file = analysis.accumulate_networks(path, ["cond", "speaker"], ["group", "act"], codes)
    np.testing.assert_array_equal(from_file.connections.to_numpy(), from_frame.connections.to_numpy())
    assert list(from_file.connections.index) == list(from_frame.connections.index)


@pytest.mark.parametrize("directed", [False, True])
def test_result_labels_and_shapes(directed):
    table, codes = make_table(seed=6)
    model = analysis.fit_ena(table, ["cond", "speaker"], ["group", "act"], codes, directed=directed,
                             groups=("cond", "x", "y"), dims=3)
    n_units = table.groupby(["cond", "speaker"]).ngroups
    width = len(codes) ** 2 if directed else len(codes) * (len(codes) - 1) // 2
    dims = ["MR1", "SVD2", "SVD3"]
    assert model.dimensions == dims
    assert model.points.shape == (n_units, 3) and model.centroids.shape == (n_units, 3)
    assert model.points.index.names == ["cond", "speaker"]
    assert model.nodes.shape == (len(codes), 3) and list(model.nodes.index) == codes
    assert model.line_weights.shape == (n_units, width)
    assert model.rotation.shape == (width, width)
    assert list(model.rotation.columns[:3]) == dims
    assert list(model.variance.index) == list(model.rotation.columns)
    assert list(model.goodness_of_fit.index) == dims
    assert list(model.goodness_of_fit.columns) == ["r", "ci_lower", "ci_upper", "rho", "rho_ci_lower",
                                                   "rho_ci_upper"]
    if directed:
        assert model.line_weights.columns[1] == "B -> A" and model.line_weights.columns[0] == "A -> A"
    else:
        assert list(model.line_weights.columns[:3]) == ["A & B", "A & C", "B & C"]
    # An orthonormal rotation keeps the total variance: the shares add up to one,
    # and the shares are those of the projected points (checked with NumPy).
    np.testing.assert_allclose(model.variance["share"].sum(), 1.0, rtol=1e-10)
    centred = model.line_weights.to_numpy() - model.line_weights.to_numpy().mean(axis=0)
    np.testing.assert_allclose(model.variance["variance"].iloc[:3],
                               model.points.var(axis=0, ddof=1), rtol=1e-10)
    np.testing.assert_allclose(model.variance["variance"].sum(), centred.var(axis=0, ddof=1).sum(),
                               rtol=1e-10)
    # Line weights have length 1, apart from units without any connection.
    norms = np.linalg.norm(model.line_weights.to_numpy(), axis=1)
    empty = model.networks.connections.to_numpy().sum(axis=1) == 0
    np.testing.assert_allclose(norms[~empty], 1.0, rtol=1e-12)
    np.testing.assert_array_equal(norms[empty], 0.0)
    assert model.axis_label("MR1").startswith("MR1 (") and "% of variance" in model.axis_label(0)


def test_one_set_of_networks_rotated_two_ways():
    table, codes = make_table(seed=7)
    networks = analysis.accumulate_networks(table, ["cond", "speaker"], ["group", "act"], codes)
    svd = networks.fit()
    means = networks.fit(groups=("cond", "x", "y"))
    assert svd.rotation_kind == "svd" and means.rotation_kind == "means"
    assert svd.dimensions == ["SVD1", "SVD2"] and means.dimensions == ["MR1", "SVD2"]
    np.testing.assert_array_equal(svd.line_weights.to_numpy(), means.line_weights.to_numpy())
    # SVD1 is the axis of largest variance: no other axis, MR1 included, has more.
    assert svd.variance["variance"].iloc[0] >= means.variance["variance"].iloc[0] - 1e-12
    np.testing.assert_allclose(svd.variance["eigenvalue"], svd.variance["variance"], rtol=1e-9,
                               atol=1e-15)
    assert means.variance["eigenvalue"].iloc[0] == 0


def test_goodness_of_fit_is_computed_for_more_units_than_32_bit_pair_counts_hold():
    # 46,342 units have more unit pairs than a 32-bit count holds; the fit is
    # still the engine's closed form, not a NaN fallback.
    n_units = 46_342
    rng = np.random.default_rng(3)
    table = pd.DataFrame({
        "speaker": np.repeat(np.arange(n_units), 2),
        "talk": np.repeat(np.arange(n_units // 2), 4),
        **{code: (rng.random(2 * n_units) < 0.5).astype(float) for code in "ABCD"},
    })
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Spearman", RuntimeWarning)
        model = analysis.fit_ena(table, "speaker", "talk", list("ABCD"))
    expected = pyliborvik.modeling.ena_correlation(
        np.array(model.points, order="C"), np.array(model.centroids, order="C"), conf_level=0.95)
    np.testing.assert_array_equal(model.goodness_of_fit[["r", "ci_lower", "ci_upper"]].to_numpy(), expected)
    assert np.isfinite(expected).all()


def test_means_rotation_first_axis_follows_the_group_difference():
    table, codes = make_table(seed=8, n_conversations=10)
    # Plant: the first two codes always co-occur in condition x.
    planted = table["cond"] == "x"
    table.loc[planted, ["A", "B"]] = 1
    model = analysis.fit_ena(table, ["cond", "speaker"], ["group", "act"], codes,
                             groups=("cond", "x", "y"))
    values = model.points["MR1"]
    x = values[values.index.get_level_values("cond") == "x"]
    y = values[values.index.get_level_values("cond") == "y"]
    # The whole mean difference lies on MR1: projected onto it, the gap between the
    # group means equals the length of the difference of the mean networks.
    weights = model.line_weights
    in_x = weights.index.get_level_values("cond") == "x"
    gap = np.linalg.norm(weights[in_x].mean().to_numpy() - weights[~in_x].mean().to_numpy())
    np.testing.assert_allclose(abs(x.mean() - y.mean()), gap, rtol=1e-10)
    np.testing.assert_allclose(model.points[in_x]["SVD2"].mean(), model.points[~in_x]["SVD2"].mean(),
                               atol=1e-12)


def test_compare_matches_direct_group_stats_and_mean_ci(ext):
    table, codes = make_table(seed=9, n_conversations=8)
    model = analysis.fit_ena(table, ["cond", "speaker"], ["group", "act"], codes,
                             groups=("cond", "y", "x"), dims=2, conf_level=0.9)
    frame = model.compare()
    cond = model.points.index.get_level_values("cond")
    a = np.ascontiguousarray(model.points[cond == "y"].to_numpy())
    b = np.ascontiguousarray(model.points[cond == "x"].to_numpy())
    stats = ext.modeling.group_stats(a, b)
    ci_a, ci_b = ext.modeling.mean_ci(a, 0.9), ext.modeling.mean_ci(b, 0.9)
    assert list(frame.index) == [("MR1", "y", "x"), ("SVD2", "y", "x")]
    assert (frame["n_a"] == len(a)).all()
    expected = {
        "mean_a": ci_a[:, 0], "ci_lower_a": ci_a[:, 1], "ci_upper_a": ci_a[:, 2],
        "mean_b": ci_b[:, 0], "ci_lower_b": ci_b[:, 1], "ci_upper_b": ci_b[:, 2],
        "sd_a": stats.sds[0], "sd_b": stats.sds[1], "median_a": stats.medians[0],
        "median_b": stats.medians[1], "t": stats.t, "df": stats.df, "p_t": stats.pvalue_t,
        "cohens_d": stats.cohens_d, "U": stats.U,
        # a minus b, like d: positive when a's points tend to be the higher ones.
        "effect_r": 2 * stats.U / (len(a) * len(b)) - 1, "mean_a_minus_b": ci_a[:, 0] - ci_b[:, 0],
    }
    for column, values in expected.items():
        np.testing.assert_allclose(frame[column], values, rtol=1e-14, atol=0, err_msg=column)
    # Small groups without ties: the rank-sum p is exact (the engine's is the normal approximation).
    assert (frame["U_method"] == "exact").all()
    exact = [scipy_stats.mannwhitneyu(a[:, k], b[:, k], method="exact").pvalue for k in range(2)]
    np.testing.assert_allclose(frame["p_U"], exact, rtol=1e-12)
    # Another pair of groups on the same model, at another level.
    other = model.compare(groups=("cond", "x", "y"), conf_level=0.5)
    # On SVD2 the two means coincide by construction (means rotation): t is rounding noise there.
    np.testing.assert_allclose(other["t"].to_numpy(), -frame["t"].to_numpy(), rtol=1e-12, atol=1e-9)
    assert ((other["ci_upper_a"] - other["ci_lower_a"]).to_numpy()
            < (frame["ci_upper_b"] - frame["ci_lower_b"]).to_numpy()).all()


# ----------------------------------------------------------------------------- refusals


def _base(**changes):
    table, codes = make_table(seed=10)
    args = dict(data=table, units=["cond", "speaker"], conversation=["group", "act"], codes=codes)
    args.update(changes)
    return args


def _table_with(column, values):
    table, _ = make_table(seed=10)
    table = table.copy()
    table[column] = table[column].astype(object)
    for row, value in values.items():
        table.loc[row, column] = value
    return table


REFUSALS = [
    ("missing unit column", lambda: _base(units=["cond", "who"]), "units", "'who' is not in the table"),
    ("missing conversation column", lambda: _base(conversation="chat"), "conversation", "'chat'"),
    ("missing code column", lambda: _base(codes=["A", "B", "Z"]), "codes", "'Z' is not in the table"),
    ("code named twice", lambda: _base(codes=["A", "B", "A"]), "codes", "named twice"),
    ("column in two roles", lambda: _base(codes=["A", "B", "speaker"]), "codes", "already used by units"),
    ("duplicated table column",
     lambda: _base(data=pd.concat([make_table(seed=10)[0], make_table(seed=10)[0][["A"]]], axis=1)),
     "codes", "'A' appears 2 times"),
    ("non-numeric code", lambda: _base(data=_table_with("C", {3: "yes"})), "codes",
     "'C' is not numeric (row 3 holds 'yes')"),
    ("NaN code", lambda: _base(data=_table_with("B", {5: np.nan}).astype({"B": float})), "codes",
     "1 missing value in the code columns: row 5 ('B'); fill them in, or count them as 0 with "
     "missing_codes='zero'"),
    ("infinite code", lambda: _base(data=_table_with("B", {2: np.inf}).astype({"B": float})), "codes",
     "'B' holds inf in row 2"),
    ("negative count", lambda: _base(data=_table_with("D", {4: -2}).astype({"D": int})), "codes",
     "negative count -2 in row 4"),
    ("one code", lambda: _base(codes=["A"]), "codes", "at least two codes"),
    ("window 0", lambda: _base(window=0), "window", "at least 1"),
    ("window not an integer", lambda: _base(window=2.5), "window", "integer"),
    ("window a word", lambda: _base(window="every"), "window", "or 'all', got 'every'"),
    ("window a number as text", lambda: _base(window="4"), "window", "or 'all', got '4'"),
    ("one unit", lambda: _base(data=make_table(seed=10)[0].assign(solo="z"), units="solo"), "units",
     "at least two units are needed, the table has 1"),
    ("missing unit value", lambda: _base(data=_table_with("speaker", {0: None})), "units",
     "missing value (row 0)"),
    ("empty table", lambda: _base(data=make_table(seed=10)[0].iloc[:0]), "data", "no rows"),
    ("directed not a bool", lambda: _base(directed=1), "directed", "True or False"),
]


@pytest.mark.parametrize("name, make_args, option, fragment", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_accumulation_refusals(name, make_args, option, fragment):
    with pytest.raises(InputError) as caught:
        analysis.accumulate_networks(**make_args())
    assert caught.value.option == option
    assert str(caught.value).startswith(f"{option}: ")
    assert fragment in str(caught.value)


FIT_REFUSALS = [
    ("group column missing", dict(groups=("arm", "x", "y")), "groups", "'arm' is not in the table"),
    ("group value missing", dict(groups=("cond", "x", "z")), "groups", "no unit has cond = 'z'"),
    ("same group values", dict(groups=("cond", "x", "x")), "groups", "the same"),
    ("group varies within unit", dict(groups=("act", "a0", "a1")), "groups", "more than one value"),
    ("means without groups", dict(rotation="means"), "groups", "needs groups"),
    ("unknown rotation", dict(rotation="varimax"), "rotation", "'svd', 'means' or 'target'"),
    ("dims 0", dict(dims=0), "dims", "at least 1"),
    ("dims above connections", dict(dims=7), "dims", "at most 6"),
    ("confidence level 1", dict(conf_level=1.0), "conf_level", "between 0 and 1"),
]


@pytest.mark.parametrize("name, options, option, fragment", FIT_REFUSALS, ids=[r[0] for r in FIT_REFUSALS])
def test_fit_refusals(name, options, option, fragment):
    table, codes = make_table(seed=11)
    networks = analysis.accumulate_networks(table, ["cond", "speaker"], ["group", "act"], codes)
    with pytest.raises(InputError) as caught:
        networks.fit(**options)
    assert caught.value.option == option and fragment in str(caught.value)


def test_means_rotation_with_coinciding_group_means_is_refused_clearly():
    # Two groups with identical networks: the mean difference has no direction.
    # Lines alone (window 1): p and q connect x & y only, r and s all three pairs.
    table = pd.DataFrame({"u": ["p", "q", "r", "s"] * 3, "arm": ["m", "n"] * 6, "c": [0] * 12,
                          "x": [1] * 12, "y": [1] * 12, "z": [0, 0, 1, 1] * 3})
    with pytest.raises(InputError, match="^groups: .*coincide"):
        analysis.fit_ena(table, "u", "c", ["x", "y", "z"], window=1, groups=("arm", "m", "n"))


def test_duplicated_csv_header_is_refused(tmp_path):
    path = tmp_path / "dup.csv"
    path.write_text("u,c,x,y,x\np,1,0,1,1\nq,1,1,1,0\n")
    with pytest.raises(InputError, match="^codes: column 'x' appears 2 times"):
        analysis.accumulate_networks(path, "u", "c", ["x", "y"])


def test_import_needs_numpy_only_and_names_the_missing_extra():
    script = r"""
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name.split('.')[0] in ('pandas', 'matplotlib'):
            raise ImportError('blocked ' + name)
sys.meta_path.insert(0, Block())
import pyliborvik
assert 'pandas' not in sys.modules and 'matplotlib' not in sys.modules
assert 'fit_ena' in dir(pyliborvik)
try:
    pyliborvik.fit_ena
except ImportError as error:
    print(error)
else:
    raise SystemExit('no ImportError')
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "needs pandas" in done.stdout and "pip install 'pyliborvik[analysis]'" in done.stdout


def test_lazy_names_resolve():
    assert pyliborvik.fit_ena is analysis.fit_ena
    assert pyliborvik.accumulate_networks is analysis.accumulate_networks
    with pytest.raises(AttributeError):
        pyliborvik.no_such_name


@pytest.mark.parametrize("groups, fragment", [
    (("side", "x", "y"), "column 'side' is not in the table"),
    (("cond", "x", "z"), "no unit has cond = 'z'"),  # a unit column
    (("arm", "p", "r"), "no unit has arm = 'r'"),  # another column
])
def test_fit_ena_refuses_unknown_groups_before_accumulating(monkeypatch, groups, fragment):
    def must_not_run(*args, **kwargs):
        raise AssertionError("accumulation started")

    monkeypatch.setattr(accumulate, "_accumulate_blocks", must_not_run)
    table, codes = make_table(seed=12)
    table["arm"] = table["cond"].map({"x": "p", "y": "q"})
    with pytest.raises(InputError, match=f"^groups: {fragment}"):
        analysis.fit_ena(table, ["cond", "speaker"], ["group", "act"], codes, groups=groups)


def test_units_and_conversations_may_share_columns():
    # Speakers within teams, conversations of a team: "group" is in both.
    table, codes = make_table(seed=13)
    nets = analysis.accumulate_networks(table, ["group", "speaker"], ["group", "act"], codes)
    assert nets.connections.index.names == ["group", "speaker"]
    assert nets.lines_per_unit.sum() == len(table)


def test_networks_keep_unit_attributes_not_the_table():
    # Speakers belong to one condition; group, act and t vary within a speaker.
    table, codes = make_table(seed=14)
    nets = analysis.accumulate_networks(table, "speaker", ["group", "act"], codes, time="t")
    expected = table.groupby("speaker")["cond"].first()
    assert list(nets.attributes.table.columns) == ["cond"]
    assert sorted(nets.attributes.refused) == sorted(["group", "act", "t", *codes])
    table["cond"] = "changed"  # the networks must not depend on the table any more
    assert nets.unit_values("cond").to_dict() == expected.to_dict()
    np.testing.assert_array_equal(nets.group_rows(("cond", "x", "y"))[0],
                                  np.flatnonzero(expected.to_numpy() == "x"))


@pytest.mark.parametrize("column, fragment", [
    ("act", "column 'act' takes more than one value within unit 's"),
    ("A", "column 'A' is a code column"),
    ("side", "column 'side' is not in the table"),
    ("note", "column 'note' has a missing value (row 3)"),
])
def test_unit_values_refuse_columns_that_are_no_unit_attribute(column, fragment):
    table, codes = make_table(seed=15)
    table["note"] = table["speaker"].astype(object)
    table.loc[3, "note"] = None
    nets = analysis.accumulate_networks(table, "speaker", ["group", "act"], codes)
    with pytest.raises(InputError) as caught:
        nets.unit_values(column)
    assert str(caught.value).startswith(f"groups: {fragment}")


