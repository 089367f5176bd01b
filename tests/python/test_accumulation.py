"""Tests of the accumulation submodule.

Expected numbers come from hand-worked examples or from the small NumPy
references below, which follow the definitions directly (window sums and
grounds recomputed from scratch, no sliding or incremental updates).
"""

import math

import numpy as np
import pytest

from pyliborvik import accumulation as acc
from pyliborvik import adjacency

UNBOUNDED = 2147483647

CODES3 = np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 1.0], [1.0, 0.0, 1.0]])


# --- independent references -------------------------------------------------


def pairs(s):
    """Products s[r]*s[c], r < c, in pair order (c outer, r inner)."""
    return np.array([s[r] * s[c] for c in range(1, len(s)) for r in range(c)])


def fold(a):
    """Fold a p x p matrix to pair order: a[r, c] + a[c, r]."""
    p = a.shape[0]
    return np.array([a[r, c] + a[c, r] for c in range(1, p) for r in range(c)])


def directed_cm(ground, response, weight=1.0):
    m = np.outer(ground, response) + weight / 2 * np.outer(response, response)
    np.fill_diagonal(m, ground * response)
    return m


def undirected_cm(ground, response, weight=1.0):
    return weight * np.outer(response, response) + np.outer(ground, response) + np.outer(response, ground)


def window_start(i, window_back):
    if window_back == UNBOUNDED:
        return 0
    return max(0, i - max(window_back, 1) + 1)


