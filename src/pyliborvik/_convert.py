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
