"""Loading a saved model: :func:`load_model`.

The file is read and checked by :func:`pyliborvik.io.modelfile.read_model`;
the model is built again by the same constructor as a fitted one
(:func:`pyliborvik.ena.model.build_model`), so it equals the saved model in
every table, setting and network, and projection, comparison, plots and
reports work as before.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import math
import os
from contextlib import contextmanager
from dataclasses import dataclass
from functools import partial
from typing import TYPE_CHECKING, Any, Callable, Iterator, Mapping

import numpy as np

from .._optional import require_pandas
from ..errors import InputError
from ..io.csvfile import check_sep
from ..io.modelfile import ModelRecord, read_model
from .groups import UnitAttributes
from .layout import connection_labels
from .model import EnaModel, build_model
from .networks import Networks
from .options import AccumulationOptions, FitOptions, LineColumns, check_missing_codes, column_list
from .slices import check_slices

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = ["load_model"]


def load_model(path: str | os.PathLike[str]) -> EnaModel:
    """Read a model written by :meth:`EnaModel.save`.

    Every setting is checked with the rules of the fit's own options, the
    arrays against their shapes (finite where a fit makes them so), the unit
    labels for duplicates and the unit indices for range; anything else is
    refused with an :class:`~pyliborvik.errors.InputError` naming ``model``,
    the member and the field.

    Parameters
    ----------
    path : str or os.PathLike
        A file written by :meth:`EnaModel.save`.

    Returns
    -------
    EnaModel
        Equal to the saved one: every table, the settings and the networks
        (with their slices), so that projection, comparison, plots and
        reports work as before.

    Raises
    ------
    MissingFileError
        A FileNotFoundError naming ``model`` when there is no such file.
    InputError
        Naming ``model`` when the file is not a model file or is damaged.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> model.save("model.orvik")
    >>> loaded = orv.load_model("model.orvik")
    >>> loaded.equals(model), loaded.dimensions
    (True, ['MR1', 'SVD2'])
    >>> orv.load_model("missing.orvik")
    Traceback (most recent call last):
    ...
    pyliborvik.errors.MissingFileError: model: no such file: 'missing.orvik'
    """
    shown = os.fspath(path)
    record = read_model(path)
    with _field(shown, "metadata.json settings."):
        settings = _Settings.of(record)
    networks = _networks(record, settings, shown)
    arrays = record.arrays
    _check_arrays(arrays, shown)
    with _field(shown, "metadata.json settings."):
        groups = None if settings.fit.groups is None else networks.resolve_groups(settings.fit.groups)
        for option, column in [("target", settings.fit.target)] + [("covariates", c)
                                                                   for c in settings.fit.covariates]:
            if column is not None:
                networks.unit_values(column, option)
    return build_model(
        networks, points=arrays["points"], nodes=arrays["nodes"], line_weights=arrays["line_weights"],
        centroids=arrays["centroids"], rotation=arrays["rotation"], axis_names=record.axes,
        variance=arrays["variance"], goodness_of_fit=arrays["goodness_of_fit"],
        dims=len(record.dimensions), rotation_kind=settings.fit.rotation, groups=groups,
        conf_level=settings.fit.conf_level, centre=arrays["centre"], target=settings.fit.target,
        covariates=settings.fit.covariates, notes=record.notes)


def _damaged(path: str, detail: str) -> InputError:
    return InputError("model", f"'{path}' is damaged: {detail}")


@contextmanager
def _field(path: str, place: str) -> Iterator[None]:
    """Turn a refused setting into a refused model naming the member and field (`place` + option)."""
    try:
        yield
    except InputError as error:
        raise _damaged(path, f"{place}{error.option}: {error.detail}") from None


_REQUIRED = object()
# Settings a file of format 1 may lack, with what they meant then.
_FORMAT_1_DEFAULTS: dict[str, Any] = {"slices": None, "slice_order": [], "cumulative": False}
# Settings older files may lack.
_DEFAULTS = {"sep": ",", "missing_codes": "refuse"}


def _setting(record: ModelRecord, key: str) -> Any:
    settings = record.settings
    if key in settings:
        return settings[key]
    default = _DEFAULTS.get(key, _FORMAT_1_DEFAULTS.get(key, _REQUIRED) if record.version == 1 else _REQUIRED)
    if default is _REQUIRED:
        raise InputError(key, "is missing")
    return default


def _name_list(value: Any, option: str) -> list[str]:
    """A stored list of column names (never a single name spread into letters)."""
    if not isinstance(value, list):
        raise InputError(option, f"must be a list of column names, got {value!r}")
    return column_list(value, option)


@dataclass(frozen=True)
class _Settings:
    """A model file's settings, each checked as the fit checks its options."""

    columns: LineColumns
    accumulation: AccumulationOptions
    fit: FitOptions
    sep: str
    missing_codes: str
    slices: str | None
    slice_order: tuple[Any, ...]
    cumulative: bool

    @classmethod
    def of(cls, record: ModelRecord) -> _Settings:
        get = partial(_setting, record)
        time = get("time")
        if time is not None and (not isinstance(time, str) or not time):
            raise InputError("time", f"must be a column name, got {time!r}")
        columns = LineColumns.checked(_name_list(get("units"), "units"),
                                      _name_list(get("conversation"), "conversation"),
                                      _name_list(get("codes"), "codes"), time)
        accumulation = AccumulationOptions.checked(get("window"), get("directed"), get("binary"))
        groups = get("groups")
        if groups is not None:
            if not isinstance(groups, dict) or not isinstance(groups.get("values"), list):
                raise InputError("groups", f"must be a column and its values, got {groups!r}")
            groups = (groups.get("column"), *groups["values"])
        covariates = get("covariates")
        fit = FitOptions.checked(groups, get("rotation"), len(record.dimensions), get("conf_level"),
                                 get("target"), () if covariates == [] else _name_list(covariates, "covariates"))
        slices = check_slices(get("slices"), get("cumulative"), columns)
        order = get("slice_order")
        if not isinstance(order, list) or not all(_is_label(value) for value in order) \
                or len(set(order)) != len(order) or (slices is None) != (not order):
            raise InputError("slice_order", f"must list each slice value once, got {order!r}")
        return cls(columns, accumulation, fit, check_sep(get("sep")), check_missing_codes(get("missing_codes")),
                   slices, tuple(order), bool(get("cumulative")))


