"""pyliborvik: Epistemic Network Analysis (ENA) of coded discourse.

The numerical work lives in the compiled extension ``pyliborvik._pyliborvik``
(C++ core ``liborvik``); its eight submodules are re-exported here.

The table-level analysis (``fit_ena``, ``accumulate_networks``, plots, the
command line ``python -m pyliborvik``) needs the ``analysis`` extra (pandas and
matplotlib); its names are imported on first use, so ``import pyliborvik``
needs NumPy only.
"""

from __future__ import annotations

import importlib as _importlib
import typing as _typing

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

__version__ = "0.1.0"

# Analysis names, resolved lazily so that pandas and matplotlib stay optional.
_LAZY = {
    "fit_ena": "ena.pipeline",
    "accumulate_networks": "ena.tables",
    "Networks": "ena.networks",
    "EnaModel": "ena.model",
    "load_model": "ena.saved",
    "InputError": "errors",
    "OrvikWarning": "errors",
    "read_table": "io.table",
    "plot_network": "viz.static",
    "plot_points": "viz.static",
    "load_example": "datasets",
    "example_path": "datasets",
}
# Public subpackages, imported on first use of the attribute.
_SUBMODULES = ("analysis", "datasets", "report", "stats", "viz")

__all__ = [
    *_LAZY,
    "adjacency",
    "normalization",
    "modeling",
    "accumulation",
    "rotation",
    "door",
    "trajectory",
    "ccd",
]


def __getattr__(name: str) -> _typing.Any:
    if name in _SUBMODULES:
        value = _importlib.import_module(f".{name}", __name__)
    elif name in _LAZY:
        value = getattr(_importlib.import_module(f".{_LAZY[name]}", __name__), name)
    else:
        raise AttributeError(f"module 'pyliborvik' has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    dunders = [name for name in globals() if name.startswith("__") and name.endswith("__")]
    return sorted({*__all__, *_SUBMODULES, *dunders})
