"""Repeated calls must not leak: neither heap memory (result buffers, argument
copies, library temporaries), nor Python objects, nor references to the
arguments; a decay callable must not outlive the call that used it."""

import ctypes
import gc
import sys
import weakref
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).with_name("fuzz")))

from catalog import CALLS, CODES, FAILING, UNIT_ROWS  # noqa: E402
from fuzzkit import ALLOWED_ERRORS, lookup, under_sanitizer  # noqa: E402

WARMUP, REPEATS = 30, 300


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _heap_probe():
    """Bytes of C heap in use (glibc), or None where it cannot be read."""
    if under_sanitizer():  # the sanitizer's allocator replaces glibc's
        return None
    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd
    return in_use


HEAP = _heap_probe()


def _run(fn, examples, times):
    for _ in range(times):
        for args, kwargs in examples:
            try:
                fn(*args, **kwargs)
            except ALLOWED_ERRORS + (KeyError,):
                pass


def _arguments(examples):
    """Argument objects whose reference counts only the library could change
    (arrays, lists, callables; not shared singletons such as small ints)."""
    objs = []

    def watch(v):
        if isinstance(v, (np.ndarray, list)) or (callable(v) and not isinstance(v, type)):
            objs.append(v)
        if isinstance(v, (list, tuple)):
            for x in v:
                watch(x)

    for args, kwargs in examples:
        for v in list(args) + list(kwargs.values()):
            watch(v)
    return objs


@pytest.mark.parametrize("qualname", sorted(set(CALLS) | set(FAILING)))
def test_repeated_calls_do_not_leak(qualname):
    fn = lookup(qualname)
    examples = CALLS.get(qualname, []) + FAILING.get(qualname, [])
    watched = _arguments(examples)

    _run(fn, examples, WARMUP)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    heap = HEAP() if HEAP else None

    _run(fn, examples, REPEATS)
    gc.collect()

    assert [sys.getrefcount(o) for o in watched] == refs, "a call keeps references to its arguments"
    # A leaked result object or dict costs at least one block per call.
    assert sys.getallocatedblocks() - blocks < REPEATS // 4, "Python objects accumulate"
    if heap is not None:
        grown = HEAP() - heap
        assert grown < 64 * 1024, f"C heap grew by {grown} bytes over {REPEATS} rounds"


@pytest.mark.parametrize("qualname", sorted(CALLS))
def test_results_are_owned_by_python_alone(qualname):
    fn = lookup(qualname)
    args, kwargs = CALLS[qualname][0]
    result = fn(*args, **kwargs)
    arrays = [result] if isinstance(result, np.ndarray) else []
    if isinstance(result, dict):
        arrays = [v for v in result.values() if isinstance(v, np.ndarray)]
    elif hasattr(result, "__dict__") or type(result).__module__.startswith("pyliborvik"):
        arrays = [getattr(result, f) for f in dir(result)
                  if not f.startswith("_") and isinstance(getattr(result, f), np.ndarray)]
    refs = [weakref.ref(a) for a in arrays]
    del arrays, result
    assert all(r() is None for r in refs), "a result array outlived its result"


class Decay:
    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __call__(self, *args):
        n = args[0].size if len(args) == 1 else args[0] + 1
        if self.behaviour == "raise":
            raise KeyError("decay")
        if self.behaviour == "short":
            return np.ones(n - 1)
        if self.behaviour == "junk":
            return "junk"
        return np.ones(n)


@pytest.mark.parametrize("qualname", ["accumulation.accumulate_unit", "accumulation.accumulate_unit_with_rows"])
@pytest.mark.parametrize("behaviour", ["ok", "raise", "short", "junk"])
def test_decay_callable_is_released_after_the_call(qualname, behaviour):
    fn = lookup(qualname)
    decay = Decay(behaviour)
    ref = weakref.ref(decay)
    outcome = None
    try:
        outcome = fn(CODES, UNIT_ROWS, decay, True)
    except KeyError:
        assert behaviour == "raise"
    except RuntimeError:
        assert behaviour in ("short", "junk")
    assert (outcome is not None) == (behaviour == "ok")
    del decay
    assert ref() is None, "the library kept the decay callable alive"
