"""Several Python threads calling the library at once get exactly the results
of a single thread, including the first use of the quadrature rule."""

import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).with_name("fuzz")))

from catalog import CALLS  # noqa: E402
from fuzzkit import lookup  # noqa: E402

N_THREADS, ROUNDS = 4, 3


def _canonical(value):
    """Bit-exact, comparable form of a result."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, dict):
        return ("dict", tuple((k, _canonical(v)) for k, v in value.items()))
    if isinstance(value, list):
        return ("list", tuple(_canonical(v) for v in value))
    if isinstance(value, float):
        return ("float", value.hex())
    if isinstance(value, (int, str)):
        return (type(value).__name__, value)
    fields = [f for f in dir(value) if not f.startswith("_")]
    return (type(value).__name__, tuple((f, _canonical(getattr(value, f))) for f in fields))


def _all_calls():
    out = []
    for qualname in sorted(CALLS):
        fn = lookup(qualname)
        out.extend((qualname, i, fn, args, kwargs) for i, (args, kwargs) in enumerate(CALLS[qualname]))
    return out


def test_threads_give_single_thread_results():
    calls = _all_calls()
    expected = {(q, i): _canonical(fn(*a, **k)) for q, i, fn, a, k in calls}
    mismatches, errors = [], []
    start = threading.Barrier(N_THREADS)

    def worker(seed):
        order = np.random.default_rng(seed).permutation(len(calls))
        start.wait()
        try:
            for _ in range(ROUNDS):
                for j in order:
                    q, i, fn, a, k = calls[j]
                    if _canonical(fn(*a, **k)) != expected[(q, i)]:
                        mismatches.append((q, i))
        except BaseException as err:  # reported below, in the main thread
            errors.append(err)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(N_THREADS)]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads often, also inside decay callbacks
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors, errors
    assert not mismatches, sorted(set(mismatches))


def test_quadrature_rule_first_use_from_many_threads():
    # A fresh interpreter, so that the threads below make the rule's first use.
    script = textwrap.dedent("""
        import threading
        import numpy as np
        from pyliborvik import trajectory

        a, b = np.array([0.0, 1.0, 2.0]), np.array([1.0, -1.0])
        n = 8
        gate = threading.Barrier(n)
        out = [None] * n

        def work(i):
            gate.wait()
            out[i] = (trajectory.integrated_distance(a, b, b, a, 0.0, 1.0),
                      trajectory.lagged_distance(a, b, b, a, 0.25))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        later = (trajectory.integrated_distance(a, b, b, a, 0.0, 1.0), trajectory.lagged_distance(a, b, b, a, 0.25))
        assert all(o == later for o in out), (out, later)
        print(repr(later))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr
    integrated, lagged = eval(proc.stdout.strip())
    assert np.isfinite(integrated) and integrated > 0
    assert np.isfinite(lagged) and lagged > 0
