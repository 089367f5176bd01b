"""Loading a saved model: :func:`load_model`.

The file is read and checked by :func:`pyliborvik.io.modelfile.read_model`;
the model is built again by the same constructor as a fitted one
(:func:`pyliborvik.ena.model.build_model`), so it equals the saved model in
every table, setting and network, and projection, comparison, plots and
reports work as before.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np

from .._optional import require_pandas
from ..errors import InputError
from ..io.modelfile import ModelRecord, read_model
from .groups import UnitAttributes
from .model import EnaModel, build_model
from .networks import Networks

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = ["load_model"]


def load_model(path: str | os.PathLike[str]) -> EnaModel:
    """Read a model written by :meth:`EnaModel.save`.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    EnaModel
        Equal to the saved one: every table, the settings and the networks
        (with their slices), so that projection, comparison, plots and
        reports work as before.
    """
    record = read_model(path)
    try:
        networks = _networks(record)
    except (KeyError, TypeError, ValueError) as error:
        raise InputError("model", f"'{os.fspath(path)}' is damaged: units.json or metadata.json is "
                                  f"incomplete ({error})") from None
    settings, arrays = record.settings, record.arrays
    groups = settings["groups"]
    return build_model(
        networks, points=arrays["points"], nodes=arrays["nodes"], line_weights=arrays["line_weights"],
        centroids=arrays["centroids"], rotation=arrays["rotation"], axis_names=record.axes,
        variance=arrays["variance"], goodness_of_fit=arrays["goodness_of_fit"],
        dims=len(record.dimensions), rotation_kind=str(settings["rotation"]),
        groups=None if groups is None else (groups["column"], *groups["values"]),
        conf_level=float(settings["conf_level"]), centre=arrays["centre"], target=settings["target"],
        covariates=tuple(settings["covariates"]), notes=record.notes)


def _values(values: list[Any]) -> np.ndarray:
    return np.asarray(values, dtype=object if values and isinstance(values[0], str) else None)


def _networks(record: ModelRecord) -> Networks:
    units, settings, sizes, arrays = record.units, record.settings, record.sizes, record.arrays
    unit_names = units["names"]
    levels = units["values"]
    n_units = int(sizes["units"])
    if len(levels) != len(unit_names) or any(len(level) != n_units for level in levels):
        raise ValueError("unit values")
    index = pd.MultiIndex.from_arrays(levels, names=unit_names) if len(unit_names) > 1 \
        else pd.Index(levels[0], name=unit_names[0])
    first_seen = None if units.get("first_seen") is None else np.asarray(units["first_seen"], dtype=np.int64)
    attributes = UnitAttributes(index, {name: _values(values) for name, values in units["attributes"].items()},
                                dict(units["refused"]), first_seen, dict(units.get("categories", {})))
    connections = pd.Index(record.connections, name="connection")
    return Networks(
        connections=pd.DataFrame(arrays["connections"], index=index, columns=connections),
        codes=list(settings["codes"]), units=list(settings["units"]),
        conversation=list(settings["conversation"]), window=settings["window"],
        directed=bool(settings["directed"]), binary=bool(settings["binary"]),
        n_lines=int(sizes["lines"]), n_conversations=int(sizes["conversations"]),
        lines_per_unit=pd.Series(arrays["lines_per_unit"], index=index, name="lines"),
        time=settings["time"], attributes=attributes,
        filled_codes=int(sizes.get("filled_codes", 0)), time_ties=int(sizes.get("time_ties", 0)),
        sep=str(settings.get("sep", ",")), missing_codes=str(settings.get("missing_codes", "refuse")),
        slices=settings.get("slices"), slice_order=tuple(settings.get("slice_order", ())),
        cumulative=bool(settings.get("cumulative", False)),
    )
