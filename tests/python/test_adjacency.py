"""Pair order, folding, flattening and pair names."""

import numpy as np
import pytest


@pytest.mark.parametrize("n, expected", [(0, 0), (1, 0), (2, 1), (4, 6), (46341, 1073720970)])
def test_choose_two(ext, n, expected):
    assert ext.adjacency.choose_two(n) == expected


@pytest.mark.parametrize("n", [-1, -3, 46342, 2**31 - 1])
def test_pair_counts_outside_32_bits_are_refused(ext, n):
    with pytest.raises(ValueError, match="^choose_two: n "):
        ext.adjacency.choose_two(n)
    with pytest.raises(ValueError, match="^connection_indices: len "):
        ext.adjacency.connection_indices(n)


@pytest.mark.parametrize(
    "row, expected",
    [
        (-1, [[0, 0, 1, 0, 1, 2], [1, 2, 2, 3, 3, 3]]),
        (0, [[0, 0, 1, 0, 1, 2]]),
        (1, [[1, 2, 2, 3, 3, 3]]),
        (5, [[0, 0, 0, 0, 0, 0]]),
    ],
)
def test_connection_indices(ext, row, expected):
    out = ext.adjacency.connection_indices(4, row)
    assert out.dtype == np.int64
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("n", [0, 1])
def test_connection_indices_without_pairs(ext, n):
    assert ext.adjacency.connection_indices(n).shape == (2, 0)


def test_pair_index_formula_inverts(ext):
    rows, cols = ext.adjacency.connection_indices(9)
    np.testing.assert_array_equal(cols * (cols - 1) // 2 + rows, np.arange(36))
    # c is the largest integer with c(c-1)/2 <= k
    k = np.arange(36)
    c = np.floor((1 + np.sqrt(1 + 8 * k)) / 2).astype(int)
    np.testing.assert_array_equal(c, cols)


@pytest.mark.parametrize(
    "v, expected",
    [([1.0, 2.0, 3.0], [2.0, 3.0, 6.0]), ([5.0], []), ([], [])],
)
def test_code_connections(ext, v, expected):
    np.testing.assert_array_equal(ext.adjacency.code_connections(np.array(v)), expected)


def test_code_connections_match_upper_triangle_of_outer_product(ext):
    v = np.random.default_rng(1).normal(size=7)
    outer = np.outer(v, v)
    rows, cols = ext.adjacency.connection_indices(7)
    np.testing.assert_allclose(ext.adjacency.code_connections(v), outer[rows, cols], rtol=1e-15)


@pytest.mark.parametrize(
    "v, expected",
    [
        (np.array([[0, 1, 2], [3, 0, 4], [5, 6, 0]], float).flatten(order="F"), [4.0, 7.0, 10.0]),
        ([1.0, 2.0, 3.0], [5.0]),  # read as [[a, c], [b, 0]]
        ([], []),
        ([1.0], []),
        ([1.0, 2.0], []),
    ],
)
def test_fold_directed_network(ext, v, expected):
    np.testing.assert_array_equal(ext.adjacency.fold_directed_network(np.array(v, float)), expected)


def test_fold_agrees_with_transpose_sum(ext):
    x = np.random.default_rng(2).integers(0, 5, size=(6, 6)).astype(float)
    rows, cols = ext.adjacency.connection_indices(6)
    folded = ext.adjacency.fold_directed_network(x.flatten(order="F"))
    np.testing.assert_array_equal(folded, (x + x.T)[rows, cols])


def test_network_to_vector(ext):
    x = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(ext.adjacency.network_to_vector(x), [1, 3, 2, 4])
    np.testing.assert_array_equal(ext.adjacency.network_to_vector(x, False), [2])
    # only the strict upper triangle is read
    y = np.triu(np.arange(16.0).reshape(4, 4), 1) + np.tril(np.full((4, 4), np.nan))
    rows, cols = ext.adjacency.connection_indices(4)
    np.testing.assert_array_equal(ext.adjacency.network_to_vector(y, False), y[rows, cols])
    # full flattening works on any shape and reshapes back in Fortran order
    z = np.arange(6.0).reshape(2, 3)
    np.testing.assert_array_equal(
        ext.adjacency.network_to_vector(z).reshape(2, 3, order="F"), z
    )


def test_network_to_vector_upper_needs_square(ext):
    with pytest.raises(RuntimeError, match="trimatu\\(\\): given matrix must be square sized"):
        ext.adjacency.network_to_vector(np.ones((2, 3)), False)


@pytest.mark.parametrize(
    "names, expected",
    [
        (["X", "Y", "Z", "W"], ["X & Y", "X & Z", "Y & Z", "X & W", "Y & W", "Z & W"]),
        (("X", "Y", "Z"), ["X & Y", "X & Z", "Y & Z"]),
        (["only"], []),
        ([], []),
        (["é", "ü"], ["é & ü"]),
    ],
)
def test_connection_names(ext, names, expected):
    assert ext.adjacency.connection_names(names) == expected
