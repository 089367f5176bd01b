"""The model file: :func:`save_model` writes a fitted model, :func:`read_model` reads its contents back.

:func:`pyliborvik.ena.saved.load_model` turns what :func:`read_model` read
into a model again.

The file (``.orvik`` by convention) is a zip archive with these members and
nothing else is read from it:

``metadata.json``
    ``format`` ("pyliborvik-ena-model"), ``format_version`` (2; files of
    version 1, written before models per slice could be saved, still load),
    ``package_version``, the ``settings`` (unit, conversation, code and time
    columns, window — null for the whole conversation —, directed, binary,
    rotation, groups, target, covariates, confidence level, the separator
    the handling of missing codes the table was read with, and for a model
    fitted per slice the slice column, the slice values in order and whether
    the networks are cumulative), the
    ``sizes`` (also the missing codes counted as 0 and the lines of tied
    time), the names of the connections, axes and kept dimensions, and the
    fit's ``notes``. The rotation is stored as fitted, its first axis
    already turned to point away from the first group.
``units.json``
    The unit columns and each unit's values, the unit attributes (columns
    constant within units: value per unit), why other columns are none, and
    the order in which the units first appeared in the table.
``<name>.npy``
    NumPy arrays (float64 unless noted, read with ``allow_pickle=False``):
    ``connections`` (units × connections, the accumulated networks),
    ``lines_per_unit`` (int64), ``line_weights``, ``centre`` (the training
    mean subtracted before rotation), ``rotation`` (connections × axes),
    ``variance`` (axes × 3: eigenvalue, variance, share), ``points`` and
    ``centroids`` (units × kept dimensions), ``nodes`` (codes × kept
    dimensions) and ``goodness_of_fit`` (kept dimensions × 6).

Text values of JSON are the table's own; NumPy numbers are stored as JSON
numbers and other values (dates, ...) as their text. Loading checks the format
and version, reads only the members above, refuses members larger than the
sizes the metadata announce, and never runs code from the file.
"""

from __future__ import annotations

import io
import json
import math
import os
import zipfile
from typing import TYPE_CHECKING, Any

import numpy as np

from dataclasses import dataclass
from typing import Mapping

from .. import __version__
from ..errors import InputError, MissingFileError

if TYPE_CHECKING:
    from ..ena.model import EnaModel

__all__ = ["FORMAT", "FORMAT_VERSION", "ModelRecord", "save_model", "read_model"]

FORMAT = "pyliborvik-ena-model"
FORMAT_VERSION = 2
# Versions this package reads: 1 lacks the slice settings (models without slices).
_READABLE = (1, 2)
# The columns of a model's goodness of fit (see pyliborvik.stats.goodness).
_FIT_WIDTH = 6

_ARRAYS = ("connections", "lines_per_unit", "line_weights", "centre", "rotation", "variance", "points",
           "centroids", "nodes", "goodness_of_fit")
_METADATA_LIMIT = 1 << 20
_MAX_MEMBERS = 64


def _plain(value: Any) -> Any:
    """A value JSON stores: Python numbers, text and booleans as they are, others as text."""
    if isinstance(value, (np.bool_, bool)):
        return bool(value)
    if isinstance(value, (np.integer, int)):
        return int(value)
    if isinstance(value, (np.floating, float)):
        return float(value)
    if value is None or isinstance(value, str):
        return value
    return str(value)