def stanza_reference(codes, window_back, window_forward):
    """Undirected stanza rows, unclamped; all earlier rows' own products removed."""
    n, p = codes.shape
    out = np.zeros((n, p * (p - 1) // 2))
    for i in range(n):
        start = window_start(i, window_back)
        end = n - 1 if (window_forward == UNBOUNDED or i + window_forward >= n) else i + window_forward
        q = pairs(codes[start:end + 1].sum(axis=0))
        if i > start:
            q = q - pairs(codes[start:i].sum(axis=0))
        if end > i:
            q = q - pairs(codes[i + 1:end + 1].sum(axis=0))
        out[i] = q
    return out


def directed_stanza_reference(codes, window_back):
    n, p = codes.shape
    out = np.zeros((n, p * p))
    for i in range(n):
        ground = codes[window_start(i, window_back):i].sum(axis=0)
        out[i] = directed_cm(ground, codes[i]).ravel(order="F")
    return out


def unit_reference(codes, unit_rows, weights_of, ordered, skip_first=True):
    """Accumulator and per-row matrices; weights_of(h) gives the h + 1 weights."""
    p = codes.shape[1]
    total = np.zeros((p, p))
    rows = []
    for h in unit_rows:
        if h == 0 and skip_first:
            continue
        w = np.asarray(weights_of(h), dtype=float)
        ground = (w[:h, None] * codes[:h]).sum(axis=0)
        m = directed_cm(ground, codes[h]) if ordered else undirected_cm(ground, codes[h])
        total += m
        rows.append(m.ravel(order="F"))
    return total, np.array(rows).reshape(len(rows), p * p)


def tensor_reference(tensor, dims, receiver, lookup, unit_rows, codes, times, ordered):
    """Row connection matrices, looking every entry up by its full key."""
    p = codes.shape[1]
    factors = lookup.shape[1]
    default = list(dims) == [2]

    def entry(key):
        return tensor[np.ravel_multi_index(tuple(key), tuple(dims), order="F")]

    rows = []
    for r in unit_rows:
        ground = np.zeros(p)
        for i in range(r - 1, -1, -1):
            if default:
                weight, window = math.trunc(tensor[0]), math.trunc(tensor[1])
            else:
                key = list(lookup[i]) + [0]
                for z in receiver:
                    key[z] = lookup[r][z]
                weight = entry(key)
                window = entry(key[:factors] + [1])
            if times[i] + window > times[r]:
                ground = ground + weight * codes[i]
        w_r = math.trunc(tensor[0]) if default else math.trunc(entry(list(lookup[r]) + [0]))
        m = directed_cm(ground, codes[r], w_r) if ordered else undirected_cm(ground, codes[r], w_r)
        rows.append(m.ravel(order="F"))
    return np.array(rows).reshape(len(rows), p * p)


@pytest.fixture
def counts():
    """Code counts with repeats, so clamping and products above 1 matter."""
    return np.random.default_rng(3).integers(0, 3, size=(23, 4)).astype(float)


@pytest.fixture
def reals():
    return np.random.default_rng(5).uniform(-1.0, 2.0, size=(31, 5))


# --- stanza windows -----------------------------------------------------------


@pytest.mark.parametrize(
    "binary, expected",
    [
        (False, [[1, 0, 0], [1, 1, 2], [1, 2, 1]]),
        (True, [[1, 0, 0], [1, 1, 1], [1, 1, 1]]),
    ],
)
def test_stanza_worked_values(binary, expected):
    np.testing.assert_allclose(acc.accumulate_stanza(CODES3, 2, binary=binary), expected, rtol=0, atol=1e-15)


def test_directed_stanza_worked_values():
    raw = acc.accumulate_stanza(CODES3, 2, binary=False, ordered=True)
    np.testing.assert_allclose(raw[0], [0, 0.5, 0, 0.5, 0, 0, 0, 0, 0], atol=1e-15)
    np.testing.assert_allclose(raw[1], [0, 0, 0, 1, 1, 0.5, 1, 1.5, 0], atol=1e-15)
    clamped = acc.accumulate_stanza(CODES3, 2, binary=True, ordered=True)
    np.testing.assert_allclose(clamped[1], [0, 0, 0, 1, 1, 0.5, 1, 1, 0], atol=1e-15)


def test_stanza_defaults_equal_row_connections(counts, reals):
    for codes in (counts, reals):
        np.testing.assert_array_equal(acc.accumulate_stanza(codes), acc.row_connections(codes))
        np.testing.assert_array_equal(
            acc.accumulate_stanza(codes, binary=False), acc.row_connections(codes, binary=False)
        )
    expected = np.array([pairs(row) for row in counts])
    np.testing.assert_array_equal(acc.row_connections(counts, binary=False), expected)
    np.testing.assert_array_equal(acc.row_connections(counts), np.minimum(expected, 1))


@pytest.mark.parametrize(
    "window_back, window_forward",
    [(0, 0), (2, 0), (4, 0), (3, 2), (1, 3), (5, 30), (UNBOUNDED, 0), (2, UNBOUNDED), (UNBOUNDED, UNBOUNDED),
     (40, 1)],
)
def test_stanza_matches_window_sums(counts, reals, window_back, window_forward):
    # Integer counts must come out exact; real codes to rounding.
    got = acc.accumulate_stanza(counts, window_back, window_forward, binary=False)
    np.testing.assert_array_equal(got, stanza_reference(counts, window_back, window_forward))
    got = acc.accumulate_stanza(reals, window_back, window_forward, binary=False)
    np.testing.assert_allclose(got, stanza_reference(reals, window_back, window_forward), rtol=1e-12, atol=1e-12)
    clamped = acc.accumulate_stanza(reals, window_back, window_forward)
    np.testing.assert_array_equal(clamped, np.where(got > 1, 1.0, got))


@pytest.mark.parametrize("window_back", [1, 3, UNBOUNDED])
@pytest.mark.parametrize("window_forward", [2, 5, UNBOUNDED])
def test_stanza_row_does_not_depend_on_where_the_data_ends(counts, window_back, window_forward):
    # Zero rows after the data complete every forward window without adding
    # anything, so no row may change.
    padded = np.vstack([counts, np.zeros((6, counts.shape[1]))])
    short = acc.accumulate_stanza(counts, window_back, window_forward, binary=False)
    long_ = acc.accumulate_stanza(padded, window_back, window_forward, binary=False)
    np.testing.assert_array_equal(short, long_[: len(counts)])


def test_stanza_window_back_extremes(counts):
    np.testing.assert_array_equal(acc.accumulate_stanza(counts, 0), acc.accumulate_stanza(counts, 1))
    np.testing.assert_array_equal(
        acc.accumulate_stanza(counts, 0, ordered=True), acc.accumulate_stanza(counts, 1, ordered=True)
    )
    # Unbounded looks back to the first row, like any window longer than the data.
    for ordered in (False, True):
        np.testing.assert_array_equal(
            acc.accumulate_stanza(counts, UNBOUNDED, binary=False, ordered=ordered),
            acc.accumulate_stanza(counts, len(counts), binary=False, ordered=ordered),
        )


@pytest.mark.parametrize("window_back", [1, 2, 4, UNBOUNDED])
def test_directed_stanza(counts, window_back):
    raw = acc.accumulate_stanza(counts, window_back, binary=False, ordered=True)
    np.testing.assert_array_equal(raw, directed_stanza_reference(counts, window_back))
    for window_forward in (1, 3, UNBOUNDED):
        np.testing.assert_array_equal(
            acc.accumulate_stanza(counts, window_back, window_forward, binary=False, ordered=True), raw
        )
    # Each pair's two directions together are the undirected backward window.
    folded = np.array([adjacency.fold_directed_network(row) for row in raw])
    np.testing.assert_array_equal(folded, acc.accumulate_stanza(counts, window_back, binary=False))


@pytest.mark.parametrize("ordered, width", [(False, 3), (True, 9)])
def test_stanza_zero_rows(ordered, width):
    assert acc.accumulate_stanza(np.zeros((0, 3)), 3, 2, ordered=ordered).shape == (0, width)
    assert acc.row_connections(np.zeros((0, 3))).shape == (0, 3)
    assert acc.accumulate_stanza(np.ones((4, 1)), 2).shape == (4, 0)


@pytest.mark.parametrize(
    "kwargs, name",
    [({"window_back": -1}, "window_back"), ({"window_forward": -1}, "window_forward"),
     ({"window_forward": -3, "ordered": True}, "window_forward")],
)
def test_stanza_refuses_negative_windows(kwargs, name):
    with pytest.raises(ValueError, match=rf"^accumulate_stanza: {name} must be non-negative"):
        acc.accumulate_stanza(CODES3, **kwargs)


def test_rolling_window_sum(reals):
    got = acc.rolling_window_sum(reals, 2)
    np.testing.assert_array_equal(got[0], reals[0])
    np.testing.assert_allclose(got[1:], reals[1:] + reals[:-1], rtol=1e-14, atol=1e-14)
    for window_size in (0, -4, 1):
        np.testing.assert_array_equal(acc.rolling_window_sum(reals, window_size), reals)
    window = 7
    expected = np.array([reals[max(0, k - window + 1):k + 1].sum(axis=0) for k in range(len(reals))])
    np.testing.assert_allclose(acc.rolling_window_sum(reals, window), expected, rtol=1e-13, atol=1e-13)
    assert acc.rolling_window_sum(np.zeros((0, 3)), 3).shape == (0, 3)


# --- connection matrix and unit accumulation ---------------------------------


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [[0, 1, 1], [0, 0, 0.5], [0, 1.5, 1]]),
        ({"ordered": False}, [[0, 1, 1], [1, 1, 2], [1, 2, 3]]),
        ({"response_weight": 0.0}, [[0, 1, 1], [0, 0, 0], [0, 1, 1]]),
    ],
)
def test_connection_matrix_worked_values(kwargs, expected):
    got = acc.connection_matrix(np.array([1.0, 0, 1]), np.array([0.0, 1, 1]), **kwargs)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-15)


