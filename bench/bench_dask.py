"""Benchmark: accumulation of a Parquet corpus on a Dask cluster against the in-memory path.

A corpus of 20 million coded lines (12 codes, conversations of about 40
lines, 2,000 speakers) is generated chunk by chunk as 20 Parquet files of a
million lines each into build/bench-dask (kept between runs); conversations run
on across the files' edges. The first 10 files form the 10-million-line corpus.
Each size is accumulated with window 4, interleaved:

- in memory: the files read with pandas and ``accumulate_networks`` on the
  whole table, in a fresh process;
- on a local Dask cluster of 1 and of 2 worker processes (one thread each),
  through :func:`pyliborvik.ena.cluster.read_lines` (one partition per row group of
  250,000 lines).

Printed: seconds, lines per second, peak memory (resident set) of the process
or of the largest worker, and CPU seconds (all workers together; a wall time
well above CPU time / workers means other work held the cores). Cluster start-up is not timed. Targets: 2 workers
at least 1.6 times the throughput of 1; per-worker peak memory at most 1.2
times larger for 20 M lines than for 10 M; in memory and 1 worker within 1.5
times of each other.

    python bench/bench_dask.py [--lines-per-file N] [--repeats R]
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parent.parent
CODES = [f"c{k:02d}" for k in range(12)]
UNITS = ["cond", "speaker"]
N_FILES = 20
WINDOW = 4
ROW_GROUP = 250_000


def generate(folder: Path, lines_per_file: int, seed: int = 7) -> None:
    """Write the corpus file by file; conversation k starts at line starts[k]."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    stamp = folder / "corpus.json"
    if stamp.exists():
        return
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("part-*.parquet"):
        old.unlink()
    rng = np.random.default_rng(seed)
    total = lines_per_file * N_FILES
    lengths = 10 + rng.poisson(30, total // 10)
    starts = np.r_[0, np.cumsum(lengths)]
    starts = starts[starts < total]
    for k in range(N_FILES):
        line = np.arange(k * lines_per_file, (k + 1) * lines_per_file)
        conversation = np.searchsorted(starts, line, side="right") - 1
        team = conversation % 400
        columns = {
            "cond": np.where(team % 2 == 0, "a", "b"),
            "speaker": team * 5 + rng.integers(0, 5, len(line)),
            "conversation": conversation,
        }
        for code in CODES:
            columns[code] = (rng.random(len(line)) < 0.3).astype(np.int8)
        pq.write_table(pa.table(columns), folder / f"part-{k:02d}.parquet", row_group_size=ROW_GROUP)
        print(f"  wrote {folder / f'part-{k:02d}.parquet'}", flush=True)
    stamp.write_text(json.dumps({"files": N_FILES, "lines_per_file": lines_per_file}))


def corpus_glob(folder: Path, n_files: int) -> str:
    """The first `n_files` files, as a glob of their own folder (hard links, no copies)."""
    if n_files == N_FILES:
        return str(folder / "part-*.parquet")
    subset = folder / f"first-{n_files}"
    subset.mkdir(exist_ok=True)
    for path in sorted(folder.glob("part-*.parquet"))[:n_files]:
        target = subset / path.name
        if target.exists():
            target.unlink()
        os.link(path, target)
    return str(subset / "part-*.parquet")


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_in_memory(pattern: str) -> dict[str, float]:
    """Read the files with pandas and accumulate the whole table (run in a fresh process)."""
    from pyliborvik import accumulate_networks

    start, cpu = time.perf_counter(), cpu_seconds()
    table = pd.concat([pd.read_parquet(path) for path in sorted(glob.glob(pattern))], ignore_index=True)
    networks = accumulate_networks(table, UNITS, "conversation", CODES, window=WINDOW)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "lines": networks.n_lines, "peak_mb": peak_rss_mb(),
            "cpu": cpu_seconds() - cpu, "checksum": float(networks.connections.to_numpy().sum())}