def _is_label(value: Any) -> bool:
    """Text or a finite number (JSON's NaN and Infinity label nothing)."""
    if isinstance(value, float):
        return math.isfinite(value)
    return isinstance(value, (str, int)) and not isinstance(value, bool)


def _is_value(value: Any) -> bool:
    return value is None or isinstance(value, bool) or _is_label(value)


def _values(values: list[Any]) -> np.ndarray:
    # Text anywhere keeps every value as it is; numbers alone become a numeric column.
    return np.asarray(values, dtype=object if any(isinstance(v, str) for v in values) else None)


def _value_lists(found: Any, place: str, path: str, length: int, check: Callable[[Any], bool],
                 what: str) -> dict[str, list[Any]]:
    """A units.json mapping of names to lists of `length` values `check` accepts."""
    if not isinstance(found, dict):
        raise _damaged(path, f"{place} must map column names to values")
    for name, values in found.items():
        if not isinstance(values, list) or len(values) != length or not all(map(check, values)):
            raise _damaged(path, f"{place}.{name} must be {length:,} {what}")
    return found


def _unit_index(record: ModelRecord, settings: _Settings, path: str) -> pd.Index:
    units, n_units = record.units, record.sizes["units"]
    names = settings.columns.units + ([settings.slices] if settings.slices is not None else [])
    if units.get("names") != names:
        raise _damaged(path, f"units.json names must be the unit columns {names}, got {units.get('names')!r}")
    levels = units.get("values")
    if not isinstance(levels, list) or len(levels) != len(names):
        raise _damaged(path, f"units.json values must hold one list per unit column ({len(names)})")
    for name, level in zip(names, levels):
        _value_lists({name: level}, "units.json values", path, n_units, _is_label, "labels (text or numbers)")
    index = pd.MultiIndex.from_arrays([_values(level) for level in levels], names=names) if len(names) > 1 \
        else pd.Index(_values(levels[0]), name=names[0])
    if not index.is_unique:
        twice = index[index.duplicated()][0]
        raise _damaged(path, f"units.json values list the unit {twice!r} twice")
    if settings.slices is not None:
        unknown = set(index.get_level_values(settings.slices)).difference(settings.slice_order)
        if unknown:
            raise _damaged(path, f"units.json values: slice {sorted(map(str, unknown))[0]} is not in "
                                 "metadata.json settings.slice_order")
    return index


