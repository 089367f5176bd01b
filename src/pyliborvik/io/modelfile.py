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
and version, reads only the members above, checks every member's size against
the sizes the metadata announce before reading any (and refuses members that
inflate more than 100 times their stored size: the writer stores such members
uncompressed), reads no member beyond its checked size, and never runs code
from the file. :func:`pyliborvik.ena.saved.load_model` then checks every
setting with the rules of the fit's own options.
"""

from __future__ import annotations

import io
import json
import math
import os
import zipfile
import zlib
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterator, Mapping

import numpy as np

from .. import __version__
from ..ena.options import check_int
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
# Sane bounds on what a member may inflate to: members above _RATIO_FREE bytes
# may inflate at most _MAX_RATIO times (real model data compress far less; a
# bomb of zeros, about 1000 times), and none beyond _MAX_MEMBER bytes.
_MAX_RATIO = 100
_RATIO_FREE = 1 << 20
# A member whose first _SAMPLE bytes deflate to more than _LITTLE_GAIN of their size is stored.
_SAMPLE = 1 << 20
_LITTLE_GAIN = 0.9
_MAX_MEMBER = 1 << 32
# Room for an .npy header (NumPy writes 128 bytes for these arrays).
_NPY_HEADER = 4096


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


def _plain_list(values: Any) -> list[Any]:
    """:func:`_plain` of every value of an array, index or list; a column of text or objects is
    taken out in bulk (one value at a time from Arrow's text takes seconds for many units)."""
    if getattr(getattr(values, "dtype", None), "kind", None) == "O":
        values = values.tolist()
    return [value if isinstance(value, str) else _plain(value) for value in values]


def _compression(data: bytes) -> int:
    """Deflate, unless the member would shrink little: a first piece of it hardly does (points and
    weights are dense floats, which deflate takes seconds to save a few percent of)."""
    sample = data[:_SAMPLE]
    if len(data) > _RATIO_FREE and len(zlib.compress(sample, 1)) >= _LITTLE_GAIN * len(sample):
        return zipfile.ZIP_STORED
    return zipfile.ZIP_DEFLATED


def _inflates_too_far(info: zipfile.ZipInfo) -> bool:
    """Whether a reader would refuse the member for its ratio (with a margin of two)."""
    return (info.compress_type == zipfile.ZIP_DEFLATED and info.file_size > _RATIO_FREE
            and info.compress_size * _MAX_RATIO // 2 < info.file_size)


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
        "values": [_plain_list(index.get_level_values(k)) for k in range(index.nlevels)],
        "attributes": {name: _plain_list(values) for name, values in attributes.columns.items()},
        "refused": dict(attributes.refused),
        "first_seen": None if attributes.first_seen is None else [int(i) for i in attributes.first_seen],
        "categories": {name: _plain_list(values) for name, values in attributes.categories.items()},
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
    texts = {"metadata.json": json.dumps(metadata, indent=1, allow_nan=False).encode(),
             "units.json": json.dumps(units, allow_nan=False).encode()}

    def members() -> Iterator[tuple[str, bytes]]:  # one array's bytes at a time
        yield from texts.items()
        for name, array in arrays.items():
            buffer = io.BytesIO()
            np.save(buffer, np.ascontiguousarray(array), allow_pickle=False)
            yield f"{name}.npy", buffer.getvalue()

    target = os.fspath(path)
    # Written beside the target and renamed over it: a failure leaves the old file whole.
    scratch = f"{target}.{os.getpid()}.partial"
    stored: set[str] = set()
    try:
        while True:
            # The fastest deflate: on these arrays it takes a third of the time for a tenth more bytes.
            with zipfile.ZipFile(scratch, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
                for name, data in members():
                    archive.writestr(name, data, compress_type=zipfile.ZIP_STORED if name in stored
                                     else _compression(data))
                # A member that deflated beyond what a reader accepts (very sparse networks) is
                # stored instead, the archive written again: rare, and no second deflate otherwise.
                refused = {info.filename for info in archive.infolist() if _inflates_too_far(info)}
            if not refused:
                break
            stored |= refused
        os.replace(scratch, target)
    finally:
        if os.path.exists(scratch):
            os.remove(scratch)


def _refuse(path: str, detail: str) -> InputError:
    return InputError("model", f"'{path}' {detail}")


def _sized(archive: zipfile.ZipFile, path: str, name: str, low: int, high: int) -> zipfile.ZipInfo:
    """The entry of member `name`, checked before it is read: present, `low` to `high` bytes, not a bomb.

    The sizes a zip announces are checked against what the member must hold,
    and a member that inflates far beyond its stored size is refused, so a
    small file cannot make the reader allocate or decompress without bound.
    """
    try:
        info = archive.getinfo(name)
    except KeyError:
        raise _refuse(path, f"is not a complete pyliborvik model (no {name})") from None
    if info.file_size > high:
        raise _refuse(path, f"is not a pyliborvik model: {name} is larger than its sizes allow "
                            f"({info.file_size:,} bytes, at most {high:,})")
    if info.file_size < low:
        raise _refuse(path, f"is damaged: {name} is smaller than its sizes need ({info.file_size:,} bytes, "
                            f"at least {low:,})")
    if info.file_size > _RATIO_FREE and info.file_size > _MAX_RATIO * max(info.compress_size, 1):
        raise _refuse(path, f"is not a pyliborvik model: {name} inflates {info.file_size:,} bytes from "
                            f"{info.compress_size:,} (more than {_MAX_RATIO}:1)")
    return info


def _read(archive: zipfile.ZipFile, path: str, info: zipfile.ZipInfo) -> bytes:
    """A member's bytes, never more than its checked size."""
    try:
        with archive.open(info) as member:
            data = member.read(info.file_size + 1)
    except (zipfile.BadZipFile, zlib.error, EOFError, OSError, RuntimeError, NotImplementedError,
            ValueError) as error:
        raise _refuse(path, f"is damaged: {info.filename} cannot be read ({error})") from None
    if len(data) != info.file_size:
        raise _refuse(path, f"is damaged: {info.filename} holds {len(data):,} bytes, its entry says "
                            f"{info.file_size:,}")
    return data


def _json(archive: zipfile.ZipFile, path: str, info: zipfile.ZipInfo) -> Any:
    data = _read(archive, path, info)
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        detail = "(it nests too deeply)" if isinstance(error, RecursionError) else f"({error})"
        raise _refuse(path, f"is not a pyliborvik model: {info.filename} is not valid JSON {detail}") from None


def _array_bytes(shape: tuple[int, ...], dtype: Any) -> int:
    return math.prod(shape) * np.dtype(dtype).itemsize


def _array(archive: zipfile.ZipFile, path: str, info: zipfile.ZipInfo, shape: tuple[int, ...],
           dtype: Any) -> np.ndarray:
    """The array of an ``.npy`` member, its header checked before any memory is taken for it."""
    data = _read(archive, path, info)
    expected = f"{np.dtype(dtype)} {shape}"
    stream = io.BytesIO(data)
    try:
        version = np.lib.format.read_magic(stream)
        read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) \
            else np.lib.format.read_array_header_2_0
        found_shape, fortran, found_dtype = read_header(stream, max_header_size=_NPY_HEADER)
    except (ValueError, SyntaxError, TypeError, EOFError) as error:
        raise _refuse(path, f"is not a pyliborvik model: {info.filename} is not a NumPy array of {expected} "
                            f"({error})") from None
    if found_dtype != np.dtype(dtype) or tuple(found_shape) != shape:
        raise _refuse(path, f"is damaged: {info.filename} is not a NumPy array of {expected} (it holds "
                            f"{found_dtype} {tuple(found_shape)})")
    offset = stream.tell()
    if len(data) - offset != _array_bytes(shape, dtype):
        raise _refuse(path, f"is damaged: {info.filename} holds {len(data) - offset:,} bytes of values, "
                            f"{_array_bytes(shape, dtype):,} expected")
    flat = np.frombuffer(data, dtype=dtype, offset=offset)
    return flat.reshape(shape, order="F" if fortran else "C").copy()


def _size(sizes: Any, key: str, path: str, default: int | None = None) -> int:
    """A count of the metadata's ``sizes``, held to the extension's 32-bit counts."""
    if default is not None and key not in sizes:
        return default
    try:
        return check_int(sizes[key], f"sizes.{key}", 0)
    except KeyError:
        raise _refuse(path, f"is damaged: metadata.json lacks sizes.{key}") from None
    except InputError as error:
        raise _refuse(path, f"is damaged: metadata.json {error}") from None


def _names(metadata: Any, key: str, path: str, count: int) -> list[str]:
    """The metadata's list `key` of `count` distinct, non-empty names."""
    names = metadata.get(key)
    if not isinstance(names, list) or len(names) != count \
            or not all(isinstance(name, str) and name for name in names):
        raise _refuse(path, f"is damaged: metadata.json {key} must be {count:,} names")
    if len(set(names)) != len(names):
        raise _refuse(path, f"is damaged: metadata.json {key} names one twice")
    return names


@dataclass(frozen=True)
class ModelRecord:
    """What a model file holds, read and checked (see the module's description of the members).

    Attributes
    ----------
    version : int
        The file's format version.
    settings : dict
        The fit's and the reading's settings.
    sizes : dict of str -> int
        Units, connections, axes, dimensions, codes, lines, conversations,
        filled codes and tied times, each checked to be a count.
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
    sizes: Mapping[str, int]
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
        metadata = _json(archive, shown, _sized(archive, shown, "metadata.json", 0, _METADATA_LIMIT))
        if not isinstance(metadata, dict) or metadata.get("format") != FORMAT:
            raise _refuse(shown, "is not a pyliborvik model")
        version = metadata.get("format_version")
        if isinstance(version, bool) or version not in _READABLE:
            raise _refuse(shown, f"was written in model format {version!r} (by pyliborvik "
                                 f"{metadata.get('package_version')}); this pyliborvik ({__version__}) "
                                 f"reads formats {', '.join(map(str, _READABLE))}")
        settings, sizes = metadata.get("settings"), metadata.get("sizes")
        for key, value in (("settings", settings), ("sizes", sizes)):
            if not isinstance(value, dict):
                raise _refuse(shown, f"is damaged: metadata.json {key} must be an object")
        assert isinstance(settings, dict) and isinstance(sizes, dict)
        codes = settings.get("codes")
        counted = {key: _size(sizes, key, shown, default) for key, default in (
            ("units", None), ("connections", None), ("axes", None), ("dimensions", None),
            ("codes", len(codes) if isinstance(codes, list) else None), ("lines", None),
            ("conversations", None), ("filled_codes", 0), ("time_ties", 0))}
        n_units, width, n_axes, dims, n_codes = (counted[key] for key in
                                                  ("units", "connections", "axes", "dimensions", "codes"))
        connections = _names(metadata, "connections", shown, width)
        axis_names = _names(metadata, "axes", shown, n_axes)
        kept = _names(metadata, "dimensions", shown, dims)
        notes = metadata.get("notes", [])
        if not isinstance(notes, list) or not all(isinstance(note, str) for note in notes):
            raise _refuse(shown, "is damaged: metadata.json notes must be a list of text")
        shapes: dict[str, tuple[tuple[int, ...], Any]] = {
            "connections": ((n_units, width), np.float64), "lines_per_unit": ((n_units,), np.int64),
            "line_weights": ((n_units, width), np.float64), "centre": ((width,), np.float64),
            "rotation": ((width, n_axes), np.float64), "variance": ((n_axes, 3), np.float64),
            "points": ((n_units, dims), np.float64), "centroids": ((n_units, dims), np.float64),
            "nodes": ((n_codes, dims), np.float64),
            "goodness_of_fit": ((dims, _FIT_WIDTH), np.float64),
        }
        # Every member's size is checked against the sizes before any is read.
        entries = {name: _sized(archive, shown, f"{name}.npy", _array_bytes(shape, dtype),
                                _array_bytes(shape, dtype) + _NPY_HEADER)
                   for name, (shape, dtype) in shapes.items()}
        # Each unit's labels take a few bytes at least; allow generously per unit and column.
        unit_columns = settings.get("units")
        per_unit = 4096 * (1 + (len(unit_columns) if isinstance(unit_columns, list) else 1))
        units_entry = _sized(archive, shown, "units.json", 2 * n_units,
                             min(_MAX_MEMBER, _METADATA_LIMIT + per_unit * n_units))
        units = _json(archive, shown, units_entry)
        if not isinstance(units, dict):
            raise _refuse(shown, "is damaged: units.json must be an object")
        arrays = {name: _array(archive, shown, entries[name], *shapes[name]) for name in _ARRAYS}
    return ModelRecord(int(version), settings, counted, connections, axis_names, kept, units, arrays, tuple(notes))
