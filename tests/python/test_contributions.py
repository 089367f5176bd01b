"""The lines behind a connection: per-line contributions rebuilt by a plain loop over the lines."""

import itertools

import numpy as np
import pandas as pd
import pytest

from pyliborvik import analysis
from pyliborvik.ena.networks import accumulate_lines
from pyliborvik.ena.options import AccumulationOptions
from pyliborvik.ena.layout import connection_label
from pyliborvik.errors import InputError
from pyliborvik.ena.lines import coded_lines
from pyliborvik.ena.options import LineColumns

CODES = ["A", "B", "C"]


def make_table(seed=0, counts=False):
    """Interleaved conversations of recurring speakers, with fractional counts when asked and a text column."""
    rng = np.random.default_rng(seed)
    rows = []
    for conv in range(5):
        for line in range(int(rng.integers(6, 11))):
            values = rng.choice([0, 0.5, 1, 2], len(CODES)) if counts else (rng.random(3) < 0.5).astype(int)
            rows.append({"who": f"s{int(rng.integers(4))}", "conv": f"c{conv}", "t": int(rng.integers(20)),
                         "phase": ["early", "late"][line % 2], "say": f"line {conv}.{line}",
                         **dict(zip(CODES, values))})
    table = pd.DataFrame(rows)
    order = np.argsort(table.groupby("conv").cumcount().to_numpy() * 5 + rng.integers(0, 3, len(table)),
                       kind="stable")
    return table.iloc[order].reset_index(drop=True)


def line_network(ground, response, directed, binary):
    """One line's network from the summed earlier window rows and the line itself, by plain loops."""
    p = len(response)
    if directed:
        values = [ground[a] * response[b] + (0.5 * response[a] * response[b] if a != b else 0.0)
                  for b in range(p) for a in range(p)]
    else:
        values = [response[a] * response[b] + ground[a] * response[b] + response[a] * ground[b]
                  for b in range(p) for a in range(b)]
    return [min(v, 1.0) if binary and v > 1 else v for v in values]


def loop_contributions(table, units, unit, label, window, directed, binary, time):
    """(table row, contribution) of the unit's lines, conversation by conversation, by plain loops."""
    names = analysis.connection_labels(CODES, directed)
    column = names.index(label)
    found = []
    for _, conversation in table.groupby("conv", sort=False):
        if time is not None:
            conversation = conversation.sort_values(time, kind="stable")
        codes = conversation[CODES].to_numpy(float)
        for i, (row, key) in enumerate(zip(conversation.index, conversation[units].itertuples(index=False))):
            if (tuple(key) if len(units) > 1 else key[0]) != unit:
                continue
            ground = codes[max(0, i - window + 1):i].sum(axis=0)
            value = line_network(ground, codes[i], directed, binary)[column]
            if value != 0:
                found.append((row, value))
    return found


@pytest.mark.parametrize("window, directed, binary, counts, time, from_file", [
    (3, False, True, False, None, False),
    (4, False, False, True, "t", True),
    (1, False, False, True, None, False),
    (3, True, True, False, "t", False),
    (2, True, False, True, None, True),
])
def test_contributions_match_a_plain_loop_and_sum_to_the_weight(tmp_path, window, directed, binary, counts,
                                                                time, from_file):
    table = make_table(seed=window, counts=counts)
    data = table
    if from_file:
        data = tmp_path / "lines.csv"
        table.to_csv(data, index=False)
    networks = analysis.accumulate_networks(data, "who", "conv", CODES, window=window, directed=directed,
                                            binary=binary, time=time)
    pairs = [("A", "B"), ("C", "A")] + ([("B", "B"), ("A", "C")] if directed else [])
    for unit, pair in itertools.product(networks.connections.index, pairs):
        label = connection_label(CODES, directed, pair)
        found = networks.lines(unit, pair)
        expected = loop_contributions(table, ["who"], unit, label, window, directed, binary, time)
        # Rows of the table from 0 however it came; a file's physical lines beside them (header: line 1).
        assert found.index.name == "row" and list(found.index) == [row for row, _ in expected]
        if from_file:
            assert list(found["line"]) == [row + 2 for row, _ in expected]
        else:
            assert "line" not in found.columns
        np.testing.assert_allclose(found["contribution"], [value for _, value in expected], rtol=1e-12)
        np.testing.assert_allclose(found["contribution"].sum(), networks.connections.loc[unit, label],
                                   rtol=1e-12, atol=1e-12)


def test_lines_keep_every_column_in_conversation_order():
    table = make_table(seed=4)
    networks = analysis.accumulate_networks(table, "who", "conv", CODES, window=3)
    found = networks.lines("s1", "A & B")
    assert list(found.columns) == list(table.columns) + ["conversation", "position", "contribution"]
    assert (found["who"] == "s1").all()
    table.index = table.index.rename("row")
    pd.testing.assert_frame_equal(found[table.columns], table.loc[found.index])
    # Conversations numbered by first appearance; positions count the conversation's lines.
    first_seen = {name: k + 1 for k, name in enumerate(pd.unique(table["conv"]))}
    assert list(found["conversation"]) == [first_seen[name] for name in found["conv"]]
    assert list(found.sort_values(["conversation", "position"]).index) == list(found.index)
    for row, position in zip(found.index, found["position"]):
        earlier = table.loc[:row]
        assert position == (earlier["conv"] == table.loc[row, "conv"]).sum()