@pytest.mark.parametrize("ordered", [True, False])
def test_connection_matrix_formulas(reals, ordered):
    ground, response = reals[0], reals[1]
    reference = directed_cm if ordered else undirected_cm
    got = acc.connection_matrix(ground, response, 2.5, ordered)
    np.testing.assert_allclose(got, reference(ground, response, 2.5), rtol=1e-14, atol=1e-14)


@pytest.mark.parametrize("weight", [np.inf, -np.inf, np.nan])
def test_connection_matrix_non_finite_weight(weight):
    # The directed matrix is GR + (w/2)*RR with RR's diagonal zeroed first, so a
    # non-finite weight reaches the diagonal as well (w*0 is NaN).
    ground, response = np.array([1.0, 0, 2]), np.array([0.0, 1, 1])
    half_rr = np.outer(response, response)
    np.fill_diagonal(half_rr, 0.0)
    with np.errstate(invalid="ignore"):
        expected = np.outer(ground, response) + weight / 2 * half_rr
        undirected = weight * np.outer(response, response) + np.outer(ground, response) + np.outer(response, ground)
    assert np.isnan(np.diag(expected)).all()
    np.testing.assert_array_equal(acc.connection_matrix(ground, response, weight, True), expected)
    np.testing.assert_array_equal(acc.connection_matrix(ground, response, weight, False), undirected)


@pytest.mark.parametrize("ordered", [True, False])
def test_connection_matrix_length_mismatch(ordered):
    with pytest.raises(RuntimeError, match="^addition: incompatible matrix dimensions: "):
        acc.connection_matrix(np.ones(2), np.ones(3), ordered=ordered)


def decays():
    return {
        "ones": lambda d: np.ones(len(d)),
        "exponential": lambda d: np.exp(-0.5 * d),
        "window list": lambda d: [1.0 if x <= 2 else 0.0 for x in d],
        "int64": lambda d: (d < 3).astype(np.int64),
    }


@pytest.mark.parametrize("name", list(decays()))
@pytest.mark.parametrize("ordered", [True, False])
def test_accumulate_unit_against_reference(reals, name, ordered):
    decay = decays()[name]
    unit_rows = [4, 0, 9, 2, 9, 30]
    total, _ = unit_reference(reals, unit_rows, lambda h: decay(np.arange(h, -1, -1.0)), ordered)
    expected = total.ravel(order="F") if ordered else fold(total)
    got = acc.accumulate_unit(reals, unit_rows, decay, ordered)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


def test_accumulate_unit_ones_use_plain_sum_of_earlier_rows(counts):
    h = 6
    got = acc.accumulate_unit(counts, [h], lambda d: np.ones(len(d)), True)
    expected = directed_cm(counts[:h].sum(axis=0), counts[h])
    np.testing.assert_array_equal(got, expected.ravel(order="F"))


def test_undirected_unit_is_twice_the_folded_directed(reals):
    decay = decays()["exponential"]
    rows = [3, 7, 12]
    directed = acc.accumulate_unit(reals, rows, decay, True)
    undirected = acc.accumulate_unit(reals, rows, decay, False)
    np.testing.assert_allclose(undirected, 2 * adjacency.fold_directed_network(directed), rtol=1e-12, atol=1e-12)


def test_accumulate_unit_callback_arguments(counts):
    seen = []

    def decay(distances):
        seen.append(distances.copy())
        assert isinstance(distances, np.ndarray) and distances.dtype == np.float64 and distances.ndim == 1
        distances[:] = -7.0  # a fresh array: writing into it changes nothing else
        return np.ones(len(distances))

    acc.accumulate_unit(counts, [3, 0, 1], decay)
    assert len(seen) == 2
    np.testing.assert_array_equal(seen[0], [3, 2, 1, 0])
    np.testing.assert_array_equal(seen[1], [1, 0])
    # The second call would differ if the callable had written into shared data.
    np.testing.assert_array_equal(
        acc.accumulate_unit(counts, [3], decay), acc.accumulate_unit(counts, [3], lambda d: np.ones(len(d)))
    )


