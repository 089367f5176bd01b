"""pyliborvik: Epistemic Network Analysis math primitives.

The numerical work lives in the compiled extension ``pyliborvik._pyliborvik``
(C++ core ``liborvik``); its eight submodules are re-exported here.

The table-level analysis (``fit_ena``, ``accumulate_networks``, plots, the
command line ``python -m pyliborvik``) needs the ``analysis`` extra (pandas and
matplotlib); its names are imported on first use, so ``import pyliborvik``
needs NumPy only.
"""

from __future__ import annotations

from typing import Any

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

# Analysis names, resolved lazily so that pandas and matplotlib stay optional.
_LAZY = {
    "fit_ena": "ena.pipeline",
    "accumulate_networks": "ena.networks",
    "Networks": "ena.networks",
    "EnaModel": "ena.model",
    "load_model": "ena.saved",
    "InputError": "errors",
    "read_table": "io.table",
    "plot_network": "viz.static",
    "plot_points": "viz.static",
    "load_example": "datasets",
    "example_path": "datasets",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'pyliborvik' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
