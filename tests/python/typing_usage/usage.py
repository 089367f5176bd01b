"""Calls as a user writes them; the type checker must accept every line."""

import numpy as np

import pyliborvik
from pyliborvik import accumulation, adjacency, modeling, normalization, rotation

codes = np.zeros((10, 4))
networks = accumulation.accumulate_stanza(codes, window_back=3, binary=True)
unit: np.ndarray = normalization.normalize_networks(networks)
centred = modeling.center_points(unit)
space = rotation.ena_svd(centred)
names: list[str] = list(space.column_names)
pairs: int = adjacency.choose_two(4)
fit = modeling.ena_correlation(centred[:, :2], centred[:, :2], conf_level=0.9)
version: str = pyliborvik.__version__