def test_accumulate_unit_row_zero_and_empty(counts):
    def never(_):
        raise AssertionError("decay_fn called")

    np.testing.assert_array_equal(acc.accumulate_unit(counts, [0, 0], never), np.zeros(6))
    np.testing.assert_array_equal(acc.accumulate_unit(counts, [], never, True), np.zeros(16))


def test_with_rows_callback_arguments_and_row_zero():
    calls = []

    def decay(unit_row, ground_indices):
        calls.append((unit_row, ground_indices.copy()))
        assert type(unit_row) is int
        assert ground_indices.dtype == np.int64 and ground_indices.ndim == 1
        return np.ones(len(ground_indices))

    codes = np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 1.0]])
    result = acc.accumulate_unit_with_rows(codes, [0], decay, True)
    assert len(calls) == 1 and calls[0][0] == 0
    np.testing.assert_array_equal(calls[0][1], [0])
    expected_row = np.zeros(9)
    expected_row[[1, 3]] = 0.5
    np.testing.assert_array_equal(result.row_networks, [expected_row])

    calls.clear()
    acc.accumulate_unit_with_rows(codes, [1, 0], decay)
    assert [c[0] for c in calls] == [1, 0]
    np.testing.assert_array_equal(calls[0][1], [0, 1])


@pytest.mark.parametrize("ordered", [True, False])
def test_with_rows_against_reference(reals, ordered):
    def decay(unit_row, ground_indices):
        return 1.0 / (1.0 + unit_row - ground_indices)

    unit_rows = [5, 0, 17, 5, 2]
    result = acc.accumulate_unit_with_rows(reals, unit_rows, decay, ordered)
    total, rows = unit_reference(
        reals, unit_rows, lambda h: decay(h, np.arange(h + 1)), ordered, skip_first=False
    )
    np.testing.assert_allclose(result.row_networks, rows, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(
        result.networks, total.ravel(order="F") if ordered else fold(total), rtol=1e-12, atol=1e-12
    )
    # The unit vector is the sum of the row matrices, folded when undirected.
    summed = result.row_networks.sum(axis=0)
    expected = summed if ordered else adjacency.fold_directed_network(summed)
    np.testing.assert_allclose(result.networks, expected, rtol=1e-12, atol=1e-12)
    # Apart from row 0's own term, the same as accumulate_unit.
    without_zero = [h for h in unit_rows if h != 0]
    np.testing.assert_allclose(
        acc.accumulate_unit_with_rows(reals, without_zero, decay, ordered).networks,
        acc.accumulate_unit(reals, without_zero, lambda d: 1.0 / (1.0 + d), ordered),
        rtol=1e-12, atol=1e-12,
    )


def test_with_rows_empty_unit():
    result = acc.accumulate_unit_with_rows(CODES3, [], lambda h, g: g, True)
    np.testing.assert_array_equal(result.networks, np.zeros(9))
    assert result.row_networks.shape == (0, 9)
    assert repr(result) == "<UnitNetworks networks len=9 row_networks=0x9>"
    undirected = acc.accumulate_unit_with_rows(CODES3, [], lambda h, g: g)
    np.testing.assert_array_equal(undirected.networks, np.zeros(3))


class DecayError(Exception):
    pass


def unit_call(codes, unit_rows, result_of):
    """accumulate_unit with a callable returning result_of(n_weights)."""
    return acc.accumulate_unit(codes, unit_rows, lambda d: result_of(len(d)))


def rows_call(codes, unit_rows, result_of):
    return acc.accumulate_unit_with_rows(codes, unit_rows, lambda h, g: result_of(len(g)))


@pytest.mark.parametrize("call", [unit_call, rows_call])
def test_decay_exception_passes_through_unchanged(call):
    raised = DecayError("from the decay")

    def fail(_):
        raise raised

    with pytest.raises(DecayError) as info:
        call(CODES3, [2], fail)
    assert info.value is raised


@pytest.mark.parametrize("call", [unit_call, rows_call])
@pytest.mark.parametrize("offset", [-1, 1, -3])
def test_decay_wrong_length_is_runtime_error(call, offset):
    with pytest.raises(RuntimeError, match=r"^each_col\(\): incompatible size; expected 3x1, got "):
        call(CODES3, [2], lambda n: np.ones(n + offset))


@pytest.mark.parametrize("call", [unit_call, rows_call])
@pytest.mark.parametrize(
    "result_of",
    [lambda n: "weights", lambda n: None, lambda n: 1.0, lambda n: np.ones((n, 1)), lambda n: [[1.0] * n],
     lambda n: ["a"] * n, lambda n: {"w": 1}],
    ids=["str", "None", "scalar", "column", "nested list", "str list", "dict"],
)
def test_decay_wrong_kind_is_runtime_error(call, result_of):
    with pytest.raises(RuntimeError, match="decay_fn must return a 1-D array"):
        call(CODES3, [2], result_of)


@pytest.mark.parametrize("call", [unit_call, rows_call])
def test_decay_results_convertible_to_float64_are_accepted(call):
    reference = call(CODES3, [1, 2], lambda n: np.ones(n))
    for result_of in (lambda n: [1] * n, lambda n: tuple([1.0] * n), lambda n: np.ones(n, np.float32),
                      lambda n: np.ones(2 * n)[::2]):
        got = call(CODES3, [1, 2], result_of)
        if call is unit_call:
            np.testing.assert_array_equal(got, reference)
        else:
            np.testing.assert_array_equal(got.row_networks, reference.row_networks)


def test_decay_not_callable_is_type_error():
    with pytest.raises(TypeError):
        acc.accumulate_unit(CODES3, [1], 3)
    with pytest.raises(TypeError):
        acc.accumulate_unit_with_rows(CODES3, [1], "decay")


@pytest.mark.parametrize(
    "function, unit_rows, error, message",
    [
        (acc.accumulate_unit, [1, -1], ValueError,
         r"^accumulate_unit: unit_rows\[1\] = -1 is negative"),
        (acc.accumulate_unit_with_rows, [-2], ValueError,
         r"^accumulate_unit_with_rows: unit_rows\[0\] = -2 is negative"),
        (acc.accumulate_unit, [1, 3], IndexError, r"^Mat::row\(\): index out of bounds$"),
        (acc.accumulate_unit_with_rows, [1, 3], IndexError, r"^Mat::elem\(\): index out of bounds$"),
    ],
)
def test_unit_rows_refused_before_any_call(function, unit_rows, error, message):
    def never(*_):
        raise AssertionError("decay_fn called")

    with pytest.raises(error, match=message):
        function(CODES3, unit_rows, never)


def test_row_zero_of_empty_codes():
    empty = np.zeros((0, 3))
    np.testing.assert_array_equal(acc.accumulate_unit(empty, [0], lambda d: d), np.zeros(3))
    with pytest.raises(IndexError):
        acc.accumulate_unit_with_rows(empty, [0], lambda h, g: np.ones(1))


def test_non_finite_response_weight_spoils_the_ground():
    # The response row's own weight is applied and then taken off again.
    got = acc.accumulate_unit(CODES3, [2], lambda d: np.where(d == 0, np.inf, 1.0), True)
    assert np.isnan(got).any()


# --- tensor accumulation -------------------------------------------------------


@pytest.mark.parametrize(
    "indices, dims, expected",
    [([1, 2], [3, 4], 7), ([], [], 0), ([5], [2], 5), ([2, 1, 3], [4, 3, 5], 2 + 4 + 36)],
)
def test_flat_index(indices, dims, expected):
    assert acc.flat_index(indices, dims) == expected


def test_flat_index_matches_fortran_order():
    rng = np.random.default_rng(1)
    dims = (3, 4, 2, 5)
    for _ in range(20):
        idx = tuple(int(rng.integers(0, d)) for d in dims)
        assert acc.flat_index(list(idx), list(dims)) == np.ravel_multi_index(idx, dims, order="F")


def test_flat_index_length_mismatch():
    with pytest.raises(ValueError, match=r"^Number of indices must match number of dimensions\.$"):
        acc.flat_index([1], [2, 3])


def default_call(tensor, unit_rows, codes, times, lookup=None, ordered=True):
    lookup = np.zeros((len(codes), 1), np.int32) if lookup is None else lookup
    return acc.apply_tensor_unit(np.asarray(tensor, float), [2], [], [], [], lookup, unit_rows, codes,
                                 np.asarray(times, float), ordered)


def test_tensor_default_mode_window(counts):
    codes = counts[:4]
    result = default_call([1.0, 2.0], [3], codes, [0, 1, 2, 3])
    # Only row 2 is inside the window (3 - 2 < 2; 3 - 1 = 2 is not).
    expected = directed_cm(codes[2], codes[3]).ravel(order="F")
    np.testing.assert_array_equal(result.row_connection_counts, [expected])
    np.testing.assert_array_equal(result.connection_counts, expected)
    assert repr(result) == "<TensorNetworks connection_counts len=16 row_connection_counts=1x16>"


def test_tensor_default_mode_truncates(counts):
    result = default_call([0.5, 2.7], [1, 2, 3], counts[:4], [0, 1, 2, 3])
    np.testing.assert_array_equal(result.row_connection_counts, np.zeros((3, 16)))
    # Weight 2.9 acts as 2; window 2.7 as 2.
    weighted = default_call([2.9, 2.7], [3], counts[:4], [0, 1, 2, 3])
    expected = directed_cm(2 * counts[2], counts[3], 2.0).ravel(order="F")
    np.testing.assert_array_equal(weighted.connection_counts, expected)


def test_tensor_default_mode_reads_only_two_entries(counts):
    times = np.arange(10.0)
    short = default_call([1.0, 3.0], [4, 9], counts[:10], times)
    long_ = default_call([1.0, 3.0, 99.0, -5.0], [4, 9], counts[:10], times)
    np.testing.assert_array_equal(short.row_connection_counts, long_.row_connection_counts)


def test_tensor_default_mode_equal_times_and_no_early_stop(counts):
    codes = counts[:5]
    # Rows 1 and 3 share the response's time; row 2 lies far in the future.
    times = [0.0, 4.0, 9.0, 4.0, 4.0]
    result = default_call([1.0, 1.0], [4], codes, times)
    expected = directed_cm(codes[1] + codes[2] + codes[3], codes[4]).ravel(order="F")
    np.testing.assert_array_equal(result.connection_counts, expected)


def test_tensor_unordered_is_symmetric_and_folds_to_twice_directed(counts):
    times = np.arange(12.0)
    undirected = default_call([1.0, 4.0], [3, 7, 11], counts[:12], times, ordered=False)
    directed = default_call([1.0, 4.0], [3, 7, 11], counts[:12], times)
    square = undirected.connection_counts.reshape(4, 4, order="F")
    np.testing.assert_array_equal(square, square.T)
    np.testing.assert_array_equal(
        adjacency.fold_directed_network(undirected.connection_counts),
        2 * adjacency.fold_directed_network(directed.connection_counts),
    )
    # The weight models' Product aggregation folds the same rows the same way.
    np.testing.assert_array_equal(
        acc.aggregate_row_connections(directed.row_connection_counts, 4, False, "product"),
        adjacency.fold_directed_network(directed.connection_counts),
    )


def test_tensor_empty_unit(counts):
    result = default_call([1.0, 2.0], [], counts, np.arange(len(counts), dtype=float))
    np.testing.assert_array_equal(result.connection_counts, np.zeros(16))
    assert result.row_connection_counts.shape == (0, 16)


@pytest.fixture
def multimodal():
    """Two factors (speaker: 3 levels, modality: 2) and the mode axis."""
    rng = np.random.default_rng(9)
    n = 14
    dims = [3, 2, 2]
    tensor = np.empty(12)
    tensor.reshape(dims, order="F")[:, :, 0] = rng.uniform(0.2, 3.5, size=(3, 2))  # weights
    tensor.reshape(dims, order="F")[:, :, 1] = rng.uniform(0.5, 6.0, size=(3, 2))  # windows
    lookup = np.column_stack([rng.integers(0, 3, n), rng.integers(0, 2, n)]).astype(np.int32)
    codes = rng.integers(0, 3, size=(n, 4)).astype(float)
    times = np.sort(rng.uniform(0, 12, n))
    return tensor, dims, lookup, codes, times


@pytest.mark.parametrize("receiver", [[], [0], [1], [0, 1], [1, 1]])
@pytest.mark.parametrize("ordered", [True, False])
def test_tensor_against_reference(multimodal, receiver, ordered):
    tensor, dims, lookup, codes, times = multimodal
    unit_rows = [13, 2, 7, 0, 7]
    result = acc.apply_tensor_unit(tensor, dims, [0], receiver, [2], lookup, unit_rows, codes, times, ordered)
    rows = tensor_reference(tensor, dims, receiver, lookup, unit_rows, codes, times, ordered)
    np.testing.assert_allclose(result.row_connection_counts, rows, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(result.connection_counts, rows.sum(axis=0), rtol=1e-12, atol=1e-12)


def test_tensor_sender_and_mode_lists_do_not_matter(multimodal):
    tensor, dims, lookup, codes, times = multimodal
    a = acc.apply_tensor_unit(tensor, dims, [], [1], [], lookup, [5, 9], codes, times)
    b = acc.apply_tensor_unit(tensor, dims, [0, 1, 7], [1], [-3, 2], lookup, [5, 9], codes, times)
    np.testing.assert_array_equal(a.row_connection_counts, b.row_connection_counts)
    with pytest.raises(TypeError):
        acc.apply_tensor_unit(tensor, dims, None, [1], [], lookup, [5], codes, times)


def tensor_args(multimodal, **changes):
    tensor, dims, lookup, codes, times = multimodal
    args = dict(tensor=tensor, dims=dims, dims_sender=[], dims_receiver=[], dims_mode=[],
                context_lookup=lookup, unit_rows=[3, 8], codes=codes, times=times)
    args.update(changes)
    return args


def bad_lookup(multimodal, row, column, value):
    lookup = multimodal[2].copy()
    lookup[row, column] = value
    return lookup


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (lambda m: {"unit_rows": [3, -1]}, ValueError, r"^apply_tensor_unit: unit_rows\[1\] = -1 is negative"),
        (lambda m: {"dims": [3, 2]}, ValueError, r"^Number of indices must match number of dimensions\.$"),
        (lambda m: {"dims": [3, 2, 2], "tensor": np.ones(11)}, ValueError,
         r"^apply_tensor_unit: the product of dims must equal len\(tensor\) = 11$"),
        (lambda m: {"dims": [6, 2, 1], "tensor": np.ones(12)}, ValueError,
         r"^apply_tensor_unit: the last \(mode\) axis of dims must hold at least 2"),
        (lambda m: {"dims": [-3, -2, 2]}, ValueError, r"^apply_tensor_unit: dims\[0\] = -3 must be at least 1$"),
        (lambda m: {"dims_receiver": [2]}, ValueError,
         r"^apply_tensor_unit: dims_receiver holds 2, outside the 2 context factors$"),
        (lambda m: {"context_lookup": bad_lookup(m, 1, 0, 3)}, ValueError,
         r"^apply_tensor_unit: context_lookup\[1, 0\] = 3 is outside the levels 0\.\.2 of dims\[0\]$"),
        (lambda m: {"context_lookup": bad_lookup(m, 8, 1, -1)}, ValueError,
         r"^apply_tensor_unit: context_lookup\[8, 1\] = -1 is outside the levels 0\.\.1 of dims\[1\]$"),
        (lambda m: {"times": m[4][:8]}, IndexError,
         r"^apply_tensor_unit: unit row 8 has no entry in times \(8 entries\)$"),
        (lambda m: {"context_lookup": m[2][:8]}, IndexError, r"^Mat::operator\(\): index out of bounds$"),
        (lambda m: {"codes": m[3][:8]}, IndexError, r"^Mat::row\(\): index out of bounds$"),
        (lambda m: {"dims": [2], "tensor": np.ones(1)}, ValueError,
         r"^apply_tensor_unit: the default mode \(dims = \[2\]\) needs a tensor of at least 2 entries"),
    ],
)
def test_tensor_refusals(multimodal, changes, error, message):
    with pytest.raises(error, match=message):
        acc.apply_tensor_unit(**tensor_args(multimodal, **changes(multimodal)))


