"""Shared machinery of the robustness tests (fuzz, leaks, threads).

Looks functions up by submodule and name, runs one library call under a
watchdog (a hang ends the process with a traceback instead of stalling CI) and,
outside the sanitizer build, under an address-space cap (a runaway allocation
becomes MemoryError instead of a kill by the OOM killer), and checks the
property every call must satisfy: a result of the documented kind, or one of
the exception types the module frame translates to.
"""

from __future__ import annotations

import contextlib
import faulthandler
import os
import resource
import sys

import numpy as np

from pyliborvik import _pyliborvik as ext

# Every failure the library reports reaches Python as one of these.
ALLOWED_ERRORS = (TypeError, ValueError, IndexError, RuntimeError, OverflowError, MemoryError)

# Seconds one call may take before the watchdog ends the process.
HANG_SECONDS = 120

# Extra address space one call may claim (outside the sanitizer build).
CALL_HEADROOM_BYTES = 3 << 30


class DecayBoom(Exception):
    """Raised by fuzzed decay callables; must reach the caller unchanged."""


def lookup(qualname):
    """The function `submodule.name` of the extension (AttributeError if absent)."""
    sub, name = qualname.split(".")
    return getattr(getattr(ext, sub), name)


def under_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


_SANITIZED = under_sanitizer()


def _vm_size_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


@contextlib.contextmanager
def guarded_call():
    """Watchdog for hangs; address-space cap for runaway allocations."""
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    capped = False
    if not _SANITIZED:  # ASan reserves terabytes of shadow memory up front
        cap = _vm_size_bytes() + CALL_HEADROOM_BYTES
        if hard == resource.RLIM_INFINITY or cap < hard:
            resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
            capped = True
    try:
        yield
    finally:
        if capped:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        faulthandler.cancel_dump_traceback_later()


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# --- Reproducer text --------------------------------------------------------------


def code_repr(value):
    """Python source text that rebuilds `value` (arrays with full precision)."""
    if isinstance(value, np.ndarray):
        if value.dtype.kind in "fiub" and value.size:
            body = np.array2string(value, separator=", ", floatmode="unique", threshold=sys.maxsize,
                                   max_line_width=sys.maxsize)
            return f"np.array({body}, dtype=np.{value.dtype.name})" + (
                "" if value.flags.c_contiguous else "  # non-C layout")
        return repr(value)
    if isinstance(value, list):
        return "[" + ", ".join(code_repr(v) for v in value) + "]"
    if isinstance(value, tuple):
        return "(" + ", ".join(code_repr(v) for v in value) + ("," if len(value) == 1 else "") + ")"
    if isinstance(value, float) and not np.isfinite(value):
        return f"float('{value}')"
    return repr(value)


# --- Snapshots of arguments: a call must not change them -------------------------


def _arrays_in(value, out):
    if isinstance(value, np.ndarray):
        out.append(value)
    elif isinstance(value, (list, tuple)):
        for v in value:
            _arrays_in(v, out)
    return out


def snapshot(values):
    arrays = []
    for v in values:
        _arrays_in(v, arrays)
    return [(a, a.copy()) for a in arrays if a.dtype.kind in "fiub"]


def assert_unchanged(snap):
    for original, copy in snap:
        assert np.array_equal(original, copy, equal_nan=original.dtype.kind == "f"), \
            "a call modified one of its argument arrays"


# --- Result kinds -------------------------------------------------------------------


def assert_rm(r, shape=None):
    assert type(r) is np.ndarray and r.dtype == np.float64 and r.ndim == 2, f"not a float64 matrix: {r!r}"
    assert r.flags.c_contiguous
    if shape is not None:
        assert r.shape == tuple(shape), f"shape {r.shape}, expected {tuple(shape)}"


def assert_rv(r, n=None):
    assert type(r) is np.ndarray and r.dtype == np.float64 and r.ndim == 1, f"not a float64 vector: {r!r}"
    if n is not None:
        assert r.shape == (n,), f"shape {r.shape}, expected ({n},)"


def assert_i64m(r, shape=None):
    assert type(r) is np.ndarray and r.dtype == np.int64 and r.ndim == 2
    if shape is not None:
        assert r.shape == tuple(shape), f"shape {r.shape}, expected {tuple(shape)}"


def assert_int(r):
    assert type(r) is int, f"not an int: {r!r}"


def assert_float(r):
    assert type(r) is float, f"not a float: {r!r}"


def assert_str_list(r, n=None):
    assert type(r) is list and all(type(s) is str for s in r)
    if n is not None:
        assert len(r) == n, f"{len(r)} names, expected {n}"


def assert_dict(r, keys):
    assert type(r) is dict and list(r) == list(keys), f"dict keys {list(r) if type(r) is dict else r!r}"


RECORD_FIELDS = {
    "NodePositions": ("nodes", "centroids", "weights", "points"),
    "GroupStatsResult": ("n1", "n2", "t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u",
                         "effect_r", "medians"),
    "UnitNetworks": ("networks", "row_networks"),
    "TensorNetworks": ("connection_counts", "row_connection_counts"),
    "RotationResult": ("rotation", "eigenvalues", "column_names"),
}

RECORD_KINDS = {
    "NodePositions": dict(nodes=2, centroids=2, weights=2, points=2),
    "GroupStatsResult": dict(t=1, df=1, pvalue_t=1, cohens_d=1, means=2, sds=2, U=1, pvalue_u=1, effect_r=1,
                             medians=2),
    "UnitNetworks": dict(networks=1, row_networks=2),
    "TensorNetworks": dict(connection_counts=1, row_connection_counts=2),
    "RotationResult": dict(rotation=2, eigenvalues=1),
}


def assert_record(r, cls):
    assert type(r).__name__ == cls, f"not a {cls}: {r!r}"
    for field, ndim in RECORD_KINDS[cls].items():
        value = getattr(r, field)
        (assert_rm if ndim == 2 else assert_rv)(value)
    if cls == "GroupStatsResult":
        assert_int(r.n1)
        assert_int(r.n2)
    if cls == "RotationResult":
        assert_str_list(r.column_names)
    assert isinstance(repr(r), str)


def assert_kind(r, kind):
    """Kind-only check, used when an argument was deliberately malformed."""
    if kind == "RM":
        assert_rm(r)
    elif kind == "RV":
        assert_rv(r)
    elif kind == "I64M":
        assert_i64m(r)
    elif kind == "int":
        assert_int(r)
    elif kind == "float":
        assert_float(r)
    elif kind == "list[str]":
        assert_str_list(r)
    elif kind.startswith("dict:"):
        assert_dict(r, kind[5:].split(","))
    elif kind.startswith("rec:"):
        assert_record(r, kind[4:])
    else:  # pragma: no cover - a typo in a case table
        raise AssertionError(f"unknown result kind {kind}")
