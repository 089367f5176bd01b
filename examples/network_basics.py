"""A tiny ENA network with the adjacency and normalization helpers."""

import numpy as np

from pyliborvik import adjacency, normalization

codes = ["Data", "Technical.Constraints", "Performance.Parameters", "Design.Reasoning"]
# Two units, each a directed 4 x 4 count matrix (ground code -> response code).
unit_counts = [
    np.array([[0, 2, 1, 0], [1, 0, 3, 0], [0, 1, 0, 1], [0, 0, 2, 0]], dtype=float),
    np.array([[0, 0, 1, 1], [0, 0, 0, 0], [2, 0, 0, 4], [1, 0, 3, 0]], dtype=float),
]
undirected = np.vstack(
    [adjacency.fold_directed_network(m.flatten(order="F")) for m in unit_counts]
)
normalized = normalization.normalize_networks(undirected)
for name, a, b in zip(adjacency.connection_names(codes), *normalized):
    print(f"{name:50s} {a:7.3f} {b:7.3f}")