def test_tensor_levels_after_the_last_unit_row_are_not_read(multimodal):
    # Rows past the unit's last response row are never looked up.
    lookup = bad_lookup(multimodal, 12, 0, 50)
    got = acc.apply_tensor_unit(**tensor_args(multimodal, context_lookup=lookup))
    want = acc.apply_tensor_unit(**tensor_args(multimodal))
    np.testing.assert_array_equal(got.connection_counts, want.connection_counts)


def test_tensor_receiver_levels_of_ground_rows_are_not_read(multimodal):
    # With factor 0 taken from the response, a ground row's own level of that
    # factor is never looked up, so an out-of-range value there is harmless.
    tensor, dims, lookup, codes, times = multimodal
    lookup = bad_lookup(multimodal, 1, 0, 7)
    got = acc.apply_tensor_unit(**tensor_args(multimodal, context_lookup=lookup, dims_receiver=[0]))
    rows = tensor_reference(tensor, dims, [0], lookup, [3, 8], codes, times, True)
    np.testing.assert_allclose(got.row_connection_counts, rows, rtol=1e-12, atol=1e-12)
    # The same level on a response row is read (it is part of the response key).
    with pytest.raises(ValueError, match=r"^apply_tensor_unit: context_lookup\[3, 0\] = 7 is outside"):
        acc.apply_tensor_unit(**tensor_args(multimodal, context_lookup=bad_lookup(multimodal, 3, 0, 7),
                                            dims_receiver=[0]))


