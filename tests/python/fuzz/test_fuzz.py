"""Property-based fuzzing of every public function.

Property: a call either returns a result of the documented kind (and, for
well-formed arguments, the documented shape) or raises one of TypeError,
ValueError, IndexError, RuntimeError, OverflowError, MemoryError; an exception
raised by a decay callable reaches the caller unchanged; argument arrays are
never modified. Crashes, aborts and reads outside an array end the process (or
are reported by the sanitizer build); hangs are ended by the watchdog.

Set ORVIK_FUZZ_TRACE=<file> to have the call in progress written there first,
so that a crash leaves its reproducer behind.
"""

import os

import pytest
from hypothesis import given
from hypothesis import strategies as st

from cases import CASES, calls
from fuzzkit import ALLOWED_ERRORS, DecayBoom, assert_unchanged, guarded_call, lookup, snapshot

_TRACE = os.environ.get("ORVIK_FUZZ_TRACE")


def _trace(call):
    if _TRACE:
        with open(_TRACE, "w") as f:
            f.write(repr(call) + "\n")


def run_call(fn, call):
    _trace(call)
    snap = snapshot(call.values())
    with guarded_call():
        try:
            result = fn(*call.args, **call.kwargs)
        except DecayBoom as err:
            decay = call.kwargs.get("decay_fn", call.args[2] if len(call.args) > 2 else None)
            assert err in getattr(decay, "raised", []), "the decay callable's exception was replaced"
            result = None
        except ALLOWED_ERRORS:
            result = None
    assert_unchanged(snap)
    if result is not None:
        call.check(result)


@pytest.mark.parametrize("qualname", sorted(CASES))
def test_fuzz(qualname):
    fn = lookup(qualname)

    @given(st.data())
    def prop(data):
        run_call(fn, data.draw(calls(CASES[qualname]), label="call"))

    prop()


def test_every_registered_function_has_a_case():
    from pyliborvik import _pyliborvik as ext

    registered = {
        f"{sub}.{name}"
        for sub in ("adjacency", "normalization", "modeling", "accumulation", "rotation", "door", "trajectory",
                    "ccd")
        for name, obj in vars(getattr(ext, sub)).items()
        if callable(obj) and not isinstance(obj, type) and not name.startswith("_")
    }
    assert registered <= set(CASES), sorted(registered - set(CASES))
    assert len(CASES) == 43
