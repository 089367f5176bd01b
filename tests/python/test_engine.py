"""The analysis layer's private accumulation entry point, against a plain loop and the table path."""

import numpy as np
import pandas as pd
import pytest

from pyliborvik import analysis
from pyliborvik._pyliborvik import _engine


def reference_networks(codes, line_rows, starts, line_units, n_units, window, directed, binary):
    """Plain loops: each grouped line against the window of lines before it in its conversation."""
    p = codes.shape[1]
    width = p * p if directed else p * (p - 1) // 2
    out = np.zeros((n_units, width))
    grouped = codes[line_rows]
    ends = list(starts[1:]) + [len(grouped)]
    for first, end in zip(starts, ends):
        for k in range(first, end):
            start = first if window == 0 else max(first, k - window + 1)
            ground = grouped[start:k].sum(axis=0)
            response = grouped[k]
            if directed:  # entry a + b * p: ground code a to response code b
                net = np.array([ground[a] * response[b] + (0 if a == b else 0.5 * response[a] * response[b])
                                for b in range(p) for a in range(p)])
            else:
                total = ground + response
                net = np.array([total[r] * total[c] - ground[r] * ground[c] for c in range(1, p) for r in range(c)])
            if binary:
                net = np.where(net > 1.0, 1.0, net)
            out[line_units[k]] += net
    return out


def grouped_lines(seed, n_lines=60, n_codes=4, n_units=5, counts=False):
    rng = np.random.default_rng(seed)
    codes = rng.poisson(1.2, (n_lines, n_codes)).astype(float) if counts else \
        (rng.random((n_lines, n_codes)) < 0.4).astype(float)
    conversation = rng.integers(0, 6, n_lines)
    units = rng.integers(0, n_units, n_lines)
    order = np.argsort(conversation, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(conversation[order]) != 0])
    return codes, order, starts, units[order], n_units


@pytest.mark.parametrize("window", [1, 2, 4, 0])
@pytest.mark.parametrize("directed, binary, counts", [(False, True, False), (True, True, False),
                                                      (False, False, True), (True, False, True),
                                                      (True, True, True)])
def test_matches_plain_loops(window, directed, binary, counts):
    codes, order, starts, units, n_units = grouped_lines(window + 10 * directed, counts=counts)
    expected = reference_networks(codes, order, starts, units, n_units, window, directed, binary)
    got = _engine.accumulate_conversations(codes, starts, units, n_units, order, window, directed, binary)
    np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-13)
    # Lines already in grouped order need no line_rows.
    in_order = _engine.accumulate_conversations(codes[order], starts, units, n_units, None, window, directed, binary)
    np.testing.assert_array_equal(in_order, got)


def test_window_zero_reaches_the_conversation_start_and_no_further():
    codes = np.array([[1.0, 1, 0], [0, 1, 1], [1, 0, 1], [1, 1, 0]])
    # Two conversations: lines 0-2 and line 3 alone (its only network is itself).
    got = _engine.accumulate_conversations(codes, np.array([0, 3]), np.array([0, 0, 0, 1]), 2, None, 0, False, False)
    # Line 0: [1, 0, 0]; line 1 with 0: window (1, 2, 1) less (1, 1, 0): [1, 1, 2];
    # line 2 with 0 and 1: window (2, 2, 2) less (1, 2, 1): 4 - 2, 4 - 1, 4 - 2.
    np.testing.assert_array_equal(got, [[1 + 1 + 2, 0 + 1 + 3, 0 + 2 + 2], [1, 0, 0]])


@pytest.mark.parametrize("directed, binary, window", [(False, True, 4), (True, False, 3)])
def test_matches_the_table_accumulation(directed, binary, window):
    rng = np.random.default_rng(5)
    n = 400
    table = pd.DataFrame({
        "unit": [f"u{k:02d}" for k in rng.integers(0, 12, n)],
        "conv": rng.integers(0, 9, n),
        **{c: rng.poisson(0.8, n) for c in "ABCD"},
    })
    networks = analysis.accumulate_networks(table, "unit", "conv", list("ABCD"), window=window,
                                            directed=directed, binary=binary)
    # Conversations numbered by first appearance, lines kept in table order inside each.
    conversation = pd.factorize(table["conv"])[0]
    order = np.argsort(conversation, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(conversation[order]) != 0])
    unit_index = {u: i for i, u in enumerate(networks.connections.index)}
    units = table["unit"].map(unit_index).to_numpy()[order]
    got = _engine.accumulate_conversations(table[list("ABCD")].to_numpy(float), starts, units, len(unit_index),
                                           order, window, directed, binary)
    np.testing.assert_allclose(got, networks.connections.to_numpy(), rtol=1e-13)


def test_empty_input_gives_zero_networks():
    got = _engine.accumulate_conversations(np.zeros((0, 3)), np.zeros(0, np.int64), np.zeros(0, np.int64), 2)
    np.testing.assert_array_equal(got, np.zeros((2, 3)))


@pytest.mark.parametrize("kwargs, message", [
    ({"window": -1}, "window must be non-negative"),
    ({"starts": [1, 3]}, "conversation_starts must begin with 0"),
    ({"starts": [0, 3, 3]}, r"conversation_starts\[2\] = 3"),
    ({"starts": [0, 9]}, r"conversation_starts\[1\] = 9"),
    ({"units": [0, 1, 2, 3, 0]}, r"line_units\[3\] = 3 is outside 0..2"),
    ({"units": [0, 1]}, "line_units has 2 entries for 5 lines"),
    ({"rows": [0, 1, 2, 3, 5]}, r"line_rows\[4\] = 5"),
    ({"n_units": -1}, "n_units must be non-negative"),
])
def test_bad_arguments_name_the_argument(kwargs, message):
    codes = np.ones((5, 3))
    args = {"starts": [0, 2], "units": [0, 1, 2, 0, 1], "rows": [4, 3, 2, 1, 0], "n_units": 3, "window": 2}
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        _engine.accumulate_conversations(codes, np.array(args["starts"]), np.array(args["units"]), args["n_units"],
                                         np.array(args["rows"]), args["window"])


def test_arguments_are_left_untouched():
    codes, order, starts, units, n_units = grouped_lines(3)
    copies = [a.copy() for a in (codes, order, starts, units)]
    _engine.accumulate_conversations(codes, starts, units, n_units, order, 3, True, True)
    for before, after in zip(copies, (codes, order, starts, units)):
        np.testing.assert_array_equal(before, after)
