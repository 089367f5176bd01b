"""Calls the stubs must refuse: a misspelt keyword and a string where a number goes."""

import numpy as np

from pyliborvik import modeling

points = np.zeros((4, 2))
modeling.mean_ci(points, level=0.9)
modeling.mean_ci(points, conf_level="high")