# --- weight models -------------------------------------------------------------

ROW_CONN = np.array([[0.0, 2.0, 1.0, 0.0]])  # X[0][1] = 1, X[1][0] = 2


@pytest.mark.parametrize(
    "weight, ordered, expected",
    [
        ("binary", False, [1.0]),
        ("product", False, [3.0]),
        ("sqrt", False, [math.sqrt(3)]),
        ("log1p", False, [math.log(4)]),
        ("binary", True, [0, 2, 1, 0]),
        ("product", True, [0, 2, 1, 0]),
        ("sqrt", True, [0, math.sqrt(2), 1, 0]),
        ("log", True, [0, math.log(3), math.log(2), 0]),
    ],
)
def test_weight_models_worked_values(weight, ordered, expected):
    np.testing.assert_allclose(acc.aggregate_row_connections(ROW_CONN, 2, ordered, weight), expected, rtol=1e-15)
    np.testing.assert_allclose(acc.finalize_row_connections(ROW_CONN, 2, ordered, weight), [expected], rtol=1e-15)


@pytest.fixture
def row_conn():
    rng = np.random.default_rng(2)
    return rng.integers(0, 4, size=(7, 16)).astype(float) * rng.uniform(0.3, 1.0, size=(7, 16))


@pytest.mark.parametrize("ordered", [True, False])
def test_boolean_weights_are_binary_and_product(row_conn, ordered):
    for flag, name in ((True, "binary"), (False, "product")):
        np.testing.assert_array_equal(
            acc.finalize_row_connections(row_conn, 4, ordered, flag),
            acc.finalize_row_connections(row_conn, 4, ordered, name),
        )


