"""A fitted model's points, nodes and connection weights in one long table.

One row per number, labelled by what it belongs to, so that the three tables
can be filtered, stacked with other models or pivoted back in one place.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from .._optional import require_pandas
from .._text import free_name

if TYPE_CHECKING:
    import pandas as pd

    from .model import EnaModel
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = ["long_table", "LONG_KINDS"]

#: The values of the ``kind`` column: which table of the model a row comes from.
LONG_KINDS = ("point", "node", "weight")


def _stacked(kind: str, table: pd.DataFrame, labels: list[str]) -> pd.DataFrame:
    """`table` one cell per row: `kind`, its row's labels (as `labels`), its column and its value."""
    rows, columns = table.shape
    index = table.index.to_frame(index=False).astype(object)
    index.columns = labels
    frame = index.iloc[np.repeat(np.arange(rows), columns)].reset_index(drop=True)
    frame.insert(0, "kind", kind)
    frame["variable"] = np.tile(np.asarray(table.columns, dtype=object), rows)
    frame["value"] = table.to_numpy().ravel()
    return frame


def long_table(model: EnaModel) -> pd.DataFrame:
    """``model.points``, ``model.nodes`` and ``model.line_weights`` stacked in one long table.

    See :meth:`pyliborvik.EnaModel.to_long`.
    """
    fixed = ("kind", "variable", "value")
    units = [free_name(str(name), fixed) for name in model.points.index.names]
    code = free_name("code", [*fixed, *units])
    parts = [_stacked("point", model.points, units), _stacked("node", model.nodes, [code]),
             _stacked("weight", model.line_weights, units)]
    return pd.concat(parts, ignore_index=True)[["kind", *units, code, "variable", "value"]]
