"""Hypothesis strategies for every public function of the extension.

Each entry of CASES describes one function: its parameters with their declared
kinds, the kind of its result, and a strategy that draws well-formed arguments
(random shapes including empty ones, NaN, +-Inf, huge and tiny values, extreme
ints) together with a check of the result's kind and exact shape for those
arguments. `calls()` adds the malformed side: with some probability one
argument is replaced by a value of the wrong kind (wrong dtype or dimensions,
None, strings, lists with wrong elements, misbehaving decay callables), and
arguments are passed positionally, by keyword or left at their defaults.

Ints that size loops (window lengths, lag counts, group counts, lambda counts)
are drawn from small ranges; extreme values are used only where the library
refuses them or clamps them cheaply.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from fuzzkit import (DecayBoom, assert_dict, assert_float, assert_i64m, assert_int, assert_kind, assert_record,
                     assert_rm, assert_rv, assert_str_list, code_repr)

I32_MAX = 2**31 - 1
I32_MIN = -(2**31)
INT_EDGES = [I32_MIN, I32_MIN + 1, -1, 0, 1, I32_MAX - 1, I32_MAX]

SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, math.nan, math.inf, -math.inf, 1.7976931348623157e308,
                  -1.7976931348623157e308, 1e200, -1e200, 1e-300, 5e-324, -5e-324, 2.2250738585072014e-308]

# --- Element and array strategies ---------------------------------------------------

COUNTS = st.integers(0, 3).map(float)
PLAIN = st.floats(-10, 10, allow_nan=False, allow_infinity=False)
WILD = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(), st.floats(-1e3, 1e3))
FINITE_WILD = st.one_of(st.sampled_from([x for x in SPECIAL_FLOATS if math.isfinite(x)]),
                        st.floats(allow_nan=False, allow_infinity=False), st.floats(-1e3, 1e3))
# Counts and plain reals dominate so that most calls reach the numerical core.
FLAVOURS = [COUNTS, COUNTS, PLAIN, PLAIN, FINITE_WILD, WILD]

any_float = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(), st.floats(-5, 5))


@st.composite
def layout(draw, a):
    """The same values in C order, Fortran order or as a strided view."""
    choice = draw(st.sampled_from(["C", "C", "C", "F", "strided"]))
    if choice == "F":
        return np.asfortranarray(a)
    if choice == "strided" and a.ndim >= 1:
        big = np.zeros(tuple(2 * s for s in a.shape), dtype=a.dtype)
        view = big[tuple(slice(None, None, 2) for _ in a.shape)]
        view[...] = a
        return view
    return np.ascontiguousarray(a)


def _fill(draw):
    # Mostly independent elements; sometimes Hypothesis' default, which fills
    # much of the array with one value (constant columns, zero variance).
    return draw(st.sampled_from([st.nothing(), st.nothing(), None]))


@st.composite
def mat(draw, rows, cols, elements=None):
    elements = elements if elements is not None else draw(st.sampled_from(FLAVOURS))
    a = draw(hnp.arrays(np.float64, (rows, cols), elements=elements, fill=_fill(draw)))
    return draw(layout(a))


@st.composite
def vec(draw, n, elements=None):
    elements = elements if elements is not None else draw(st.sampled_from(FLAVOURS))
    a = draw(hnp.arrays(np.float64, (n,), elements=elements, fill=_fill(draw)))
    return draw(layout(a))


def dim(lo=0, hi=6):
    return st.integers(lo, hi)


def near(n, spread=2, lo=0):
    """Sizes around n: mostly n itself, sometimes a little off."""
    return st.one_of(st.just(n), st.just(n), st.integers(max(lo, n - spread), n + spread))


def small_int(lo=-3, hi=12):
    return st.one_of(st.integers(lo, hi), st.sampled_from(INT_EDGES))


def indices(n, extra=3, max_size=5):
    """Lists of row indices into n rows: mostly valid, sometimes out of range."""
    valid = st.integers(0, max(n - 1, 0))
    wild = st.one_of(st.integers(-extra, n + extra), st.sampled_from([I32_MIN, -1, I32_MAX]))
    return st.lists(st.one_of(valid, valid, valid, wild), max_size=max_size)


# --- Malformed values, by parameter kind ------------------------------------------------


def _bad_arrays():
    return [
        np.zeros(3), np.zeros((2, 2, 2)), np.array(1.0), np.ones((2, 2), complex), np.array([["a", "b"]]),
        np.array([[None, 1.0]], dtype=object), np.ones((2, 3), np.int64), np.ones((2, 3), np.float32),
        np.ones((3, 2), bool), np.zeros((0, 0)), np.full((2, 2), np.iinfo(np.uint64).max, np.uint64),
        np.full((2, 2), np.inf, np.float16), np.arange(12.0).reshape(3, 4)[:, ::2], np.ones((1, 4), np.int8),
    ]


BAD = {
    "M": st.sampled_from([None, "abc", 3, 2.5, True, [[1.0, 2.0], [3.0, 4.0]], [], np.float64(2.0)]
                         + _bad_arrays()),
    "V": st.sampled_from([None, "abc", 1.0, [1.0, 2.0], (1.0,), np.zeros((2, 2)), np.array(3.0),
                          np.ones(3, complex), np.array([None, 1.0], dtype=object), np.arange(4, dtype=np.int64),
                          np.ones(3, np.float32), np.ones(2, bool), np.arange(10.0)[::3], np.array(["x"]),
                          np.full(3, np.iinfo(np.int64).min)]),
    "I32M": st.sampled_from([None, "abc", 1, [[0, 1]], np.zeros((2, 2)), np.full((2, 1), 0.7),
                             np.full((2, 2), 2**40, np.int64), np.zeros(3, np.int32), np.ones((2, 2), np.uint8),
                             np.ones((2, 2), bool), np.zeros((2, 2, 1), np.int32), np.full((1, 1), -1, np.int32),
                             np.full((2, 1), np.iinfo(np.int32).max, np.int32)]),
    "int": st.sampled_from([None, 1.5, "1", 2**31, -(2**31) - 1, 2**63, 2**100, True, np.int64(3),
                            np.float64(2.0), [1], math.nan, 1j]),
    "float": st.sampled_from([None, "1.0", [1.0], 1j, 10**400, np.float32(0.5), True, np.array([1.0]),
                              np.array(1.0), math.nan, -math.inf, 2**64]),
    "bool": st.sampled_from([0, 1, None, "True", np.bool_(True), 1.0, [], np.array(True)]),
    "str": st.sampled_from([None, 1, b"raw", ["raw"], 1.5, "\ud800", "orthogonal\x00", "", "ORTHOGONAL"]),
    "list[int]": st.sampled_from([None, "123", b"12", 5, [1.5], ["a"], [None], [2**31], [2**63], {1, 2},
                                  {"a": 1}, range(3), iter([1, 2]), [[1]], [True], [I32_MIN], [I32_MAX],
                                  np.array([1, 2]), (0, 1), np.array([0.5])]),
    "list[str]": st.sampled_from([None, "abc", [1], [None], [b"x"], ("a", "b"), ["a", 2], ["\ud800"],
                                  ["a", "\x00", "\u00e9\u2014"], np.array(["a", "b"])]),
    "bool|str": st.sampled_from([None, 0, 1, 1.5, ["binary"], b"binary", np.bool_(False), "MAX", "",
                                 "bin\x00ary", "\ud800", "Log", "SQRT", "LOG1P"]),
    "V|None": st.sampled_from(["abc", 1.0, [0.0, 1.0], np.zeros((2, 2)), np.ones(3, complex), 0]),
}


class _Unsized:
    def __iter__(self):
        return iter([0])


class _LenLies:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise IndexError(i)  # ends iteration at once although __len__ says 2


BAD["list:group_pairs"] = st.sampled_from([
    None, (), ([0], [1]), "ab", [None], [1], [[0]], [[0], [1], [2]], [([0], [1], [2])],
    [[[0.5], [1]]], [[[-1], [0]]], [[[2**64], [0]]], [[[2**63], [0]]], [[None, [0]]], [[_Unsized(), [1]]],
    [["ab", "cd"]], [[np.array([0.0]), np.array([1])]], [[{0: 1}, [1]]], [_LenLies()], [[[0], [1]], 5],
    [[[0], [1]], ([0], [1], [2])],
])

BAD["list:conversations"] = st.sampled_from([
    None, (), "x", [None], ["abc"], [1.0], [np.zeros(3)], [np.zeros((2, 2, 2))], [[[1.0, 2.0]]],
    [np.ones((3, 2), complex)], [np.ones((12, 2)), np.ones((12, 3))], [np.ones((12, 2), dtype=object)],
    (np.ones((12, 2)),), [np.ones((12, 2), np.int64), np.ones((15, 2), np.float32)],
])


# --- Decay callables --------------------------------------------------------------------


@dataclass
class Decay:
    """A decay callable with a readable name; optionally checks what it is given."""

    name: str
    flavour: str  # "dist": f(distances); "rows": f(unit_row, ground_indices)
    weights: object = None  # function of the argument length -> weights, or a fixed return value
    raises: bool = False
    raised: list = field(default_factory=list)

    def __call__(self, *args):
        if self.flavour == "dist":
            (distances,) = args
            assert type(distances) is np.ndarray and distances.dtype == np.float64 and distances.ndim == 1
            h = distances.size - 1
            assert h >= 0 and np.array_equal(distances, np.arange(h, -1, -1, dtype=np.float64)), distances
        else:
            unit_row, ground = args
            assert type(unit_row) is int
            assert type(ground) is np.ndarray and ground.dtype == np.int64 and ground.ndim == 1
            assert np.array_equal(ground, np.arange(unit_row + 1)), (unit_row, ground)
            h = unit_row
        if self.raises:
            err = DecayBoom(self.name)
            self.raised.append(err)
            raise err
        return self.weights(h + 1) if callable(self.weights) else self.weights

    def __repr__(self):
        return f"<decay {self.name}>"


def _weights(kind):
    table = {
        "ones": lambda n: np.ones(n),
        "exp": lambda n: np.exp(-np.arange(n, 0, -1) / 3.0),
        "list": lambda n: [1.0] * n,
        "ints": lambda n: np.arange(n, dtype=np.int64),
        "float32": lambda n: np.ones(n, np.float32),
        "nan_self": lambda n: np.r_[np.ones(n - 1), math.nan],
        "inf": lambda n: np.full(n, math.inf),
        "huge": lambda n: np.full(n, 1e300),
        "short": lambda n: np.ones(n - 1),
        "long": lambda n: np.ones(n + 1),
        "empty": lambda n: np.zeros(0),
        "matrix": lambda n: np.ones((n, 1)),
        "strided": lambda n: np.ones(2 * n)[::2],
    }
    return table[kind]


GOOD_DECAYS = ["ones", "ones", "exp", "list", "ints", "float32", "nan_self", "strided"]
BAD_DECAYS = ["short", "long", "empty", "matrix", "inf", "huge"]
ODD_RETURNS = [None, "abc", 1.0, [["a"]], ["a", "b"], object(), np.ones(2, complex), {"a": 1}]


def decays(flavour, good=True):
    named = st.sampled_from(GOOD_DECAYS if good else BAD_DECAYS).map(
        lambda k: Decay(k, flavour, _weights(k)))
    if good:
        return named
    odd = st.sampled_from(range(len(ODD_RETURNS))).map(
        lambda i: Decay(f"returns {ODD_RETURNS[i]!r}", flavour, ODD_RETURNS[i]))
    boom = st.just(None).map(lambda _: Decay("raises", flavour, raises=True))
    plain = st.sampled_from([None, 3, "f", np.ones(3), lambda: None, lambda a, b, c: None, print, len])
    return st.one_of(named, odd, boom, plain)


BAD["object:dist"] = st.deferred(lambda: decays("dist", good=False))
BAD["object:rows"] = st.deferred(lambda: decays("rows", good=False))


# --- Case registry ------------------------------------------------------------------------


@dataclass
class Param:
    name: str
    kind: str
    default: object = "<required>"

    @property
    def required(self):
        return isinstance(self.default, str) and self.default == "<required>"


@dataclass
class FunctionCase:
    """How to call one public function: its parameters, result kind and a
    strategy drawing well-formed arguments."""

    qualname: str
    params: list
    result: str
    draw_good: object  # strategy of (values dict, check callable)


CASES: dict[str, FunctionCase] = {}


def case(qualname, params, result):
    def wrap(fn):
        CASES[qualname] = FunctionCase(qualname, [Param(*p) for p in params], result, st.composite(fn)())
        return fn
    return wrap


class Call:
    """One drawn call; its repr is the call as Python source (the reproducer)."""

    def __init__(self, qualname, args, kwargs, check, corrupted):
        self.qualname, self.args, self.kwargs, self.check, self.corrupted = qualname, args, kwargs, check, corrupted

    def _repr_pretty_(self, printer, cycle):
        printer.text(repr(self))

    def values(self):
        return list(self.args) + list(self.kwargs.values())

    def __repr__(self):
        parts = [code_repr(a) for a in self.args] + [f"{k}={code_repr(v)}" for k, v in self.kwargs.items()]
        note = f"  # malformed: {self.corrupted}" if self.corrupted else ""
        return f"{self.qualname}({', '.join(parts)}){note}"


@st.composite
def calls(draw, function):
    values, check = draw(function.draw_good)
    corrupted = None
    if draw(st.sampled_from(range(10))) >= 7:
        param = draw(st.sampled_from(function.params))
        values[param.name] = draw(BAD[param.kind])
        corrupted = param.name
        check = None
    n_positional = draw(st.integers(0, len(function.params)))
    args, kwargs = [], {}
    for i, p in enumerate(function.params):
        v = values[p.name]
        if i < n_positional:
            args.append(v)
            continue
        if not p.required and _same(v, p.default) and draw(st.booleans()):
            continue  # rely on the registered default
        kwargs[p.name] = v
    result_kind = function.result
    checker = check if check is not None else (lambda r: assert_kind(r, result_kind))
    return Call(function.qualname, args, kwargs, checker, corrupted)


def _same(v, default):
    if isinstance(v, np.ndarray) or isinstance(default, np.ndarray):
        return False
    return type(v) is type(default) and v == default


def choose2(n):
    return n * (n - 1) // 2


# =========================================================================================
# adjacency


@case("adjacency.choose_two", [("n", "int")], "int")
def _choose_two(draw):
    n = draw(st.one_of(st.integers(-50, 100), st.integers(46330, 46350), st.sampled_from(INT_EDGES)))

    def check(r):
        assert_int(r)
        if 0 <= n <= 46341:
            assert r == choose2(n)
    return dict(n=n), check


@case("adjacency.connection_indices", [("len", "int"), ("row", "int", -1)], "I64M")
def _connection_indices(draw):
    # 46341 is accepted and needs 17 GB; the refusals beyond it are cheap.
    n = draw(st.one_of(st.integers(-5, 40), st.sampled_from([I32_MIN, -1, 46342, I32_MAX])))
    row = draw(small_int(-3, 3))

    def check(r):
        k = choose2(n)
        assert_i64m(r, (2, k) if row == -1 else (1, k))
    return dict(len=n, row=row), check


@case("adjacency.code_connections", [("v", "V")], "RV")
def _code_connections(draw):
    v = draw(vec(draw(dim(0, 20))))
    return dict(v=v), lambda r: assert_rv(r, choose2(v.size))


@case("adjacency.fold_directed_network", [("v", "V")], "RV")
def _fold_directed_network(draw):
    v = draw(vec(draw(dim(0, 40))))
    q = math.floor(math.sqrt(v.size) + 0.5)
    return dict(v=v), lambda r: assert_rv(r, choose2(q))


@case("adjacency.network_to_vector", [("x", "M"), ("full", "bool", True)], "RV")
def _network_to_vector(draw):
    rows = draw(dim(0, 6))
    x = draw(mat(rows, draw(near(rows))))
    full = draw(st.booleans())

    def check(r):
        assert_rv(r, x.size if full else choose2(x.shape[0]))
        assert full or x.shape[0] == x.shape[1]
    return dict(x=x, full=full), check


@case("adjacency.connection_names", [("v", "list[str]")], "list[str]")
def _connection_names(draw):
    v = draw(st.lists(st.text(max_size=4), max_size=12))
    return dict(v=v), lambda r: assert_str_list(r, choose2(len(v)))


# =========================================================================================
# normalization


@case("normalization.normalize_networks", [("m", "M")], "RM")
def _normalize_networks(draw):
    m = draw(mat(draw(dim()), draw(dim())))
    return dict(m=m), lambda r: assert_rm(r, m.shape)


@case("normalization.scale_networks", [("m", "M")], "RM")
def _scale_networks(draw):
    m = draw(mat(draw(dim()), draw(dim())))
    return dict(m=m), lambda r: assert_rm(r, m.shape)


# =========================================================================================
# modeling


@case("modeling.center_points", [("values", "M")], "RM")
def _center_points(draw):
    v = draw(mat(draw(dim()), draw(dim())))
    return dict(values=v), lambda r: assert_rm(r, v.shape)


@case("modeling.ena_correlation", [("points", "M"), ("centroids", "M"), ("conf_level", "float", 0.95)], "RM")
def _ena_correlation(draw):
    n, d = draw(dim(0, 9)), draw(dim(0, 4))
    points = draw(mat(n, d))
    centroids = draw(mat(draw(near(n, 1)), draw(near(d, 1))))
    conf = draw(st.one_of(st.just(0.95), any_float))
    return dict(points=points, centroids=centroids, conf_level=conf), lambda r: assert_rm(r, (d, 3))


@case("modeling.mean_ci", [("points", "M"), ("conf_level", "float", 0.95)], "RM")
def _mean_ci(draw):
    p = draw(mat(draw(dim()), draw(dim())))
    conf = draw(st.one_of(st.just(0.95), any_float))
    return dict(points=p, conf_level=conf), lambda r: assert_rm(r, (p.shape[1], 3))


@case("modeling.outlier_ci", [("points", "M"), ("iqr_factor", "float", 1.5)], "RM")
def _outlier_ci(draw):
    p = draw(mat(draw(dim()), draw(dim())))
    f = draw(st.one_of(st.just(1.5), any_float))
    return dict(points=p, iqr_factor=f), lambda r: assert_rm(r, (p.shape[1], 2))


@case("modeling.group_stats", [("g1", "M"), ("g2", "M")], "rec:GroupStatsResult")
def _group_stats(draw):
    d = draw(dim(0, 4))
    g1 = draw(mat(draw(dim(0, 7)), d))
    g2 = draw(mat(draw(dim(0, 7)), draw(near(d, 1))))

    def check(r):
        assert_record(r, "GroupStatsResult")
        assert (r.n1, r.n2) == (g1.shape[0], g2.shape[0])
        for f in ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"):
            assert_rv(getattr(r, f), d)
        for f in ("means", "sds", "medians"):
            assert_rm(getattr(r, f), (2, d))
    return dict(g1=g1, g2=g2), check


def _node_position_check(n_codes, n_rows, points_shape, num_dims):
    def check(r):
        assert_record(r, "NodePositions")
        assert_rm(r.nodes, (n_codes, num_dims))
        assert_rm(r.centroids, (n_rows, num_dims))
        assert_rm(r.weights, (n_rows, n_codes))
        assert_rm(r.points, points_shape)  # an echo of the argument
    return check


def num_dims_for(d):
    # A huge count must fail (index error, or memory error if the routine
    # allocates first); the cap in fuzzkit keeps the latter cheap.
    return st.one_of(st.integers(-2, d + 2), st.integers(0, d), st.sampled_from([I32_MIN, I32_MAX]))


@case("modeling.node_positions", [("adj_mats", "M"), ("t", "M"), ("num_dims", "int")], "rec:NodePositions")
def _node_positions(draw):
    n_codes = draw(dim(0, 5))
    k = draw(st.one_of(st.just(choose2(n_codes)), st.just(choose2(n_codes)), st.integers(0, 12)))
    n, d = draw(dim(0, 7)), draw(dim(0, 3))
    adj = draw(mat(n, k))
    pts = draw(mat(draw(near(n, 1)), d))
    nd = draw(num_dims_for(d))
    codes = (math.ceil(math.sqrt(2 * k)) ** 2 - 2 * k) if k else 0
    return dict(adj_mats=adj, t=pts, num_dims=nd), _node_position_check(codes, n, pts.shape, nd)


def _directed_np(draw):
    n_codes = draw(dim(0, 4))
    k = draw(st.one_of(st.just(n_codes**2), st.just(n_codes**2), st.integers(0, 17)))
    n, d = draw(dim(0, 7)), draw(dim(0, 3))
    lw = draw(mat(n, k))
    pts = draw(mat(draw(near(n, 1)), d))
    nd = draw(num_dims_for(d))
    codes = math.ceil(math.sqrt(k))
    return dict(line_weights=lw, points=pts, num_dims=nd), _node_position_check(codes, n, pts.shape, nd)


_DNP_PARAMS = [("line_weights", "M"), ("points", "M"), ("num_dims", "int")]
case("modeling.directed_node_positions", _DNP_PARAMS, "rec:NodePositions")(_directed_np)
case("modeling.directed_node_positions_combine_pairs", _DNP_PARAMS, "rec:NodePositions")(_directed_np)


# =========================================================================================
# accumulation


@case("accumulation.connection_matrix",
      [("ground", "V"), ("response", "V"), ("response_weight", "float", 1.0), ("ordered", "bool", True)], "RM")
def _connection_matrix(draw):
    p = draw(dim(0, 6))
    g = draw(vec(draw(near(p, 1))))
    r = draw(vec(p))
    w = draw(st.one_of(st.just(1.0), any_float))
    ordered = draw(st.booleans())
    return dict(ground=g, response=r, response_weight=w, ordered=ordered), lambda res: assert_rm(res, (p, p))


WINDOW = st.one_of(st.integers(-3, 10), st.sampled_from(INT_EDGES + [I32_MAX - 5, 1000]))


@case("accumulation.accumulate_stanza",
      [("codes", "M"), ("window_back", "int", 1), ("window_forward", "int", 0), ("binary", "bool", True),
       ("ordered", "bool", False)], "RM")
def _accumulate_stanza(draw):
    n, p = draw(dim(0, 8)), draw(dim(0, 5))
    codes = draw(mat(n, p))
    back, fwd = draw(st.one_of(st.just(1), WINDOW)), draw(st.one_of(st.just(0), WINDOW))
    binary, ordered = draw(st.booleans()), draw(st.booleans())
    width = p * p if ordered else choose2(p)
    return (dict(codes=codes, window_back=back, window_forward=fwd, binary=binary, ordered=ordered),
            lambda r: assert_rm(r, (n, width)))


@case("accumulation.row_connections", [("codes", "M"), ("binary", "bool", True)], "RM")
def _row_connections(draw):
    n, p = draw(dim(0, 8)), draw(dim(0, 5))
    codes = draw(mat(n, p))
    return dict(codes=codes, binary=draw(st.booleans())), lambda r: assert_rm(r, (n, choose2(p)))


@case("accumulation.rolling_window_sum", [("codes", "M"), ("window_size", "int", 1)], "RM")
def _rolling_window_sum(draw):
    codes = draw(mat(draw(dim(0, 8)), draw(dim(0, 5))))
    return dict(codes=codes, window_size=draw(WINDOW)), lambda r: assert_rm(r, codes.shape)


@case("accumulation.flat_index", [("indices", "list[int]"), ("dims", "list[int]")], "int")
def _flat_index(draw):
    size = draw(st.integers(0, 8))
    ints = st.one_of(st.integers(-3, 6), st.integers(I32_MIN, I32_MAX), st.sampled_from(INT_EDGES))
    idx = draw(st.lists(ints, min_size=size, max_size=size))
    n_dims = draw(near(size, 1))
    dims = draw(st.lists(ints, min_size=n_dims, max_size=n_dims))
    return dict(indices=idx, dims=dims), assert_int


def _unit_case(draw, flavour):
    n, p = draw(dim(0, 7)), draw(dim(0, 4))
    codes = draw(mat(n, p))
    rows = draw(indices(n))
    ordered = draw(st.booleans())
    decay = draw(decays(flavour))
    return codes, rows, decay, ordered, p


@case("accumulation.accumulate_unit",
      [("codes", "M"), ("unit_rows", "list[int]"), ("decay_fn", "object:dist"), ("ordered", "bool", False)], "RV")
def _accumulate_unit(draw):
    codes, rows, decay, ordered, p = _unit_case(draw, "dist")
    return (dict(codes=codes, unit_rows=rows, decay_fn=decay, ordered=ordered),
            lambda r: assert_rv(r, p * p if ordered else choose2(p)))


@case("accumulation.accumulate_unit_with_rows",
      [("codes", "M"), ("unit_rows", "list[int]"), ("decay_fn", "object:rows"), ("ordered", "bool", False)],
      "rec:UnitNetworks")
def _accumulate_unit_with_rows(draw):
    codes, rows, decay, ordered, p = _unit_case(draw, "rows")

    def check(r):
        assert_record(r, "UnitNetworks")
        assert_rv(r.networks, p * p if ordered else choose2(p))
        assert_rm(r.row_networks, (len(rows), p * p))
    return dict(codes=codes, unit_rows=rows, decay_fn=decay, ordered=ordered), check


@case("accumulation.apply_tensor_unit",
      [("tensor", "V"), ("dims", "list[int]"), ("dims_sender", "list[int]"), ("dims_receiver", "list[int]"),
       ("dims_mode", "list[int]"), ("context_lookup", "I32M"), ("unit_rows", "list[int]"), ("codes", "M"),
       ("times", "V"), ("ordered", "bool", True)], "rec:TensorNetworks")
def _apply_tensor_unit(draw):
    n, p = draw(dim(0, 6)), draw(dim(0, 4))
    default_mode = draw(st.booleans())
    if default_mode:
        n_factors = draw(st.integers(0, 2))
        levels = [draw(st.integers(1, 3)) for _ in range(n_factors)]
        dims = [2]
        tensor = draw(vec(draw(st.integers(0, 4))))
    else:
        n_factors = draw(st.integers(0, 3))
        levels = [draw(st.integers(1, 3)) for _ in range(n_factors)]
        dims = levels + [2]
        if draw(st.integers(0, 4)) == 0:  # shape and lookup disagree
            dims = draw(st.lists(st.integers(-1, 3), max_size=4))
        size = math.prod(dims) if all(x > 0 for x in dims) else 0
        tensor = draw(vec(draw(near(size, 2))))
    level_elems = st.one_of(*(st.integers(0, lv - 1) for lv in levels)) if levels else st.just(0)
    wild_level = st.one_of(level_elems, level_elems, level_elems, st.integers(-2, 4),
                           st.sampled_from([np.iinfo(np.int32).min, np.iinfo(np.int32).max]))
    lookup = draw(hnp.arrays(np.int32, (draw(near(n, 1)), n_factors), elements=wild_level))
    receiver = draw(st.lists(st.one_of(st.integers(0, max(n_factors - 1, 0)), st.integers(-2, 4)), max_size=3))
    sender = draw(st.lists(st.integers(-5, 5), max_size=3))
    mode = draw(st.lists(st.integers(-5, 5), max_size=2))
    codes = draw(mat(n, p))
    times = draw(vec(draw(near(n, 1))))
    rows = draw(indices(n, max_size=4))
    ordered = draw(st.booleans())

    def check(r):
        assert_record(r, "TensorNetworks")
        assert_rv(r.connection_counts, p * p)
        assert_rm(r.row_connection_counts, (len(rows), p * p))
    return (dict(tensor=tensor, dims=dims, dims_sender=sender, dims_receiver=receiver, dims_mode=mode,
                 context_lookup=lookup, unit_rows=rows, codes=codes, times=times, ordered=ordered), check)


VALID_WEIGHTS = st.sampled_from([True, False, "binary", "product", "sqrt", "log1p", "log", "LOG1P", "Sqrt"])
WEIGHTS = st.one_of(st.sampled_from([True, False, "binary", "product", "sqrt", "log1p", "log", "LOG1P", "Sqrt",
                                     "max", ""]), st.text(max_size=6))


def _row_conn_case(draw):
    p = draw(st.one_of(dim(0, 4), dim(0, 4), dim(0, 4), st.integers(-3, -1), st.sampled_from([I32_MAX, I32_MIN])))
    width = p * p if 0 <= p <= 4 else draw(dim(0, 9))
    row_conn = draw(mat(draw(dim(0, 5)), draw(near(width, 1))))
    ordered = draw(st.booleans())
    weight = draw(st.one_of(st.just("binary"), VALID_WEIGHTS, VALID_WEIGHTS, WEIGHTS))
    out = p * p if ordered else choose2(p)
    return dict(row_conn=row_conn, n_codes=p, ordered=ordered, weight=weight), out


_ROWCONN_PARAMS = [("row_conn", "M"), ("n_codes", "int"), ("ordered", "bool", False), ("weight", "bool|str", "binary")]


@case("accumulation.aggregate_row_connections", _ROWCONN_PARAMS, "RV")
def _aggregate_row_connections(draw):
    values, out = _row_conn_case(draw)
    return values, lambda r: assert_rv(r, out)


@case("accumulation.finalize_row_connections", _ROWCONN_PARAMS, "RM")
def _finalize_row_connections(draw):
    values, out = _row_conn_case(draw)
    return values, lambda r: assert_rm(r, (values["row_conn"].shape[0], out))


# =========================================================================================
# rotation


def _rotation_check(p, names=None):
    def check(r):
        assert_record(r, "RotationResult")
        # a failed decomposition leaves an empty rotation
        assert r.rotation.shape in {(p, p), (0, 0)}, r.rotation.shape
        assert_rv(r.eigenvalues, p)
        assert_str_list(r.column_names, p)
        if names is not None:
            assert r.column_names == names(p)
    return check


@case("rotation.ena_svd", [("points", "M")], "rec:RotationResult")
def _ena_svd(draw):
    pts = draw(mat(draw(dim(0, 7)), (p := draw(dim(0, 5)))))
    return dict(points=pts), _rotation_check(p, lambda p: [f"SVD{i + 1}" for i in range(p)])


@case("rotation.deflate", [("data", "M"), ("axis", "V")], "RM")
def _deflate(draw):
    data = draw(mat(draw(dim()), (p := draw(dim()))))
    axis = draw(vec(draw(near(p, 1))))
    return dict(data=data, axis=axis), lambda r: assert_rm(r, data.shape)


LABELS = st.lists(st.sampled_from(["A", "B", "GMR1", "", "\u00e9\u2014x"]), max_size=4)


def _named_case(draw, name):
    p = draw(dim(0, 5))
    k = draw(st.one_of(st.integers(0, p), st.integers(0, p), dim(0, 6)))
    data = draw(mat(draw(dim(0, 6)), draw(near(p, 1))))
    axes = draw(mat(p, k))
    labels = draw(st.one_of(st.lists(st.sampled_from(["A", "B", "\u00e9\u2014x"]), min_size=k, max_size=k),
                            LABELS))
    return dict(data=data, **{name: axes}, named_labels=labels), p


@case("rotation.orthogonal_svd", [("data", "M"), ("weights", "M"), ("named_labels", "list[str]")],
      "rec:RotationResult")
def _orthogonal_svd(draw):
    values, p = _named_case(draw, "weights")
    return values, _rotation_check(p)


@case("rotation.complete_rotation", [("data", "M"), ("named_axes", "M"), ("named_labels", "list[str]")],
      "rec:RotationResult")
def _complete_rotation(draw):
    values, p = _named_case(draw, "named_axes")
    return values, _rotation_check(p)


@case("rotation.means_rotation", [("points", "M"), ("group_pairs", "list:group_pairs")], "rec:RotationResult")
def _means_rotation(draw):
    n, p = draw(dim(0, 8)), draw(dim(0, 5))
    pts = draw(mat(n, p))
    valid = st.lists(st.integers(0, max(n - 1, 0)), min_size=1, max_size=5)
    group = st.one_of(valid, valid, valid.map(tuple), valid.map(lambda xs: np.array(xs, dtype=np.int64)),
                      indices(n, max_size=4))
    pairs = draw(st.one_of(st.lists(st.tuples(group, group).map(list), min_size=1, max_size=3),
                           st.lists(st.tuples(group, group).map(list), max_size=3)))
    k = len(pairs)
    return dict(points=pts, group_pairs=pairs), _rotation_check(
        p, lambda p: [f"MR{i + 1}" for i in range(k)] + [f"SVD{i + 1}" for i in range(k, p)])


GROUP_COUNT = st.one_of(st.integers(0, 4), st.sampled_from([-1, -2, I32_MIN]))


def _axis(draw, n, coherent):
    """Model matrix, target, target columns, categorical flag, group count."""
    if coherent:  # shapes that agree, so that the Lasso and the directions run
        q = draw(dim(1, 3))
        model = draw(mat(n, q, elements=PLAIN))
        categorical = draw(st.booleans())
        labels = st.integers(0, 2).map(float) if categorical else PLAIN
        target = draw(vec(n, elements=labels))
        cols = sorted(draw(st.lists(st.integers(0, q - 1), min_size=1, max_size=q, unique=True)))
        groups = draw(st.integers(2, 3)) if categorical else draw(GROUP_COUNT)
        return model, target, cols, categorical, groups
    q = draw(dim(0, 3))
    model = draw(mat(draw(near(n, 1)), q))
    target = draw(vec(draw(near(n, 1)), elements=draw(st.sampled_from([COUNTS, PLAIN, WILD]))))
    cols = draw(st.one_of(st.lists(st.integers(0, max(q - 1, 0)), max_size=q, unique=True),
                          st.lists(st.integers(-2, q + 2), max_size=3)))
    return model, target, cols, draw(st.booleans()), draw(GROUP_COUNT)


@case("rotation.generalized_means_rotation",
      [("V", "M"), ("x_model", "M"), ("x_target", "V"), ("x1_cols", "list[int]"), ("x_categorical", "bool"),
       ("x_n_groups", "int"), ("x_subset", "list[int]"), ("has_y", "bool"), ("y_model", "M"), ("y_target", "V"),
       ("y1_cols", "list[int]"), ("y_categorical", "bool"), ("y_n_groups", "int"), ("n_lambda", "int", 50),
       ("k_folds", "int", 5), ("lasso_eps", "float", 0.01)], "rec:RotationResult")
def _generalized_means_rotation(draw):
    coherent = draw(st.sampled_from([True, True, False]))
    n, p = (draw(dim(4, 9)), draw(dim(2, 4))) if coherent else (draw(dim(0, 9)), draw(dim(0, 4)))
    V = draw(mat(n, p, elements=PLAIN if coherent else None))
    xm, xt, xc, xcat, xg = _axis(draw, n, coherent)
    subset = draw(st.one_of(st.just([]), st.lists(st.integers(0, n - 1), min_size=3, max_size=n, unique=True)
                            if coherent else indices(n, max_size=6)))
    has_y = draw(st.booleans())
    if has_y:
        ym, yt, yc, ycat, yg = _axis(draw, n, coherent)
    else:
        ym, yt, yc, ycat, yg = np.zeros((0, 0)), np.zeros(0), [], False, 0
    n_lambda = draw(st.one_of(st.integers(1, 6), st.integers(-2, 0)))
    k_folds = draw(st.one_of(st.integers(-1, 6), st.sampled_from([I32_MIN, I32_MAX])))
    eps = draw(st.one_of(st.just(0.01), any_float))
    values = dict(V=V, x_model=xm, x_target=xt, x1_cols=xc, x_categorical=xcat, x_n_groups=xg, x_subset=subset,
                  has_y=has_y, y_model=ym, y_target=yt, y1_cols=yc, y_categorical=ycat, y_n_groups=yg,
                  n_lambda=n_lambda, k_folds=k_folds, lasso_eps=eps)

    def check(r):
        _rotation_check(p)(r)
        assert r.column_names[:2] == ["GMR1", "GMR2" if has_y else "SVD2"]
    return values, check


# =========================================================================================
# door


SEGMENTS = st.integers(-2, 3) | st.sampled_from([I32_MIN, I32_MAX])


def _segments(draw, n):
    return draw(st.one_of(st.just([]), st.lists(SEGMENTS, min_size=n, max_size=n),
                          st.lists(SEGMENTS, min_size=max(n - 1, 0), max_size=n + 2)))


@case("door.lookback_block",
      [("block", "M"), ("lookback_size", "int", 20), ("aggregate_mean", "bool", False),
       ("weighting_linear", "bool", False), ("segment_ids", "list[int]", [])], "RM")
def _lookback_block(draw):
    block = draw(mat((n := draw(dim(0, 8))), draw(dim(0, 4))))
    size = draw(st.one_of(st.just(20), WINDOW))
    return (dict(block=block, lookback_size=size, aggregate_mean=draw(st.booleans()),
                 weighting_linear=draw(st.booleans()), segment_ids=_segments(draw, n)),
            lambda r: assert_rm(r, block.shape))


@case("door.ema_block", [("block", "M"), ("alpha", "float", 0.1), ("segment_ids", "list[int]", [])], "RM")
def _ema_block(draw):
    block = draw(mat((n := draw(dim(0, 8))), draw(dim(0, 4))))
    alpha = draw(st.one_of(st.just(0.1), any_float))
    return dict(block=block, alpha=alpha, segment_ids=_segments(draw, n)), lambda r: assert_rm(r, block.shape)


# =========================================================================================
# trajectory

FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2", "cv_error", "aic", "t",
            "fitted_points"]


@case("trajectory.fit_poly",
      [("points", "M"), ("t", "V|None", None), ("max_degree", "int", 3), ("fixed_degree", "int", 0),
       ("criterion", "str", "loocv"), ("basis", "str", "orthogonal")], "dict:" + ",".join(FIT_KEYS))
def _fit_poly(draw):
    n = draw(st.one_of(dim(2, 10), dim(0, 10)))
    pts = draw(mat(n, draw(st.one_of(st.just(2), dim(0, 3)))))
    t = draw(st.one_of(st.none(), vec(draw(near(n, 1)))))
    max_degree = draw(st.one_of(st.just(3), small_int(-2, 12)))
    fixed = draw(st.one_of(st.just(0), small_int(-2, 12)))
    criterion = draw(st.sampled_from(["loocv", "aic", "AIC", "", "bic"]))
    basis = draw(st.sampled_from(["orthogonal", "orthogonal", "raw", "Raw", "legendre"]))

    def check(r):
        assert_dict(r, FIT_KEYS)
        assert_int(r["degree"])
        assert type(r["basis"]) is str
        assert_float(r["cv_error"])
        assert_float(r["aic"])
        for key in ("coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"):
            assert_rv(r[key])
        assert_rm(r["fitted_points"])
        if r["coeffs_x"].size == 0:  # no candidate degree: the initial record
            assert r["degree"] == 1 and r["t"].size == 0 and r["fitted_points"].shape == (0, 0)
            return
        d = r["degree"]
        assert 1 <= d <= max(n - 1, 1)
        assert r["coeffs_x"].shape == r["coeffs_y"].shape == (d + 1,)
        assert r["t"].shape == (n,) and r["fitted_points"].shape == (n, 2)
        orthogonal = r["basis"] == "orthogonal"
        assert r["basis_alpha"].shape == ((d,) if orthogonal else (0,))
        assert r["basis_norm2"].shape == ((d + 2,) if orthogonal else (0,))
    return (dict(points=pts, t=t, max_degree=max_degree, fixed_degree=fixed, criterion=criterion, basis=basis),
            check)


def _coeffs(draw):
    return draw(vec(draw(dim(0, 6)), elements=draw(st.sampled_from([PLAIN, PLAIN, WILD]))))


@case("trajectory.eval_curve", [("coeffs_x", "V"), ("coeffs_y", "V"), ("t_eval", "V")], "RM")
def _eval_curve(draw):
    cx, cy, t = _coeffs(draw), _coeffs(draw), draw(vec(draw(dim(0, 8))))
    return dict(coeffs_x=cx, coeffs_y=cy, t_eval=t), lambda r: assert_rm(r, (t.size, 2))


DERIV_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


@case("trajectory.eval_derivatives", [("coeffs_x", "V"), ("coeffs_y", "V"), ("t_eval", "V")],
      "dict:" + ",".join(DERIV_KEYS))
def _eval_derivatives(draw):
    cx, cy, t = _coeffs(draw), _coeffs(draw), draw(vec(draw(dim(0, 8))))

    def check(r):
        assert_dict(r, DERIV_KEYS)
        for key in DERIV_KEYS:
            assert_rv(r[key], t.size)
    return dict(coeffs_x=cx, coeffs_y=cy, t_eval=t), check


@case("trajectory.integrated_distance",
      [("coeffs_ax", "V"), ("coeffs_ay", "V"), ("coeffs_bx", "V"), ("coeffs_by", "V"), ("t_start", "float", 0.0),
       ("t_end", "float", 1.0)], "float")
def _integrated_distance(draw):
    values = {k: _coeffs(draw) for k in ("coeffs_ax", "coeffs_ay", "coeffs_bx", "coeffs_by")}
    values["t_start"] = draw(st.one_of(st.just(0.0), any_float))
    values["t_end"] = draw(st.one_of(st.just(1.0), any_float))
    return values, assert_float


@case("trajectory.lagged_distance",
      [("coeffs_fol_x", "V"), ("coeffs_fol_y", "V"), ("coeffs_ldr_x", "V"), ("coeffs_ldr_y", "V"),
       ("lag", "float", 0.0)], "float")
def _lagged_distance(draw):
    values = {k: _coeffs(draw) for k in ("coeffs_fol_x", "coeffs_fol_y", "coeffs_ldr_x", "coeffs_ldr_y")}
    values["lag"] = draw(st.one_of(st.just(0.0), st.floats(-0.5, 1.5), any_float))
    return values, assert_float


def _turn_case(draw):
    na, nb = draw(dim(0, 6)), draw(dim(0, 6))
    pts_a = draw(mat(na, draw(st.one_of(st.just(2), st.just(2), st.integers(0, 3)))))
    pts_b = draw(mat(nb, draw(st.one_of(st.just(2), st.just(2), st.integers(0, 3)))))
    times = st.sampled_from([COUNTS, PLAIN, WILD])
    times_a = draw(vec(draw(near(na, 1)), elements=draw(times)))
    times_b = draw(vec(draw(near(nb, 1)), elements=draw(times)))
    return dict(pts_a=pts_a, pts_b=pts_b, times_a=times_a, times_b=times_b)


_TURN_PARAMS = [("pts_a", "M"), ("pts_b", "M"), ("times_a", "V"), ("times_b", "V")]


@case("trajectory.signed_turn_lag", _TURN_PARAMS + [("delta", "int")], "dict:mean_distance,valid_count")
def _signed_turn_lag(draw):
    values = _turn_case(draw)
    values["delta"] = draw(small_int(-4, 4))

    def check(r):
        assert_dict(r, ["mean_distance", "valid_count"])
        assert_float(r["mean_distance"])
        assert_int(r["valid_count"])
        assert 0 <= r["valid_count"] <= values["pts_a"].shape[0]
    return values, check


SWEEP_KEYS = ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]


@case("trajectory.sweep_signed_turn_lags", _TURN_PARAMS + [("max_lag", "int", 15)], "dict:" + ",".join(SWEEP_KEYS))
def _sweep_signed_turn_lags(draw):
    values = _turn_case(draw)
    max_lag = values["max_lag"] = draw(st.one_of(st.just(15), st.integers(-3, 20), st.just(I32_MIN)))

    def check(r):
        assert_dict(r, SWEEP_KEYS)
        assert_int(r["best_lag"])
        assert_float(r["min_mean_distance"])
        n_lags = 2 * max(max_lag, 1) + 1
        for key in ("lags", "mean_distances", "valid_counts"):
            assert_rv(r[key], n_lags)
    return values, check


@case("trajectory.dist_dist_correlation", [("X", "M"), ("Y", "M")], "float")
def _dist_dist_correlation(draw):
    n = draw(dim(0, 10))
    X = draw(mat(n, draw(dim(0, 3))))
    Y = draw(mat(draw(near(n, 1)), draw(dim(0, 3))))
    return dict(X=X, Y=Y), assert_float


# =========================================================================================
# ccd

CCD_KEYS = ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]


@case("ccd.ccd_window", [("conversations", "list:conversations"), ("max_window", "int", 20),
                         ("min_overlap", "int", 10)], "dict:" + ",".join(CCD_KEYS))
def _ccd_window(draw):
    p = draw(dim(0, 3))
    convs = []
    for _ in range(draw(st.integers(0, 4))):
        convs.append(draw(mat(draw(dim(0, 16)), draw(near(p, 1)))))
    max_window = draw(st.one_of(st.just(20), st.integers(-3, 25), st.just(I32_MIN)))
    min_overlap = draw(st.one_of(st.just(10), small_int(-3, 16)))

    def check(r):
        assert_dict(r, CCD_KEYS)
        assert_int(r["window_size"])
        assert_int(r["peak_lag"])
        lags = max(max_window, 0) + 1
        for key in CCD_KEYS[2:]:
            assert_rv(r[key], lags)
        assert 1 <= r["window_size"] <= max(lags - 1, 1)
        assert 0 <= r["peak_lag"] <= lags - 1
    return dict(conversations=convs, max_window=max_window, min_overlap=min_overlap), check