@pytest.mark.parametrize("spelling", ["LOG1P", "Log", "log1p", "lOg"])
def test_weight_names_ignore_case(row_conn, spelling):
    np.testing.assert_allclose(
        acc.aggregate_row_connections(row_conn, 4, False, spelling),
        np.log1p(np.array([fold(r.reshape(4, 4, order="F")) for r in row_conn])).sum(axis=0),
        rtol=1e-13,
    )


@pytest.mark.parametrize("weight", [True, False, "binary", "product", "sqrt", "log1p"])
@pytest.mark.parametrize("ordered", [True, False])
def test_finalized_rows_sum_to_aggregate(row_conn, weight, ordered):
    rows = acc.finalize_row_connections(row_conn, 4, ordered, weight)
    assert rows.shape == (7, 16 if ordered else 6)
    np.testing.assert_allclose(rows.sum(axis=0), acc.aggregate_row_connections(row_conn, 4, ordered, weight),
                               rtol=1e-14)


def test_undirected_weights_apply_after_folding(row_conn):
    folded = np.array([fold(r.reshape(4, 4, order="F")) for r in row_conn])
    np.testing.assert_allclose(acc.finalize_row_connections(row_conn, 4, False, "sqrt"), np.sqrt(folded),
                               rtol=1e-14)
    np.testing.assert_array_equal(acc.finalize_row_connections(row_conn, 4), np.minimum(folded, 1))