def test_added_columns_do_not_replace_the_table_s_own():
    table = make_table(seed=5).rename(columns={"say": "position"})
    found = analysis.accumulate_networks(table, "who", "conv", CODES).lines("s0", ("A", "C"))
    assert list(found.columns)[-3:] == ["conversation", "position_", "contribution"]
    assert found.attrs["added"] == {"conversation": "conversation", "position": "position_",
                                    "contribution": "contribution"}
    assert found["position"].str.startswith("line").all()


def test_cumulative_slices_bring_the_earlier_slices_lines():
    table = make_table(seed=6)
    networks = analysis.accumulate_networks(table, "who", "conv", CODES, slices="phase", cumulative=True)
    for unit in networks.connections.index:
        found = networks.lines(unit, "B & C")
        wanted = ["early"] if unit[1] == "early" else ["early", "late"]
        assert set(found["phase"]) <= set(wanted) and (found["who"] == unit[0]).all()
        np.testing.assert_allclose(found["contribution"].sum(), networks.connections.loc[unit, "B & C"],
                                   rtol=1e-12)
    late = networks.lines(networks.connections.index[1], "B & C")
    assert "early" in set(late["phase"])  # the running sum reaches back


@pytest.mark.parametrize("directed, given, label", [
    (False, ("A", "B"), "A & B"), (False, ("C", "A"), "A & C"), (False, "B & A", "A & B"),
    (False, "A & C", "A & C"), (True, ("C", "A"), "C -> A"), (True, "A -> A", "A -> A"),
    (True, ["B", "C"], "B -> C"),
])
def test_connection_names(directed, given, label):
    assert connection_label(CODES, directed, given) == label


@pytest.mark.parametrize("call, message", [
    (lambda n: n.lines("s0", ("A", "Z")), "connection: 'Z' is not a code (codes: A, B, C)"),
    (lambda n: n.lines("s0", ("A", "A")), "connection: an undirected network has no connection of 'A'"),
    (lambda n: n.lines("s0", "A -> B"), "connection: expected two code names or a name like 'A & B'"),
    (lambda n: n.lines("s0", ("A", "B", "C")), "connection: expected two code names"),
    (lambda n: n.lines("nobody", ("A", "B")), "unit: no unit 'nobody' (a unit is given by its value of who)"),
])
def test_refusals_name_the_option(call, message):
    networks = analysis.accumulate_networks(make_table(), "who", "conv", CODES)
    with pytest.raises(InputError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        call(networks)


def test_networks_without_their_table_say_so():
    columns = LineColumns.checked("who", "conv", CODES)
    networks = accumulate_lines(coded_lines(make_table(), columns), AccumulationOptions())
    with pytest.raises(InputError, match="^data: these networks keep no table"):
        networks.lines("s0", ("A", "B"))


def test_a_file_s_line_column_keeps_its_name_and_the_physical_line_comes_beside_it(tmp_path):
    table = make_table(seed=7).rename(columns={"say": "line"})
    path = tmp_path / "lines.csv"
    table.to_csv(path, index=False)
    found = analysis.accumulate_networks(path, "who", "conv", CODES).lines("s2", ("A", "B"))
    assert found.attrs["added"]["line"] == "line_"
    assert list(found["line_"]) == [row + 2 for row in found.index]  # the header is line 1
    assert list(found["line"]) == list(table["line"].iloc[found.index])


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A model fitted to a CSV file and saved: (its path, the loaded model, the fitted one, the table)."""
    folder = tmp_path_factory.mktemp("saved")
    table = make_table(seed=8)
    table["arm"] = table["who"].map({"s0": "x", "s1": "x", "s2": "y", "s3": "y"})
    data = folder / "lines.csv"
    table.to_csv(data, index=False)
    fitted = analysis.fit_ena(data, "who", "conv", CODES, window=3, groups="arm")
    fitted.save(folder / "model.orvik")
    return data, analysis.load_model(folder / "model.orvik"), fitted, table


@pytest.mark.parametrize("as_frame", [False, True])
def test_a_loaded_model_finds_the_lines_in_the_table_it_is_given(saved, as_frame):
    data, loaded, fitted, table = saved
    for unit in fitted.points.index:
        expected = fitted.lines(unit, ("A", "C"))
        found = loaded.lines(unit, ("A", "C"), data=table if as_frame else data)
        if as_frame:  # a DataFrame's rows have no file line
            expected = expected.drop(columns="line")
        pd.testing.assert_frame_equal(found, expected)
        np.testing.assert_allclose(found["contribution"].sum(), loaded.networks.connections.loc[unit, "A & C"],
                                   rtol=1e-12)


@pytest.mark.parametrize("change, message", [
    (None, "data: these networks keep no table to find their lines in"),
    (lambda t: t.drop(columns="C"), "data: column 'C' is not in the table"),
    (lambda t: t.assign(A=1 - t["A"]), "data: the table's lines give A & B of this unit a weight of"),
    (lambda t: t[t["who"] != "s1"], "data: the table does not hold this unit's lines"),
    (lambda t: 42, "data: expected a DataFrame, a Dask DataFrame or a file's path, got int"),
])
def test_a_loaded_model_refuses_a_missing_or_other_table(saved, change, message):
    _, loaded, _, table = saved
    with pytest.raises(InputError, match="^" + message):
        loaded.lines("s1", ("A", "B"), data=None if change is None else change(table))