def save_model(model: EnaModel, path: str | os.PathLike[str]) -> None:
    """Write `model` to one file (a zip of JSON metadata and NumPy arrays; see this module).

    Parameters
    ----------
    model : EnaModel
    path : str or os.PathLike
        The file to write (replaced if it exists).
    """
    networks = model.networks
    attributes = networks.attributes
    index = networks.connections.index
    centre = model.centre
    settings = {
        "units": list(networks.units), "conversation": list(networks.conversation),
        "codes": list(networks.codes), "time": networks.time, "window": networks.window,
        "directed": bool(networks.directed), "binary": bool(networks.binary),
        "rotation": model.rotation_kind,
        "groups": None if model.groups is None else {"column": model.groups[0],
                                                      "values": [_plain(v) for v in model.groups[1:]]},
        "target": model.target, "covariates": list(model.covariates), "conf_level": model.conf_level,
        "sep": networks.sep, "missing_codes": networks.missing_codes,
        "slices": networks.slices, "slice_order": [_plain(v) for v in networks.slice_order],
        "cumulative": bool(networks.cumulative),
    }
    metadata = {
        "format": FORMAT, "format_version": FORMAT_VERSION, "package_version": __version__,
        "settings": settings,
        "sizes": {"units": len(index), "connections": networks.connections.shape[1],
                  "axes": model.rotation.shape[1], "dimensions": len(model.dimensions),
                  "codes": len(networks.codes), "lines": int(networks.n_lines),
                  "conversations": int(networks.n_conversations),
                  "filled_codes": int(networks.filled_codes), "time_ties": int(networks.time_ties)},
        "connections": [str(c) for c in networks.connections.columns],
        "axes": [str(a) for a in model.rotation.columns],
        "dimensions": list(model.dimensions),
        "notes": [str(note) for note in model.notes],
    }
    units = {
        "names": [str(n) for n in index.names],
        "values": [[_plain(v) for v in index.get_level_values(k)] for k in range(index.nlevels)],
        "attributes": {name: [_plain(v) for v in values] for name, values in attributes.columns.items()},
        "refused": dict(attributes.refused),
        "first_seen": None if attributes.first_seen is None else [int(i) for i in attributes.first_seen],
        "categories": {name: [_plain(v) for v in values] for name, values in attributes.categories.items()},
    }
    arrays = {
        "connections": networks.connections.to_numpy(dtype=np.float64),
        "lines_per_unit": networks.lines_per_unit.to_numpy(dtype=np.int64),
        "line_weights": model.line_weights.to_numpy(dtype=np.float64),
        "centre": centre.to_numpy(dtype=np.float64),
        "rotation": model.rotation.to_numpy(dtype=np.float64),
        "variance": model.variance[["eigenvalue", "variance", "share"]].to_numpy(dtype=np.float64),
        "points": model.points.to_numpy(dtype=np.float64),
        "centroids": model.centroids.to_numpy(dtype=np.float64),
        "nodes": model.nodes.to_numpy(dtype=np.float64),
        "goodness_of_fit": model.goodness_of_fit.to_numpy(dtype=np.float64),
    }
    target = os.fspath(path)
    # Written beside the target and renamed over it: a failure leaves the old file whole.
    scratch = f"{target}.{os.getpid()}.partial"
    try:
        with zipfile.ZipFile(scratch, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("metadata.json", json.dumps(metadata, indent=1, allow_nan=False))
            archive.writestr("units.json", json.dumps(units, allow_nan=False))
            for name, array in arrays.items():
                buffer = io.BytesIO()
                np.save(buffer, np.ascontiguousarray(array), allow_pickle=False)
                archive.writestr(f"{name}.npy", buffer.getvalue())
        os.replace(scratch, target)
    finally:
        if os.path.exists(scratch):
            os.remove(scratch)


def _refuse(path: str, detail: str) -> InputError:
    return InputError("model", f"'{path}' {detail}")


def _member(archive: zipfile.ZipFile, path: str, name: str, limit: int) -> bytes:
    try:
        info = archive.getinfo(name)
    except KeyError:
        raise _refuse(path, f"is not a complete pyliborvik model (no {name})") from None
    if info.file_size > limit:
        raise _refuse(path, f"is not a pyliborvik model: {name} is larger than its sizes allow")
    with archive.open(info) as member:
        data = member.read(limit + 1)
    if len(data) > limit:
        raise _refuse(path, f"is not a pyliborvik model: {name} is larger than its sizes allow")
    return data


def _json(archive: zipfile.ZipFile, path: str, name: str, limit: int) -> Any:
    try:
        return json.loads(_member(archive, path, name, limit).decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise _refuse(path, f"is not a pyliborvik model: {name} is not valid JSON ({error})") from None


def _array(archive: zipfile.ZipFile, path: str, name: str, shape: tuple[int, ...], dtype: Any) -> np.ndarray:
    expected = int(np.prod(shape, dtype=np.int64)) * np.dtype(dtype).itemsize
    data = _member(archive, path, f"{name}.npy", expected + 4096)
    try:
        array = np.load(io.BytesIO(data), allow_pickle=False)
    except ValueError as error:
        raise _refuse(path, f"is not a pyliborvik model: {name}.npy is not a NumPy array ({error})") from None
    if array.dtype != np.dtype(dtype) or array.shape != shape:
        raise _refuse(path, f"is damaged: {name}.npy holds {array.dtype} {array.shape}, expected "
                            f"{np.dtype(dtype)} {shape}")
    return array


@dataclass(frozen=True)
class ModelRecord:
    """What a model file holds, read and checked (see the module's description of the members).

    Attributes
    ----------
    version : int
        The file's format version.
    settings : dict
        The fit's and the reading's settings.
    sizes : dict
        Units, connections, axes, dimensions, codes, lines, conversations,
        filled codes and tied times.
    connections, axes, dimensions : list of str
        The names of the connections, of every axis and of the kept ones.
    units : dict
        ``names``, ``values`` (one list per unit column), ``attributes``,
        ``refused``, ``first_seen`` and ``categories``.
    arrays : dict of str -> numpy.ndarray
    notes : tuple of str
    """

    version: int
    settings: Mapping[str, Any]
    sizes: Mapping[str, Any]
    connections: list[str]
    axes: list[str]
    dimensions: list[str]
    units: Mapping[str, Any]
    arrays: Mapping[str, np.ndarray]
    notes: tuple[str, ...]


def read_model(path: str | os.PathLike[str]) -> ModelRecord:
    """Read and check the members of a model file written by :func:`save_model`.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    ModelRecord
    """
    shown = os.fspath(path)
    if not os.path.isfile(shown):
        raise MissingFileError("model", shown)
    try:
        archive = zipfile.ZipFile(shown)
    except (zipfile.BadZipFile, OSError):
        raise _refuse(shown, "is not a pyliborvik model (not a zip archive)") from None
    with archive:
        names = archive.namelist()
        if len(names) > _MAX_MEMBERS or len(set(names)) != len(names):
            raise _refuse(shown, "is not a pyliborvik model (unexpected members)")
        metadata = _json(archive, shown, "metadata.json", _METADATA_LIMIT)
        if not isinstance(metadata, dict) or metadata.get("format") != FORMAT:
            raise _refuse(shown, "is not a pyliborvik model")
        version = metadata.get("format_version")
        if version not in _READABLE:
            raise _refuse(shown, f"was written in model format {version!r} (by pyliborvik "
                                 f"{metadata.get('package_version')}); this pyliborvik ({__version__}) "
                                 f"reads formats {', '.join(map(str, _READABLE))}")
        try:
            settings, sizes = metadata["settings"], metadata["sizes"]
            n_units, width, n_axes = int(sizes["units"]), int(sizes["connections"]), int(sizes["axes"])
            dims, n_codes = int(sizes["dimensions"]), len(settings["codes"])
            connections, axis_names, kept = metadata["connections"], metadata["axes"], metadata["dimensions"]
        except (KeyError, TypeError, ValueError) as error:
            raise _refuse(shown, f"is damaged: metadata.json lacks {error}") from None
        if min(n_units, width, n_axes, dims) < 0 or len(connections) != width or len(axis_names) != n_axes \
                or len(kept) != dims:
            raise _refuse(shown, "is damaged: its sizes disagree with its names")
        # Unit labels and attributes are text or numbers; allow generously per unit.
        units = _json(archive, shown, "units.json", _METADATA_LIMIT + 4096 * n_units * (
            1 + len(settings["units"])))
        shapes: dict[str, tuple[tuple[int, ...], Any]] = {
            "connections": ((n_units, width), np.float64), "lines_per_unit": ((n_units,), np.int64),
            "line_weights": ((n_units, width), np.float64), "centre": ((width,), np.float64),
            "rotation": ((width, n_axes), np.float64), "variance": ((n_axes, 3), np.float64),
            "points": ((n_units, dims), np.float64), "centroids": ((n_units, dims), np.float64),
            "nodes": ((n_codes, dims), np.float64),
            "goodness_of_fit": ((dims, _FIT_WIDTH), np.float64),
        }
        arrays = {name: _array(archive, shown, name, *shapes[name]) for name in _ARRAYS}
    conf_level = settings.get("conf_level")
    if isinstance(conf_level, bool) or not isinstance(conf_level, (int, float)) \
            or not 0 < conf_level < 1 or math.isnan(conf_level):
        raise _refuse(shown, "is damaged: its confidence level is not between 0 and 1")
    return ModelRecord(int(version), settings, sizes, list(connections), list(axis_names), list(kept), units,
                       arrays, tuple(str(note) for note in metadata.get("notes", ())))