@pytest.mark.parametrize("ordered, width", [(False, 6), (True, 16)])
def test_weight_models_zero_rows(ordered, width):
    np.testing.assert_array_equal(acc.aggregate_row_connections(np.zeros((0, 16)), 4, ordered), np.zeros(width))
    assert acc.finalize_row_connections(np.zeros((0, 16)), 4, ordered).shape == (0, width)


@pytest.mark.parametrize("n_codes, ordered, width", [(0, True, 0), (0, False, 0), (1, True, 1), (1, False, 0)])
def test_weight_models_fewer_than_two_codes(n_codes, ordered, width):
    rows = np.full((3, n_codes * n_codes), 4.0)
    assert acc.finalize_row_connections(rows, n_codes, ordered).shape == (3, width)
    np.testing.assert_array_equal(acc.aggregate_row_connections(rows, n_codes, ordered), np.full(width, 12.0))


def test_unknown_weight_model():
    message = "Unknown weight model 'Max'; expected one of 'binary', 'product', 'sqrt', 'log1p'."
    for function in (acc.aggregate_row_connections, acc.finalize_row_connections):
        with pytest.raises(ValueError) as info:
            function(np.zeros((0, 4)), 2, weight="Max")
        assert str(info.value) == message
        with pytest.raises(TypeError):
            function(ROW_CONN, 2, weight=1)


@pytest.mark.parametrize("ordered", [True, False])
@pytest.mark.parametrize("columns", [3, 5, 9])
def test_row_length_inconsistent_with_n_codes(ordered, columns):
    for function in (acc.aggregate_row_connections, acc.finalize_row_connections):
        with pytest.raises(RuntimeError):
            function(np.ones((2, columns)), 2, ordered)


def test_negative_n_codes():
    with pytest.raises(ValueError, match=r"^finalize_row_connections: n_codes must be non-negative, got -2$"):
        acc.finalize_row_connections(np.zeros((0, 4)), -2)
    with pytest.raises(ValueError, match=r"^aggregate_row_connections: n_codes must be non-negative, got -2$"):
        acc.aggregate_row_connections(np.zeros((0, 4)), -2)


@pytest.mark.parametrize("n_codes, ordered", [(46341, True), (46342, False), (65536, False), (2**31 - 1, True)])
def test_n_codes_beyond_32_bit_row_lengths_are_refused(n_codes, ordered):
    # an empty row_conn must not turn a huge n_codes into gigabytes of zeros
    for function in (acc.aggregate_row_connections, acc.finalize_row_connections):
        with pytest.raises(ValueError, match=rf"^{function.__name__}: n_codes = {n_codes} is too large"):
            function(np.zeros((0, 0)), n_codes, ordered)


@pytest.mark.parametrize("n_codes, ordered, length", [(46340, True, 46340**2), (46341, False, 1073720970)])
def test_largest_32_bit_row_length_is_still_accepted(n_codes, ordered, length):
    assert acc.finalize_row_connections(np.zeros((0, 0)), n_codes, ordered).shape == (0, length)


def test_negative_entries_give_nan_without_error():
    rows = np.array([[0.0, -2.0, -3.0, 0.0]])
    assert np.isnan(acc.aggregate_row_connections(rows, 2, True, "sqrt")[1:3]).all()
    assert np.isnan(acc.aggregate_row_connections(rows, 2, False, "log1p")).all()


# --- registration ----------------------------------------------------------------


def test_defaults_and_keywords(counts):
    np.testing.assert_array_equal(
        acc.accumulate_stanza(codes=counts), acc.accumulate_stanza(counts, 1, 0, True, False)
    )
    g, r = np.array([1.0, 0, 1]), np.array([0.0, 1, 1])
    np.testing.assert_array_equal(acc.connection_matrix(ground=g, response=r), acc.connection_matrix(g, r, 1.0, True))
    np.testing.assert_array_equal(acc.rolling_window_sum(counts), counts)
    with pytest.raises(TypeError):
        acc.accumulate_stanza(counts, binary=1)
