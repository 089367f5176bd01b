"""The module frame: submodules, registration, conversions, records."""

import inspect
import sys

import numpy as np
import pytest

import pyliborvik

SUBMODULES = [
    ("adjacency", "Adjacency utilities: upper-triangle conversions, index helpers"),
    ("normalization", "Row-wise L2 normalization"),
    ("modeling", "ENA modeling: centering, correlation, node-position solvers"),
    ("accumulation", "Network accumulation primitives"),
    (
        "rotation",
        "Rotation primitives: SVD, deflation, orthogonal SVD, means rotation, generalized-rotation tail.",
    ),
    ("door", "Door temporal pooling and EMA smoothing"),
    ("trajectory", "Parametric curve fitting, derivatives, distance, and following"),
    ("ccd", "Cross-covariance decay window-size estimation"),
]

M_SIG = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
V_SIG = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"


def test_module_docstring_and_submodules(ext):
    assert ext.__doc__ == "pyliborvik \u2014 Python bindings for liborvik ENA math primitives"
    public = [name for name in dir(ext) if not name.startswith("_")]
    assert sorted(public) == sorted(name for name, _ in SUBMODULES)
    for name, doc in SUBMODULES:
        sub = getattr(ext, name)
        assert sub.__doc__ == doc
        assert sub.__name__ == f"{ext.__name__}.{name}"
        assert sys.modules[sub.__name__] is sub
        assert getattr(pyliborvik, name) is sub


def test_functions_live_only_in_submodules(ext):
    assert ext.adjacency.choose_two(4) == 6
    assert not hasattr(ext, "choose_two")


@pytest.mark.parametrize(
    "func, signature",
    [
        ("adjacency.choose_two", "choose_two(n: int) -> int"),
        (
            "adjacency.connection_indices",
            "connection_indices(len: int, row: int = -1) -> "
            "numpy.ndarray[dtype=int64, shape=(*, *)]",
        ),
        (
            "adjacency.code_connections",
            f"code_connections(v: {V_SIG}) -> numpy.ndarray[dtype=float64, shape=(*)]",
        ),
        (
            "adjacency.network_to_vector",
            f"network_to_vector(x: {M_SIG}, full: bool = True) -> "
            "numpy.ndarray[dtype=float64, shape=(*)]",
        ),
        (
            "adjacency.connection_names",
            "connection_names(v: collections.abc.Sequence[str]) -> list[str]",
        ),
        (
            "normalization.normalize_networks",
            f"normalize_networks(m: {M_SIG}) -> numpy.ndarray[dtype=float64, shape=(*, *)]",
        ),
    ],
)
def test_rendered_signatures(ext, func, signature):
    sub, name = func.split(".")
    doc = getattr(getattr(ext, sub), name).__doc__
    assert doc.splitlines()[0] == signature


def test_keywords_and_defaults(ext):
    adj = ext.adjacency
    np.testing.assert_array_equal(adj.connection_indices(len=3), adj.connection_indices(3, -1))
    x = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(adj.network_to_vector(x=x), adj.network_to_vector(x, True))
    assert adj.connection_names(v=("A", "B")) == ["A & B"]
    with pytest.raises(TypeError):
        adj.choose_two()
    with pytest.raises(TypeError):
        adj.network_to_vector(full=False)


@pytest.mark.parametrize("value", [0, 1, None, np.bool_(True), "True"])
def test_bool_parameters_are_strict(ext, value):
    with pytest.raises(TypeError):
        ext.adjacency.network_to_vector(np.eye(2), value)


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.normalization.normalize_networks(np.ones(3)),  # 1-D as M
        lambda e: e.adjacency.code_connections(np.ones((2, 2))),  # 2-D as V
        lambda e: e.normalization.normalize_networks(None),
        lambda e: e.normalization.normalize_networks("abc"),
        lambda e: e.adjacency.choose_two(2**31),  # beyond 32 bits
        lambda e: e.adjacency.choose_two(2.0),
        lambda e: e.adjacency.connection_names(["a", 1]),
    ],
)
def test_inconvertible_arguments_raise_type_error(ext, call):
    with pytest.raises(TypeError):
        call(ext)


@pytest.mark.parametrize(
    "make",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.ascontiguousarray(a.T).T,
        lambda a: a.astype(np.int64),
        lambda a: a.astype(np.float32),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],  # strided view
    ],
)
def test_array_layouts_and_dtypes_convert(ext, make):
    base = np.array([[3.0, 4.0, 0.0], [1.0, 2.0, 2.0]])
    expected = ext.normalization.normalize_networks(base)
    np.testing.assert_array_equal(ext.normalization.normalize_networks(make(base)), expected)
    np.testing.assert_array_equal(
        ext.adjacency.network_to_vector(make(base)), base.flatten(order="F")
    )


def test_zero_row_matrix_is_accepted(ext):
    out = ext.normalization.normalize_networks(np.zeros((0, 4)))
    assert out.shape == (0, 4) and out.dtype == np.float64


def test_results_are_fresh_and_independent(ext):
    x = np.array([[3.0, 4.0], [0.0, 2.0]])
    first = ext.normalization.normalize_networks(x)
    assert first.flags.c_contiguous and first.flags.writeable
    assert not np.shares_memory(first, x)
    x[0, 0] = 100.0  # changing the argument afterwards leaves the result alone
    np.testing.assert_allclose(first, [[0.6, 0.8], [0.0, 1.0]])
    first[:] = -1.0  # changing a result leaves later calls alone
    np.testing.assert_allclose(
        ext.normalization.normalize_networks(np.array([[3.0, 4.0]])), [[0.6, 0.8]]
    )


@pytest.mark.parametrize(
    "cls, submodule",
    [
        ("NodePositions", "modeling"),
        ("GroupStatsResult", "modeling"),
        ("UnitNetworks", "accumulation"),
        ("TensorNetworks", "accumulation"),
        ("RotationResult", "rotation"),
    ],
)
def test_result_classes_have_no_constructor(ext, cls, submodule):
    klass = getattr(getattr(ext, submodule), cls)
    assert inspect.isclass(klass)
    assert klass.__doc__.startswith("Result") or klass.__doc__.startswith("Two-group")
    with pytest.raises(TypeError):
        klass()


def _rotation_result(ext):
    points = np.array([[1.0, 0.0, 2.0], [-1.0, 1.0, 0.0], [0.0, -1.0, -2.0]])
    return ext.rotation.ena_svd(points)


def test_record_properties_are_read_only_and_shared(ext):
    r = _rotation_result(ext)
    assert r.rotation is r.rotation and r.eigenvalues is r.eigenvalues
    for name in ("rotation", "eigenvalues", "column_names"):
        with pytest.raises(AttributeError):
            setattr(r, name, np.zeros(3))
    # writing into the stored array is seen by later accesses (no copies)
    r.rotation[0, 0] = 42.0
    assert r.rotation[0, 0] == 42.0
    # column_names is a new list each time
    names = r.column_names
    names.append("x")
    assert r.column_names == ["SVD1", "SVD2", "SVD3"]
    assert repr(r) == "<RotationResult rotation=3x3 labels=[SVD1, SVD2, SVD3]>"


def test_unit_networks_record(ext):
    codes = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0], [1.0, 1.0, 1.0]])
    rows = [0, 1, 2, 3]
    result = ext.accumulation.accumulate_unit_with_rows(
        codes, rows, lambda h, idx: np.ones(len(idx)), False
    )
    assert repr(result) == "<UnitNetworks networks len=3 row_networks=4x9>"
    assert result.networks is result.networks
    with pytest.raises(AttributeError):
        result.networks = None
