"""Benchmark of the whole command, ``pyliborvik fit``, from file to written outputs.

Generates tables of 2,000,000 and 10,000,000 coded lines (cached under
build/bench-cli as CSV, gzip-compressed CSV and Parquet), then, interleaved in
one run, each in a fresh child process so that its peak memory is its own:

- ``pyliborvik fit`` with every output (``--groups``), with the time of each of
  its steps (``--timings``) and the time spent inside the extension calls (the
  rank correlation of unit pairs among them);
- the baselines: ``pyarrow.csv.read_csv(...).to_pandas()`` (or
  ``pyarrow.parquet.read_table``) of the columns the fit needs, and
  ``read_table`` alone.

    python bench/bench_cli.py [--sizes 2000000,10000000] [--repeats 2] [--kinds csv,csv.gz]
                              [--measures reads,fit]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

HERE = Path(__file__).resolve().parent
CACHE = HERE.parent / "build" / "bench-cli"
CODES = [f"Code{k}" for k in range(1, 9)]
UNITS, CONVERSATION = ["Condition", "Speaker"], ["Team", "Activity"]
NEEDED = UNITS + CONVERSATION + CODES
# Lines of a team's activity; each team has four speakers and three activities.
_LINES_PER_ACTIVITY, _SPEAKERS, _ACTIVITIES = 100, 4, 3
_WORDS = np.array(["data", "client", "load", "we", "should", "test", "the", "beam", "again", "why",
                   "plan", "cost", "heavier", "friday", "looks", "fine"])
_ROWS_PER_BATCH = 1_000_000
_PHRASES: Any = None


def _batch(first: int, n: int, rng: np.random.Generator):
    """Lines first..first+n of the generated table as an Arrow record batch."""
    import pyarrow as pa
    import pyarrow.compute as pc

    def named(prefix: str, numbers: np.ndarray):
        return pc.binary_join_element_wise(prefix, pa.array(numbers).cast(pa.string()), "")

    line = np.arange(first, first + n)
    activity_run = line // _LINES_PER_ACTIVITY
    team = activity_run // _ACTIVITIES
    speaker = team * _SPEAKERS + rng.integers(0, _SPEAKERS, n)
    # Codes of a line lean on its condition, so the groups differ.
    odd = team % 2
    rates = np.linspace(0.1, 0.35, len(CODES))
    codes = rng.random((n, len(CODES))) < np.where(odd[:, None] == 1, rates, rates[::-1])
    columns = {
        "Condition": pa.array(["Control", "Mentored"]).take(pa.array(odd)),
        "Team": named("T", team),
        "Activity": named("A", activity_run % _ACTIVITIES),
        "Line": pa.array(line + 1),
        "Speaker": named("S", speaker),
    }
    columns.update({code: pa.array(codes[:, k].astype(np.int8)) for k, code in enumerate(CODES)})
    columns["Text"] = _PHRASES.take(pa.array(rng.integers(0, len(_PHRASES), n)))
    return pa.record_batch(columns)


def _phrases():
    import pyarrow as pa

    words = [str(word) for word in _WORDS]
    return pa.array([f"{a} {b} {c}" for a in words for b in words for c in words])


def table_files(n_lines: int) -> dict[str, Path]:
    """The generated table of `n_lines` lines as CSV, CSV.gz and Parquet (made once, cached)."""
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    CACHE.mkdir(parents=True, exist_ok=True)
    files = {kind: CACHE / f"lines-{n_lines}.{kind}" for kind in ("csv", "csv.gz", "parquet")}
    if all(path.exists() for path in files.values()):
        return files
    global _PHRASES
    _PHRASES = _phrases()
    rng = np.random.default_rng(n_lines)
    options = pacsv.WriteOptions(quoting_style="needed")
    scratch = {kind: path.with_name(path.name + ".part") for kind, path in files.items()}
    with pa.OSFile(str(scratch["csv"]), "wb") as plain, \
            pa.CompressedOutputStream(str(scratch["csv.gz"]), "gzip") as packed:
        writers = [pacsv.CSVWriter(plain, _batch(0, 1, rng).schema, write_options=options),
                   pacsv.CSVWriter(packed, _batch(0, 1, rng).schema, write_options=options)]
        parquet = None
        for first in range(0, n_lines, _ROWS_PER_BATCH):
            batch = _batch(first, min(_ROWS_PER_BATCH, n_lines - first), rng)
            for writer in writers:
                writer.write_batch(batch)
            if parquet is None:
                parquet = pq.ParquetWriter(str(scratch["parquet"]), batch.schema)
            parquet.write_batch(batch)
        for writer in writers:
            writer.close()
        parquet.close()
    for kind, path in files.items():
        os.replace(scratch[kind], path)
    return files


# Each measurement runs in a child of its own; it prints one JSON line.
_CHILD_FIT = """
import json, resource, sys, time
sys.path.insert(0, {bench!r})
from pyliborvik._pyliborvik import _engine  # the private engine, for the instrumentation
from bench_analysis import _EXTENSION_CALLS, _instrument
from pyliborvik import _pyliborvik as ext
from pyliborvik import cli
spent = {{}}
_instrument(ext, spent, _EXTENSION_CALLS + [("_engine", "pair_spearman")])
start = time.perf_counter()
status = cli.main({argv!r})
total = time.perf_counter() - start
print(json.dumps({{"status": status, "total": total, "extension": sum(spent.values()), "calls": spent,
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}}))
"""

_CHILD_READ = """
import json, resource, time
start = time.perf_counter()
{code}
total = time.perf_counter() - start
print(json.dumps({{"total": total, "rows": len(frame),
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}}))
"""

_PYARROW = {
    "csv": "import pyarrow.csv as pacsv\n"
           "frame = pacsv.read_csv({path!r}, convert_options=pacsv.ConvertOptions("
           "include_columns={columns!r})).to_pandas()",
    "parquet": "import pyarrow.parquet as pq\nframe = pq.read_table({path!r}, columns={columns!r}).to_pandas()",
}
_READ_TABLE = ("from pyliborvik.io.table import read_table\n"
               "frame = read_table({path!r}, usecols={columns!r}, label_columns={labels!r}, "
               "code_columns={codes!r})")


def _child(code: str) -> dict:
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"a measurement failed:\n{done.stderr}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["stderr"] = done.stderr
    return result


def _steps(stderr: str) -> dict[str, float]:
    """The step times of ``--timings`` ("  read   1.234" lines)."""
    steps = {}
    for line in stderr.splitlines():
        if line.startswith("  ") and line.strip():
            name, _, seconds = line.strip().rpartition(" ")
            try:
                steps[name.strip()] = float(seconds)
            except ValueError:
                continue
    return steps


def measure_fit(path: Path, out: str) -> dict:
    argv = ["fit", str(path), "--units", ",".join(UNITS), "--conversation", ",".join(CONVERSATION),
            "--codes", ",".join(CODES), "--groups", "Condition:Control:Mentored", "--out", out,
            "--force", "--quiet", "--timings"]
    result = _child(_CHILD_FIT.format(bench=str(HERE), argv=argv))
    if result["status"] != 0:
        raise SystemExit(f"pyliborvik fit failed:\n{result['stderr']}")
    result["steps"] = _steps(result["stderr"])
    return result


def measure_read(path: Path, kind: str, reader: str) -> dict:
    if reader == "pyarrow":
        code = _PYARROW["parquet" if kind == "parquet" else "csv"].format(path=str(path), columns=NEEDED)
    else:
        code = _READ_TABLE.format(path=str(path), columns=NEEDED, labels=UNITS + CONVERSATION,
                                  codes=CODES)
    return _child(_CHILD_READ.format(code=code))


def _best(runs: list[dict]) -> dict:
    return min(runs, key=lambda run: run["total"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="2000000,10000000",
                        help="numbers of lines, comma-separated (default: 2000000,10000000)")
    parser.add_argument("--repeats", type=int, default=2, help="runs of each measurement (best kept)")
    parser.add_argument("--kinds", default="csv,csv.gz,parquet",
                        help="kinds of file, comma-separated (default: csv,csv.gz,parquet)")
    parser.add_argument("--measures", default="reads,fit",
                        help="what to measure, comma-separated: reads (pyarrow and read_table), fit "
                             "(default: reads,fit)")
    args = parser.parse_args()
    sizes = [int(size) for size in args.sizes.split(",")]
    measures = args.measures.split(",")
    print(f"load average at start: {', '.join(f'{x:.2f}' for x in os.getloadavg())} "
          f"({os.cpu_count()} cores)")
    for n_lines in sizes:
        started = time.perf_counter()
        files = {kind: path for kind, path in table_files(n_lines).items() if kind in args.kinds.split(",")}
        print(f"\n{n_lines:,} lines ({n_lines // _LINES_PER_ACTIVITY // _ACTIVITIES * _SPEAKERS:,} units, "
              f"{len(CODES)} codes); tables ready in {time.perf_counter() - started:.1f} s: "
              + ", ".join(f"{kind} {path.stat().st_size / 2**20:,.0f} MiB" for kind, path in files.items()))
        repeats = args.repeats if n_lines <= 2_000_000 else 1
        runs: dict[tuple[str, str], list[dict]] = {}
        with tempfile.TemporaryDirectory(prefix="bench-cli-") as scratch:
            # Interleaved: every measurement once per round.
            for _ in range(repeats):
                for kind, path in files.items():
                    if "reads" in measures:
                        runs.setdefault((kind, "pyarrow"), []).append(measure_read(path, kind, "pyarrow"))
                        runs.setdefault((kind, "read_table"), []).append(
                            measure_read(path, kind, "read_table"))
                    if "fit" in measures:
                        runs.setdefault((kind, "fit"), []).append(
                            measure_fit(path, os.path.join(scratch, kind)))
        _report(files, {key: _best(value) for key, value in runs.items()})
    print(f"\nload average at end: {', '.join(f'{x:.2f}' for x in os.getloadavg())}")


def _report(files: dict[str, Path], best: dict[tuple[str, str], dict]) -> None:
    missing = {"total": float("nan"), "peak_mb": float("nan"), "extension": float("nan"), "steps": {},
               "calls": {}}
    print(f"{'file':<8} {'pyarrow s':>9} {'MiB':>6} {'read_table s':>12} {'MiB':>6} {'ratio':>6} "
          f"{'mem':>5} {'fit s':>7} {'MiB':>6} {'ext s':>6} {'fit/(pyarrow+ext)':>18}")
    for kind in files:
        arrow, read, fit = (best.get((kind, name), missing) for name in ("pyarrow", "read_table", "fit"))
        print(f"{kind:<8} {arrow['total']:>9.2f} {arrow['peak_mb']:>6.0f} {read['total']:>12.2f} "
              f"{read['peak_mb']:>6.0f} {read['total'] / arrow['total']:>6.2f} "
              f"{read['peak_mb'] / arrow['peak_mb']:>5.2f} {fit['total']:>7.2f} {fit['peak_mb']:>6.0f} "
              f"{fit['extension']:>6.2f} {fit['total'] / (arrow['total'] + fit['extension']):>18.2f}")
    if not any(name == "fit" for _, name in best):
        return
    print("steps of pyliborvik fit (s):")
    names = list(dict.fromkeys(name for kind in files for name in best[(kind, "fit")]["steps"]))
    print(f"  {'step':<24}" + "".join(f"{kind:>10}" for kind in files))
    for name in names:
        print(f"  {name:<24}" + "".join(f"{best[(kind, 'fit')]['steps'].get(name, float('nan')):>10.2f}"
                                       for kind in files))
    kind = next(iter(files))
    calls = best[(kind, "fit")]["calls"]
    print(f"  extension calls ({kind}): " + ", ".join(f"{name} {seconds:.2f}" for name, seconds in calls.items()))


if __name__ == "__main__":
    main()