def _attributes(record: ModelRecord, index: pd.Index, path: str) -> UnitAttributes:
    units, n_units = record.units, len(index)
    columns = _value_lists(units.get("attributes"), "units.json attributes", path, n_units, _is_value,
                           "values (text, numbers or null)")
    refused = units.get("refused")
    if not isinstance(refused, dict) or not all(isinstance(v, str) for v in refused.values()):
        raise _damaged(path, "units.json refused must map column names to text")
    categories = units.get("categories", {})
    if not isinstance(categories, dict) or not all(isinstance(v, list) and all(map(_is_value, v))
                                                   for v in categories.values()):
        raise _damaged(path, "units.json categories must map column names to lists of values")
    first_seen = units.get("first_seen")
    if first_seen is not None:
        if not isinstance(first_seen, list) or not all(isinstance(i, int) and not isinstance(i, bool)
                                                       for i in first_seen) \
                or sorted(first_seen) != list(range(n_units)):
            raise _damaged(path, f"units.json first_seen must list each unit row (0 to {n_units - 1}) once")
        first_seen = np.asarray(first_seen, dtype=np.int64)
    return UnitAttributes(index, {name: _values(values) for name, values in columns.items()}, dict(refused),
                          first_seen, dict(categories))


def _networks(record: ModelRecord, settings: _Settings, path: str) -> Networks:
    sizes, arrays, columns, options = record.sizes, record.arrays, settings.columns, settings.accumulation
    if sizes["codes"] != len(columns.codes):
        raise _damaged(path, f"metadata.json sizes.codes is {sizes['codes']}, the settings name "
                             f"{len(columns.codes)} codes")
    if record.connections != connection_labels(columns.codes, options.directed):
        raise _damaged(path, "metadata.json connections are not those of the codes")
    if record.dimensions != record.axes[:len(record.dimensions)]:
        raise _damaged(path, "metadata.json dimensions must be the first of its axes")
    index = _unit_index(record, settings, path)
    attributes = _attributes(record, index, path)
    connections = pd.Index(record.connections, name="connection")
    return Networks(
        connections=pd.DataFrame(arrays["connections"], index=index, columns=connections),
        codes=columns.codes, units=columns.units, conversation=columns.conversation,
        window=options.window, directed=options.directed, binary=options.binary,
        n_lines=sizes["lines"], n_conversations=sizes["conversations"],
        lines_per_unit=pd.Series(arrays["lines_per_unit"], index=index, name="lines"),
        time=columns.time, attributes=attributes,
        filled_codes=sizes["filled_codes"], time_ties=sizes["time_ties"],
        sep=settings.sep, missing_codes=settings.missing_codes,
        slices=settings.slices, slice_order=settings.slice_order, cumulative=settings.cumulative,
    )


# Arrays a fit leaves finite; the goodness of fit may hold NaN (a correlation not computed), and so
# may the variance (the share of a space without variance, the variance of a single unit).
_FINITE = ("connections", "line_weights", "centre", "rotation", "points", "centroids", "nodes")


def _check_arrays(arrays: Mapping[str, np.ndarray], path: str) -> None:
    for name in _FINITE:
        if not np.isfinite(arrays[name]).all():
            raise _damaged(path, f"{name}.npy holds a value that is not a finite number")
    for name in ("connections", "lines_per_unit"):
        if (arrays[name] < 0).any():
            raise _damaged(path, f"{name}.npy holds a negative count")
    for name in ("goodness_of_fit", "variance"):
        if np.isinf(arrays[name]).any():
            raise _damaged(path, f"{name}.npy holds an infinite value")