def in_memory(pattern: str) -> dict[str, float]:
    code = (f"import json, sys; sys.path.insert(0, {str(Path(__file__).parent)!r}); import bench_dask; "
            f"print(json.dumps(bench_dask.run_in_memory({pattern!r})))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def on_cluster(pattern: str, workers: int) -> dict[str, float]:
    import dask
    from distributed import Client, LocalCluster

    from pyliborvik.ena.options import AccumulationOptions
    from pyliborvik.ena.cluster import accumulate_frame, read_lines
    from pyliborvik.ena.options import LineColumns

    frame = read_lines(pattern)
    columns = LineColumns.checked(UNITS, "conversation", CODES)
    options = AccumulationOptions.checked(WINDOW)
    # Memory is measured, not managed: no spilling to disk, no pausing.
    unmanaged = {"distributed.worker.memory.target": False, "distributed.worker.memory.spill": False,
                 "distributed.worker.memory.pause": False}
    with dask.config.set(unmanaged), LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0",
            memory_limit=0) as cluster, Client(cluster) as client:
        cpu = sum(client.run(cpu_seconds).values())
        start = time.perf_counter()
        networks = accumulate_frame(frame, columns, options)
        seconds = time.perf_counter() - start
        peaks = client.run(peak_rss_mb)
        cpu = sum(client.run(cpu_seconds).values()) - cpu
    return {"seconds": seconds, "lines": networks.n_lines, "peak_mb": max(peaks.values()), "cpu": cpu,
            "checksum": float(networks.connections.to_numpy().sum())}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines-per-file", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args()
    folder = ROOT / "build" / "bench-dask" / f"{args.lines_per_file}"
    print(f"generating {N_FILES} x {args.lines_per_file:,} lines in {folder} (once)", flush=True)
    generate(folder, args.lines_per_file)
    print(f"cores: {os.cpu_count()}; other work on the machine shares them", flush=True)
    rows = []
    for n_files in (N_FILES // 2, N_FILES):
        pattern = corpus_glob(folder, n_files)
        for repeat in range(args.repeats):
            for name, run in (("in memory", lambda: in_memory(pattern)),
                              ("1 worker", lambda: on_cluster(pattern, 1)),
                              ("2 workers", lambda: on_cluster(pattern, 2))):
                result = run()
                rows.append({"lines": int(result["lines"]), "path": name, "seconds": result["seconds"],
                             "lines/s": result["lines"] / result["seconds"], "peak MB": result["peak_mb"],
                             "CPU s": result["cpu"],
                             "checksum": result["checksum"]})
                print(f"  {rows[-1]['lines']:>11,}  {name:<10} {result['seconds']:7.2f} s "
                      f"{rows[-1]['lines/s']:12,.0f} lines/s  peak {result['peak_mb']:8,.0f} MB  "
                      f"CPU {result['cpu']:7.2f} s", flush=True)
    table = pd.DataFrame(rows).groupby(["lines", "path"], sort=False).agg(
        {"seconds": "min", "lines/s": "max", "peak MB": "max", "CPU s": "min", "checksum": "nunique"})
    print()
    print(table.drop(columns="checksum").to_string(float_format=lambda v: f"{v:,.1f}"))
    assert (table["checksum"] == 1).all()
    sums = pd.DataFrame(rows).groupby("lines")["checksum"].nunique()
    print(f"\nsame networks on every path: {bool((sums == 1).all())}")
    big = table.loc[N_FILES * args.lines_per_file]
    small = table.loc[N_FILES // 2 * args.lines_per_file]
    print(f"2 workers / 1 worker throughput: {big.loc['2 workers', 'lines/s'] / big.loc['1 worker', 'lines/s']:.2f} "
          "(target >= 1.6)")
    print(f"in memory / 1 worker throughput: {big.loc['in memory', 'lines/s'] / big.loc['1 worker', 'lines/s']:.2f} "
          "(target within 1.5 either way)")
    for path in ("1 worker", "2 workers"):
        print(f"{path}: peak memory per worker 20 M / 10 M lines: "
              f"{big.loc[path, 'peak MB'] / small.loc[path, 'peak MB']:.2f} (target <= 1.2)")


if __name__ == "__main__":
    main()
