"""Hypothesis profiles for the fuzz suite and the check that a sanitizer run
really imports the sanitized extension."""

import os
import sys
from pathlib import Path

from datetime import timedelta

from hypothesis import HealthCheck, settings

sys.path.insert(0, str(Path(__file__).parent))

_SLOW_OK = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]
# Generous: every example is sized to take milliseconds; a call that really
# hangs is ended by the watchdog in fuzzkit.guarded_call.
_DEADLINE = timedelta(seconds=10)

# CI: a small, fixed-seed budget, so that every run tries the same examples.
settings.register_profile(
    "ci", derandomize=True, database=None, deadline=_DEADLINE, print_blob=True,
    max_examples=int(os.environ.get("ORVIK_FUZZ_EXAMPLES", "40")), suppress_health_check=_SLOW_OK)
# make fuzz-long: a large random budget; failures are kept in .hypothesis/.
settings.register_profile(
    "long", derandomize=False, deadline=_DEADLINE, print_blob=True,
    max_examples=int(os.environ.get("ORVIK_FUZZ_EXAMPLES", "2000")), suppress_health_check=_SLOW_OK)
settings.load_profile(os.environ.get("ORVIK_FUZZ_PROFILE", "ci"))


def pytest_sessionstart(session):
    expected = os.environ.get("ORVIK_EXPECT_MODULE_DIR")
    if not expected:
        return
    from pyliborvik import _pyliborvik
    import fuzzkit

    actual = str(Path(_pyliborvik.__file__).resolve().parent)
    if actual != str(Path(expected).resolve()) or not fuzzkit.under_sanitizer():
        raise RuntimeError(f"sanitizer run imported {_pyliborvik.__file__} "
                           f"(sanitizer runtime loaded: {fuzzkit.under_sanitizer()})")
