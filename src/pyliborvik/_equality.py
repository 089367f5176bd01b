"""Exact equality of the package's results, for their ``equals`` methods.

Models and networks compare by identity (``==``), as mutable containers of
tables do; ``equals`` compares their contents: tables as
``DataFrame.equals`` does (values, dtypes and labels, NaN equal to NaN) and
their index names too, arrays exactly, settings by value.
"""

from __future__ import annotations

import dataclasses
import numbers
from typing import Any

import numpy as np

__all__ = ["same", "same_fields"]


def same(a: Any, b: Any) -> bool:
    """True when `a` and `b` hold the same values (see the module's description)."""
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, numbers.Number) and isinstance(b, numbers.Number):
        return bool(a == b) or (a != a and b != b)  # NaN equals NaN
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and \
            bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    if hasattr(a, "equals"):  # pandas objects; models and networks
        return bool(a.equals(b)) and (not hasattr(a, "ndim") or _names(a) == _names(b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[key], b[key]) for key in a)
    if dataclasses.is_dataclass(a):
        return same_fields(a, b)
    return bool(a == b)


def _names(value: Any) -> list[Any]:
    """The names of a pandas object's axes (and of a Series itself), which ``equals`` ignores."""
    return [list(axis.names) for axis in getattr(value, "axes", [])] + [value.name if value.ndim == 1 else None]


def same_fields(a: Any, b: Any) -> bool:
    """Whether two dataclass instances of one type agree in every compared field."""
    return type(a) is type(b) and all(same(getattr(a, f.name), getattr(b, f.name))
                                      for f in dataclasses.fields(a) if f.compare)
