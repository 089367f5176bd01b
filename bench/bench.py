"""Benchmarks: each workload timed with pyliborvik and with the plain NumPy/SciPy
way a user would write it, in the same run, plus the peak memory of each side.

Run with `make bench` (or `python -P bench/bench.py [--quick] [--only NAME]`).
Each side runs in a fresh child process so that its peak resident memory is its
own; the table shows the best of several repeats.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import resource
import sys
import time

import numpy as np


# --------------------------------------------------------------------- workloads
# Each workload is (name, setup(scale) -> data, library(data), numpy(data)).


def _codes(n_lines, n_codes, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random((n_lines, n_codes)) < 0.25).astype(np.float64)


def setup_stanza(scale):
    return {"codes": _codes(int(1_000_000 * scale), 12), "window": 4}


def lib_stanza(d):
    from pyliborvik import accumulation

    return accumulation.accumulate_stanza(d["codes"], d["window"], 0, False, False)


def np_stanza(d):
    # Window co-occurrences minus those among the earlier rows alone, from
    # prefix sums: cc(sum of rows start..i) - cc(sum of rows start..i-1).
    codes, w = d["codes"], d["window"]
    n, p = codes.shape
    prefix = np.vstack([np.zeros((1, p)), np.cumsum(codes, axis=0)])
    i = np.arange(n)
    start = np.maximum(0, i - w + 1)
    window = prefix[i + 1] - prefix[start]
    earlier = prefix[i] - prefix[start]
    r, c = np.triu_indices(p, 1)
    order = np.lexsort((r, c))  # pair order: column by column
    r, c = r[order], c[order]
    return window[:, r] * window[:, c] - earlier[:, r] * earlier[:, c]


def setup_normalize(scale):
    rng = np.random.default_rng(1)
    return {"m": rng.random((int(200_000 * scale), 66))}


def lib_normalize(d):
    from pyliborvik import normalization

    return normalization.normalize_networks(d["m"])


def np_normalize(d):
    m = d["m"]
    norms = np.linalg.norm(m, axis=1, keepdims=True)
    return np.divide(m, norms, out=np.zeros_like(m), where=norms > 0)


def setup_svd(scale):
    rng = np.random.default_rng(2)
    points = rng.normal(size=(int(20_000 * scale), 66))
    return {"points": points - points.mean(axis=0)}


def lib_svd(d):
    from pyliborvik import rotation

    return rotation.ena_svd(d["points"])


def np_svd(d):
    _, s, vt = np.linalg.svd(d["points"], full_matrices=False)
    return vt.T, s**2 / max(1, len(d["points"]) - 1)


def setup_correlation(scale):
    rng = np.random.default_rng(3)
    n = int(4_000 * scale)
    points = rng.normal(size=(n, 2))
    return {"points": points, "centroids": points + 0.3 * rng.normal(size=(n, 2))}


def lib_correlation(d):
    from pyliborvik import modeling

    return modeling.ena_correlation(d["points"], d["centroids"])


def np_correlation(d):
    i, j = np.triu_indices(len(d["points"]), 1)
    dp = d["points"][i] - d["points"][j]
    dc = d["centroids"][i] - d["centroids"][j]
    return [np.corrcoef(dp[:, k], dc[:, k])[0, 1] for k in range(dp.shape[1])]


def setup_group_stats(scale):
    rng = np.random.default_rng(4)
    n = int(20_000 * scale)
    return {"g1": rng.normal(size=(n, 10)), "g2": rng.normal(0.1, 1, size=(n, 10))}


def lib_group_stats(d):
    from pyliborvik import modeling

    return modeling.group_stats(d["g1"], d["g2"])


def np_group_stats(d):
    from scipy import stats

    t = stats.ttest_ind(d["g1"], d["g2"], equal_var=False)
    u = stats.mannwhitneyu(d["g1"], d["g2"], use_continuity=True, method="asymptotic")
    return t, u, np.median(d["g1"], axis=0), np.median(d["g2"], axis=0)


def setup_nodes(scale):
    rng = np.random.default_rng(5)
    n_units, n_codes = int(20_000 * scale), 12
    k = n_codes * (n_codes - 1) // 2
    adj = rng.random((n_units, k))
    adj /= np.linalg.norm(adj, axis=1, keepdims=True)
    points = rng.normal(size=(n_units, 2))
    return {"adj": adj, "points": points, "n_codes": n_codes}


def lib_nodes(d):
    from pyliborvik import modeling

    return modeling.node_positions(d["adj"], d["points"], 2)


def np_nodes(d):
    # half-edge weights per code, then least squares nodes
    n_codes = d["n_codes"]
    r, c = np.triu_indices(n_codes, 1)
    order = np.lexsort((r, c))
    r, c = r[order], c[order]
    adj = d["adj"]
    weights = np.zeros((adj.shape[0], n_codes))
    np.add.at(weights.T, r, 0.5 * adj.T)
    np.add.at(weights.T, c, 0.5 * adj.T)
    weights /= weights.sum(axis=1, keepdims=True)
    nodes, *_ = np.linalg.lstsq(weights, d["points"], rcond=None)
    return nodes, weights @ nodes


def setup_lookback(scale):
    rng = np.random.default_rng(6)
    return {"block": rng.random((int(200_000 * scale), 66)), "size": 20}


def lib_lookback(d):
    from pyliborvik import door

    return door.lookback_block(d["block"], d["size"])


def np_lookback(d):
    # windowed sums from prefix sums (no NaN in this block)
    block, size = d["block"], d["size"]
    prefix = np.vstack([np.zeros((1, block.shape[1])), np.cumsum(block, axis=0)])
    i = np.arange(len(block))
    return prefix[i + 1] - prefix[np.maximum(0, i - size + 1)]


def setup_dist_corr(scale):
    rng = np.random.default_rng(7)
    n = int(3_000 * scale)
    x = rng.normal(size=(n, 2))
    return {"x": x, "y": x + 0.5 * rng.normal(size=(n, 2))}


def lib_dist_corr(d):
    from pyliborvik import trajectory

    return trajectory.dist_dist_correlation(d["x"], d["y"])


def np_dist_corr(d):
    from scipy.spatial.distance import pdist

    return np.corrcoef(pdist(d["x"]), pdist(d["y"]))[0, 1]


def setup_ccd(scale):
    rng = np.random.default_rng(8)
    return {"conversations": [rng.normal(size=(200, 12)) for _ in range(int(1_000 * scale))]}


def lib_ccd(d):
    from pyliborvik import ccd

    return ccd.ccd_window(d["conversations"], 20, 10)


def np_ccd(d):
    # pooled lag-j cross-covariances, Frobenius norms with the bias correction
    out = []
    for j in range(21):
        total, bias, weight = 0.0, 0.0, 0
        for conv in d["conversations"]:
            m = len(conv) - j
            if m < 10:
                continue
            later, earlier = conv[j:], conv[: len(conv) - j]
            cross = earlier.T @ later / m - np.outer(earlier.mean(0), later.mean(0))
            total = total + m * cross
            bias += m * later.var(0, ddof=1).sum() * earlier.var(0, ddof=1).sum()
            weight += m
        mean = total / weight
        out.append((mean**2).sum() - bias / weight**2)
    return out


def setup_turn_lags(scale):
    rng = np.random.default_rng(9)
    n = int(20_000 * scale)
    times_a = np.sort(rng.integers(0, 4 * n, n)).astype(float)
    times_b = np.sort(rng.integers(0, 4 * n, n)).astype(float)
    return {"a": rng.normal(size=(n, 2)), "b": rng.normal(size=(n, 2)), "ta": times_a, "tb": times_b}


def lib_turn_lags(d):
    from pyliborvik import trajectory

    return trajectory.sweep_signed_turn_lags(d["a"], d["b"], d["ta"], d["tb"], 15)


def np_turn_lags(d):
    # B times sorted: the latest B turn at or before each target by searchsorted
    means = []
    for lag in range(-15, 16):
        k = np.searchsorted(d["tb"], d["ta"] - lag, side="right")
        matched = k > 0
        diff = d["a"][matched] - d["b"][k[matched] - 1]
        means.append(np.sqrt((diff**2).sum(axis=1)).mean() if matched.any() else 0.0)
    return means


WORKLOADS = {
    "accumulate_stanza 1e6x12 w4": (setup_stanza, lib_stanza, np_stanza),
    "normalize_networks 2e5x66": (setup_normalize, lib_normalize, np_normalize),
    "ena_svd 2e4x66": (setup_svd, lib_svd, np_svd),
    "ena_correlation 4e3 units": (setup_correlation, lib_correlation, np_correlation),
    "group_stats 2x2e4x10": (setup_group_stats, lib_group_stats, np_group_stats),
    "node_positions 2e4 units 12 codes": (setup_nodes, lib_nodes, np_nodes),
    "lookback_block 2e5x66 L20": (setup_lookback, lib_lookback, np_lookback),
    "dist_dist_correlation 3e3 points": (setup_dist_corr, lib_dist_corr, np_dist_corr),
    "ccd_window 1e3 conv x 200 x 12": (setup_ccd, lib_ccd, np_ccd),
    "sweep_signed_turn_lags 2e4 turns": (setup_turn_lags, lib_turn_lags, np_turn_lags),
}


# ------------------------------------------------------------------------ runner


def _peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _child(name, side, scale, repeats, queue):
    setup, lib, ref = WORKLOADS[name]
    func = lib if side == "lib" else ref
    import pyliborvik  # noqa: F401  (import cost outside the measurement)

    data = setup(scale)
    base = _peak_kib()
    best = float("inf")
    try:
        for _ in range(repeats):
            t0 = time.perf_counter()
            func(data)
            best = min(best, time.perf_counter() - t0)
    except Exception as exc:  # a missing function or extra shows up in the table
        queue.put((None, None, f"{type(exc).__name__}: {exc}"[:60]))
        return
    queue.put((best, (_peak_kib() - base) / 1024.0, None))


def measure(name, side, scale, repeats):
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=_child, args=(name, side, scale, repeats, queue))
    proc.start()
    result = queue.get()
    proc.join()
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the sizes")
    parser.add_argument("--only", help="run only workloads whose name contains this text")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args(argv)
    scale = 0.1 if args.quick else 1.0

    header = f"{'workload':38s} {'lib s':>9s} {'numpy s':>9s} {'ratio':>7s} {'lib MiB':>9s} {'numpy MiB':>10s}"
    print(header)
    print("-" * len(header))
    for name in WORKLOADS:
        if args.only and args.only not in name:
            continue
        lib_t, lib_m, lib_err = measure(name, "lib", scale, args.repeats)
        ref_t, ref_m, ref_err = measure(name, "numpy", scale, args.repeats)
        if lib_err or ref_err:
            print(f"{name:38s} {lib_err or ref_err}")
            continue
        print(
            f"{name:38s} {lib_t:9.4f} {ref_t:9.4f} {lib_t / ref_t:7.2f} {lib_m:9.1f} {ref_m:10.1f}"
        )
        sys.stdout.flush()


if __name__ == "__main__":
    main()
