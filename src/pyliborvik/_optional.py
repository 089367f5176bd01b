"""Imports of the optional analysis dependencies, with a clear message when absent."""

from __future__ import annotations

import importlib
from typing import Any

_INSTALL_HINT = "install the analysis extra: pip install 'pyliborvik[analysis]'"


def _require(module: str, what: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"{what} needs {module.split('.')[0]}, which is not installed; {_INSTALL_HINT}"
        ) from error


def require_pandas(what: str) -> Any:
    """Return the pandas module, or raise ImportError naming `what` and the extra."""
    return _require("pandas", what)


def require_matplotlib(what: str) -> Any:
    """Return matplotlib.pyplot-free matplotlib, or raise ImportError naming `what`."""
    return _require("matplotlib", what)


def require_plotly(what: str) -> Any:
    """Return the plotly module, or raise ImportError naming `what` and the extra."""
    return _require("plotly", what)


def require_scipy_stats(what: str) -> Any:
    """Return scipy.stats, or raise ImportError naming `what` and the extra."""
    return _require("scipy.stats", what)
