"""The layout of a network's connections: their order, names and code pairs.

The engine stores an undirected network's pair (r, c), r < c, at flat index
c·(c−1)/2 + r, and a directed network's connection from ground code a to
response code b at a + b·p. Every table, plot and report takes names and
pairs from here.
"""

from __future__ import annotations

from typing import Sequence

import numpy as np

from .. import _pyliborvik as _ext
from ..errors import InputError

__all__ = ["connection_labels", "connection_pairs", "connection_label", "unconnected_codes"]


def connection_pairs(n_codes: int, directed: bool) -> np.ndarray:
    """(ground or first code, response or second code) of each connection, in connection order."""
    if directed:
        flat = np.arange(n_codes * n_codes)
        return np.column_stack([flat % n_codes, flat // n_codes])
    return np.asarray(_ext.adjacency.connection_indices(n_codes)).T.reshape(-1, 2)


def connection_labels(codes: Sequence[str], directed: bool) -> list[str]:
    """Names of the connections in the engine's order.

    Undirected: "A & B" in pair order. Directed: "A -> B" (ground code A,
    response code B), self-connections included.
    """
    if not directed:
        return list(_ext.adjacency.connection_names(list(codes)))
    return [f"{codes[a]} -> {codes[b]}" for a, b in connection_pairs(len(codes), True)]


def connection_label(codes: Sequence[str], directed: bool, connection: str | Sequence[str]) -> str:
    """The name of a connection ("A & B" or "A -> B") from a pair of code names or a name.

    Parameters
    ----------
    codes : sequence of str
        The code columns.
    directed : bool
        Directed networks: the pair is (ground, response) and "A -> B" names it.
    connection : str or (str, str)
        Two code names, or the connection's name ("A & B" in either order when
        undirected, "A -> B" when directed).

    Returns
    -------
    str
    """
    separator = " -> " if directed else " & "
    if isinstance(connection, str):
        parts = [part.strip() for part in connection.split(separator.strip())]
        if len(parts) != 2:
            form = "'A -> B'" if directed else "'A & B'"
            raise InputError("connection", f"expected two code names or a name like {form}, "
                                           f"got {connection!r}")
    else:
        try:
            parts = list(connection)
        except TypeError:
            raise InputError("connection", f"expected two code names, got {connection!r}") from None
        if len(parts) != 2:
            raise InputError("connection", f"expected two code names, got {connection!r}")
    for name in parts:
        if name not in codes:
            raise InputError("connection", f"'{name}' is not a code (codes: {', '.join(codes)})")
    first, second = parts
    if directed:
        return f"{first} -> {second}"
    if first == second:
        raise InputError("connection", f"an undirected network has no connection of '{first}' "
                                       "with itself")
    if codes.index(first) > codes.index(second):
        first, second = second, first
    return f"{first} & {second}"


def unconnected_codes(line_weights: np.ndarray, codes: Sequence[str], directed: bool) -> list[str]:
    """The codes that no unit's network connects."""
    used = np.abs(line_weights).sum(axis=0) > 0
    touched = np.zeros(len(codes), dtype=bool)
    pairs = connection_pairs(len(codes), directed)[used]
    touched[pairs[:, 0]] = True
    touched[pairs[:, 1]] = True
    return [code for code, hit in zip(codes, touched) if not hit]
