"""pyliborvik: Epistemic Network Analysis math primitives.

The numerical work lives in the compiled extension ``pyliborvik._pyliborvik``
(C++ core ``liborvik``); its eight submodules are re-exported here.
"""

from . import _pyliborvik
from ._pyliborvik import (
    accumulation,
    adjacency,
    ccd,
    door,
    modeling,
    normalization,
    rotation,
    trajectory,
)

__all__ = [
    "_pyliborvik",
    "adjacency",
    "normalization",
    "modeling",
    "accumulation",
    "rotation",
    "door",
    "trajectory",
    "ccd",
]
__version__ = "0.1.0"
