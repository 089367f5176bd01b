"""Arrays handed to the extension module."""

from __future__ import annotations

from typing import Any

import numpy as np


def as_input(values: Any) -> np.ndarray:
    """`values` as a writable, C-ordered float64 array, copied only when needed.

    The extension takes only such arrays; pandas often hands out read-only views.
    """
    array = np.asarray(values, dtype=np.float64)
    if not (array.flags.c_contiguous and array.flags.writeable):
        array = np.array(array, dtype=np.float64, order="C", copy=True)
    return array


# Integer types counts are narrowed to, narrowest first.
_NARROW = (np.int8, np.int16, np.int32, np.int64)


def narrow_integers(values: np.ndarray) -> np.dtype:
    """The narrowest signed integer type holding every value of an integer array (int8 for 0/1
    codes: an eighth of int64); the array's own type for other arrays."""
    if values.dtype.kind not in "iu" or not len(values):
        return values.dtype
    low, high = int(values.min()), int(values.max())
    for kind in _NARROW:
        if np.iinfo(kind).min <= low and high <= np.iinfo(kind).max:
            return np.dtype(kind)
    return values.dtype
