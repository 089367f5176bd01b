"""Imports of the optional analysis dependencies, with a clear message when absent."""

from __future__ import annotations

import importlib
from typing import Any

_INSTALL_HINT = "install the analysis extra: pip install 'pyliborvik[analysis]'"


_DISTRIBUTED_HINT = "install the distributed extra: pip install 'pyliborvik[distributed]'"


def _require(module: str, what: str, hint: str = _INSTALL_HINT) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"{what} needs {module.split('.')[0]}, which is not installed; {hint}"
        ) from error


def require_pandas(what: str) -> Any:
    """Return the pandas module, or raise ImportError naming `what` and the extra."""
    return _require("pandas", what)


def require_pyarrow(what: str) -> Any:
    """Return the pyarrow module (the table reader), or raise ImportError naming `what` and the extra."""
    return _require("pyarrow", what)


def require_tqdm(what: str) -> Any:
    """Return the tqdm module, or raise ImportError naming `what` and the extra."""
    return _require("tqdm", what)


def require_matplotlib(what: str) -> Any:
    """Return matplotlib.pyplot-free matplotlib, or raise ImportError naming `what`."""
    return _require("matplotlib", what)


def require_plotly(what: str) -> Any:
    """Return the plotly module, or raise ImportError naming `what` and the extra."""
    return _require("plotly", what)


def require_scipy_stats(what: str) -> Any:
    """Return scipy.stats, or raise ImportError naming `what` and the extra."""
    return _require("scipy.stats", what)


def require_dask(module: str, what: str) -> Any:
    """Return a module of Dask (``dask.dataframe``, ``distributed``, ...) or raise ImportError naming `what`."""
    return _require(module, what, _DISTRIBUTED_HINT)


def is_dask_frame(data: Any) -> bool:
    """Whether `data` is a Dask DataFrame, told by its type's module so that Dask is never imported."""
    return type(data).__module__.split(".")[0] == "dask" and hasattr(data, "to_delayed")
