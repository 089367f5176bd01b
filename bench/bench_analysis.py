"""Benchmark of the table-level analysis (`pyliborvik.fit_ena`).

Fits a table of coded lines (default: 1,000,000 lines in 10,000 conversations,
12 codes, 2,000 speakers) and compares the whole fit with the time spent inside
the extension calls it makes; the difference is the Python glue (sorting,
slicing, per-unit sums, labels). Each size runs in a fresh child process so that
its peak resident memory is its own; peak memory is shown for several sizes to
show that it grows linearly with the number of lines.

    python bench/bench_analysis.py [--quick] [--lines N] [--repeats R]
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import resource
import time

import numpy as np


def make_table(n_lines, n_conversations, n_codes=12, n_speakers=2000, seed=0):
    import pandas as pd

    rng = np.random.default_rng(seed)
    conversation = np.repeat(np.arange(n_conversations), -(-n_lines // n_conversations))[:n_lines]
    team_size = 4
    n_teams = n_speakers // team_size
    team = conversation % n_teams
    speaker = team * team_size + rng.integers(0, team_size, n_lines)
    codes = (rng.random((n_lines, n_codes)) < 0.2).astype(np.int8)
    table = pd.DataFrame(codes, columns=[f"c{k:02d}" for k in range(n_codes)])
    table.insert(0, "condition", np.where(team % 2 == 0, "even", "odd"))
    table.insert(1, "speaker", speaker)
    table.insert(2, "conversation", conversation)
    return table


_EXTENSION_CALLS = [
    ("_engine", "accumulate_conversations"),
    ("normalization", "normalize_networks"),
    ("modeling", "center_points"),
    ("rotation", "ena_svd"),
    ("rotation", "means_rotation"),
    ("modeling", "node_positions"),
    ("modeling", "ena_correlation"),
]


def _instrument(ext, spent, calls=None):
    """Wrap the extension functions the fit uses (`calls`, default those of the fit without the
    rank correlation) so that their time adds up in `spent`."""
    originals = []
    for submodule, name in calls or _EXTENSION_CALLS:
        module = getattr(ext, submodule)
        original = getattr(module, name)

        def timed(*args, _original=original, _name=name, **kwargs):
            start = time.perf_counter()
            try:
                return _original(*args, **kwargs)
            finally:
                spent[_name] = spent.get(_name, 0.0) + time.perf_counter() - start

        setattr(module, name, timed)
        originals.append((module, name, original))
    return originals


def _instrument_spearman(spent):
    """Time the rank correlation of all unit pairs, the one fit step done in Python."""
    from pyliborvik.stats import goodness

    original = goodness.spearman_fit

    def timed(*args, **kwargs):
        start = time.perf_counter()
        try:
            return original(*args, **kwargs)
        finally:
            spent["spearman"] = spent.get("spearman", 0.0) + time.perf_counter() - start

    goodness.spearman_fit = timed
    return [(goodness, "spearman_fit", original)]


def run_fit(n_lines, n_conversations, repeats, rotation, queue):
    from pyliborvik import _pyliborvik as ext
    from pyliborvik import analysis

    table = make_table(n_lines, n_conversations)
    codes = [c for c in table.columns if c.startswith("c") and c[1:].isdigit()]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    groups = ("condition", "even", "odd") if rotation == "means" else None
    best = None
    for _ in range(repeats):
        spent: dict[str, float] = {}
        python_steps: dict[str, float] = {}
        originals = _instrument(ext, spent) + _instrument_spearman(python_steps)
        try:
            start = time.perf_counter()
            analysis.fit_ena(table, "speaker", "conversation", codes, window=4, groups=groups)
            total = time.perf_counter() - start
        finally:
            for module, name, original in originals:
                setattr(module, name, original)
        if best is None or total < best[0]:
            best = (total, spent, python_steps.get("spearman", 0.0))
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    queue.put({"lines": n_lines, "total": best[0], "spent": best[1], "spearman": best[2],
               "table_mb": table.memory_usage(deep=True).sum() / 2**20,
               "peak_before_mb": before / 1024, "peak_after_mb": after / 1024})


def in_child(*args):
    context = mp.get_context("spawn")
    queue = context.Queue()
    process = context.Process(target=run_fit, args=(*args, queue))
    process.start()
    result = queue.get()
    process.join()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the default size")
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    lines = args.lines // 10 if args.quick else args.lines
    conversations = max(1, lines // 100)

    print(f"fit_ena on {lines:,} lines, {conversations:,} conversations, 12 codes, 2,000 speakers, "
          f"window 4 (best of {args.repeats})")
    # Spearman's rho ranks all n(n-1)/2 unit-pair differences (O(n^2 log n)) or,
    # above its memory budget, a sample of them; it is shown apart so the rest
    # of the fit reads alone.
    print(f"{'rotation':<9} {'fit s':>8} {'extension s':>12} {'ratio':>6} {'spearman s':>11} "
          f"{'ratio w/o':>10}   extension calls (s)")
    for rotation in ("svd", "means"):
        result = in_child(lines, conversations, args.repeats, rotation)
        spent = result["spent"]
        inside = sum(spent.values())
        calls = ", ".join(f"{name} {seconds:.3f}" for name, seconds in spent.items())
        rest = result["total"] - result["spearman"]
        print(f"{rotation:<9} {result['total']:>8.3f} {inside:>12.3f} {result['total'] / inside:>6.2f} "
              f"{result['spearman']:>11.3f} {rest / inside:>10.2f}   {calls}")

    print("\npeak memory (MiB) by size: the growth from the table alone to after the fit")
    print(f"{'lines':>10} {'table':>8} {'peak before fit':>16} {'peak after fit':>15} {'growth/line':>12}")
    for fraction in (0.25, 0.5, 1.0):
        n = int(lines * fraction)
        result = in_child(n, max(1, n // 100), 1, "svd")
        growth = (result["peak_after_mb"] - result["peak_before_mb"]) * 2**20 / n
        print(f"{n:>10,} {result['table_mb']:>8.1f} {result['peak_before_mb']:>16.1f} "
              f"{result['peak_after_mb']:>15.1f} {growth:>10.0f} B")


if __name__ == "__main__":
    main()
