"""Benchmarks: each workload timed with pyliborvik against the fastest plain
NumPy/SciPy code a skilled user would write for the same numbers.

Run with `make bench` (or `python bench/bench.py [--quick] [--only TEXT] [--rounds R]`).

Per workload, in a fresh child process: the two sides are checked to give the
same numbers, then run interleaved (library, NumPy, copy floor, library, ...);
the table shows the median times, the median of the per-round ratios
library / NumPy, and library / copy floor, the time `np.copyto` takes to copy
the library's output into a preallocated buffer (the memory-bandwidth floor of
streaming work). Peak memory is that of one call, each side in a fresh
process of its own, above what the process held before the call.
"""

from __future__ import annotations

import argparse
import gc
import multiprocessing as mp
import resource
import statistics
import sys
import time

import numpy as np

UNBOUNDED = 2**31 - 1


# --------------------------------------------------------------------- helpers


def _codes(n_lines, n_codes, seed=0, rate=0.25):
    rng = np.random.default_rng(seed)
    return (rng.random((n_lines, n_codes)) < rate).astype(np.float64)


def _pairs(p):
    """Row and column of each code pair in the library's pair order (column by column)."""
    c, r = np.array([(c, r) for c in range(1, p) for r in range(c)], dtype=np.intp).T.reshape(2, -1)
    return r, c


def _directed_cells(p):
    """Ground code a and response code b of flat cell a + b * p."""
    return np.tile(np.arange(p), p), np.repeat(np.arange(p), p)


def _row_blocks(n, rows=8192):
    return [(s, min(n, s + rows)) for s in range(0, n, rows)]


def _paired_points(seed, n, noise):
    """A 2-D point cloud and a noisy copy of it."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    return x, x + noise * rng.normal(size=(n, 2))


def _window_sums(codes, start, stop, window):
    """Sums of the rows before each focal row start..stop-1 in its window, and the focal rows.

    Cumulative sums over the block plus the window - 1 rows before it; a window
    sum is a difference of two of them.
    """
    back = UNBOUNDED if window == UNBOUNDED else window - 1
    first = 0 if window == UNBOUNDED else max(0, start - back)
    cumulative = np.zeros((stop - first + 1, codes.shape[1]))
    np.cumsum(codes[first:stop], axis=0, out=cumulative[1:])
    focal = np.arange(start, stop)
    window_start = np.zeros_like(focal) if window == UNBOUNDED else np.maximum(first, focal - back)
    earlier = cumulative[focal - first] - cumulative[window_start - first]
    return earlier, codes[start:stop]


# --------------------------------------------------------------------- workloads
# Each workload: size text, setup(scale) -> data, lib(data), ref(data), and
# optionally check(lib_out, ref_out) -> bool (default: allclose) and streaming
# (compare with the copy floor).

WORKLOADS = {}


def workload(name, size, streaming=False, check=None):
    def register(functions):
        setup, lib, ref = functions()
        WORKLOADS[name] = dict(size=size, setup=setup, lib=lib, ref=ref, streaming=streaming, check=check)
        return functions
    return register


def _allclose(a, b):
    return np.allclose(np.asarray(a), np.asarray(b), rtol=1e-9, atol=1e-9, equal_nan=True)


@workload("normalize_networks", "1,000,000 x 66", streaming=True)
def _():
    def setup(scale):
        return {"m": np.random.default_rng(1).random((int(1_000_000 * scale), 66))}

    def lib(d):
        from pyliborvik import normalization
        return normalization.normalize_networks(d["m"])

    def ref(d):
        m = d["m"]
        norms = np.linalg.norm(m, axis=1, keepdims=True)
        return np.divide(m, norms, out=np.zeros_like(m), where=norms > 0)
    return setup, lib, ref


@workload("center_points", "1,000,000 x 66", streaming=True)
def _():
    def setup(scale):
        return {"x": np.random.default_rng(2).normal(size=(int(1_000_000 * scale), 66))}

    def lib(d):
        from pyliborvik import modeling
        return modeling.center_points(d["x"])

    def ref(d):
        return d["x"] - d["x"].mean(0)
    return setup, lib, ref


def _svd_check(lib_out, ref_out):
    rotation, eigenvalues = lib_out.rotation, lib_out.eigenvalues
    vectors, values = ref_out
    return np.allclose(eigenvalues, values, rtol=1e-9) and np.allclose(np.abs(rotation), np.abs(vectors), atol=1e-7)


def _svd_setup(scale):
    return {"x": np.random.default_rng(3).normal(size=(int(20_000 * max(scale, 0.1)), 66))}


def _svd_lib(d):
    from pyliborvik import modeling, rotation
    return rotation.ena_svd(modeling.center_points(d["x"]))


@workload("center_points + ena_svd", "20,000 x 66", check=_svd_check)
def _():
    def ref(d):
        import scipy.linalg
        x = d["x"]
        centred = x - x.mean(0)
        _, s, vt = scipy.linalg.svd(centred, full_matrices=False, lapack_driver="gesdd")
        return vt.T, s**2 / max(1, len(x) - 1)
    return _svd_setup, _svd_lib, ref


@workload("  same, against a bare dgesdd", "20,000 x 66", check=_svd_check)
def _():
    def setup(scale):
        d = _svd_setup(scale)
        d["centred"] = d["x"] - d["x"].mean(0)
        return d

    def ref(d):
        from scipy.linalg import lapack
        _, s, vt, _ = lapack.dgesdd(d["centred"], full_matrices=0)
        return vt.T, s**2 / max(1, len(d["centred"]) - 1)
    return setup, _svd_lib, ref


def _nodes_check(lib_out, ref_out):
    nodes, centroids, weights = ref_out
    return all(_allclose(a, b) for a, b in zip((lib_out.nodes, lib_out.centroids, lib_out.weights),
                                                (nodes, centroids, weights)))


def _nodes_ref(network, points, incidence, dims):
    # code weights from one product, rows scaled to unit L1 norm (floored),
    # then the codes x codes normal equations
    weights = network @ incidence
    weights /= np.maximum(np.abs(weights).sum(axis=1, keepdims=True), 1e-4)
    target = points[:, :dims]
    nodes = np.linalg.solve(weights.T @ weights, weights.T @ target)
    return nodes, weights @ nodes, weights


@workload("node_positions", "20,000 x 66, 2 dims", check=_nodes_check)
def _():
    p = 12

    def setup(scale):
        rng = np.random.default_rng(5)
        n = int(20_000 * max(scale, 0.1))
        r, c = _pairs(p)
        incidence = np.zeros((len(r), p))
        incidence[np.arange(len(r)), r] = 0.5
        incidence[np.arange(len(r)), c] += 0.5
        return {"adj": rng.random((n, len(r))), "points": rng.normal(size=(n, 2)), "incidence": incidence}

    def lib(d):
        from pyliborvik import modeling
        return modeling.node_positions(d["adj"], d["points"], 2)

    def ref(d):
        return _nodes_ref(d["adj"], d["points"], d["incidence"], 2)
    return setup, lib, ref


@workload("directed_node_positions", "20,000 x 144, 2 dims", check=_nodes_check)
def _():
    p = 12

    def setup(scale):
        rng = np.random.default_rng(6)
        n = int(20_000 * max(scale, 0.1))
        a, b = _directed_cells(p)
        incidence = np.zeros((p * p, p))
        incidence[np.arange(p * p), b] = 1.0
        incidence[np.arange(p * p), a] += np.where(a != b, 1.0, 0.0)  # a self-connection counts once
        return {"lines": rng.random((n, p * p)), "points": rng.normal(size=(n, 2)), "incidence": incidence}

    def lib(d):
        from pyliborvik import modeling
        return modeling.directed_node_positions(d["lines"], d["points"], 2)

    def ref(d):
        return _nodes_ref(d["lines"], d["points"], d["incidence"], 2)
    return setup, lib, ref


def _stanza_undirected(codes, window):
    n, p = codes.shape
    r, c = _pairs(p)
    out = np.empty((n, len(r)))
    for start, stop in _row_blocks(n):
        earlier, focal = _window_sums(codes, start, stop, window)
        total = earlier + focal
        block = out[start:stop]
        np.multiply(total[:, r], total[:, c], out=block)
        block -= earlier[:, r] * earlier[:, c]
    return out


def _stanza_directed(codes, window):
    n, p = codes.shape
    a, b = _directed_cells(p)
    half_off_diagonal = np.where(a != b, 0.5, 0.0)
    out = np.empty((n, p * p))
    for start, stop in _row_blocks(n):
        ground, response = _window_sums(codes, start, stop, window)
        block = out[start:stop]
        np.multiply(ground[:, a], response[:, b], out=block)
        block += response[:, a] * (response[:, b] * half_off_diagonal)
    return out


def _stanza(name, size, window, directed, n_lines):
    @workload(name, size, streaming=True)
    def _():
        def setup(scale):
            return {"codes": _codes(int(n_lines * scale), 12)}

        def lib(d):
            from pyliborvik import accumulation
            return accumulation.accumulate_stanza(d["codes"], window, 0, False, directed)

        def ref(d):
            return (_stanza_directed if directed else _stanza_undirected)(d["codes"], window)
        return setup, lib, ref


_stanza("accumulate_stanza undirected", "200,000 x 12, window 4", 4, False, 200_000)
_stanza("accumulate_stanza directed", "200,000 x 12, window 4", 4, True, 200_000)
_stanza("accumulate_stanza unbounded window", "200,000 x 12", UNBOUNDED, False, 200_000)


@workload("row_connections", "1,000,000 x 12", streaming=True)
def _():
    def setup(scale):
        rng = np.random.default_rng(7)
        return {"codes": rng.integers(0, 3, (int(1_000_000 * scale), 12)).astype(np.float64)}

    def lib(d):
        from pyliborvik import accumulation
        return accumulation.row_connections(d["codes"])

    def ref(d):
        r, c = _pairs(d["codes"].shape[1])
        out = d["codes"][:, r] * d["codes"][:, c]
        return np.minimum(out, 1.0, out=out)
    return setup, lib, ref


def _lookback_ref(block, size, mean):
    # NaN-aware window sums (and counts) as differences of cumulative sums
    missing = np.isnan(block)
    cumulative = np.zeros((len(block) + 1, block.shape[1]))
    np.cumsum(np.where(missing, 0.0, block), axis=0, out=cumulative[1:])
    i = np.arange(len(block))
    first = np.maximum(0, i - size + 1)
    sums = cumulative[i + 1] - cumulative[first]
    if not mean:
        return sums
    counts = np.zeros(cumulative.shape)
    np.cumsum(~missing, axis=0, out=counts[1:])
    present = counts[i + 1] - counts[first]
    return np.divide(sums, present, out=np.full_like(sums, np.nan), where=present > 0)


def _lookback(name, mean):
    @workload(name, "100,000 x 66, 20 rows", streaming=True)
    def _():
        def setup(scale):
            block = np.random.default_rng(8).random((int(100_000 * scale), 66))
            block[::97, 5] = np.nan
            return {"block": block}

        def lib(d):
            from pyliborvik import door
            return door.lookback_block(d["block"], 20, mean)

        def ref(d):
            return _lookback_ref(d["block"], 20, mean)
        return setup, lib, ref


_lookback("lookback_block sum", False)
_lookback("lookback_block mean", True)


@workload("ema_block", "100,000 x 66", streaming=True)
def _():
    alpha = 0.1

    def setup(scale):
        return {"block": np.random.default_rng(9).random((int(100_000 * scale), 66))}

    def lib(d):
        from pyliborvik import door
        return door.ema_block(d["block"], alpha)

    def ref(d):
        from scipy.signal import lfilter
        x = d["block"]
        # y[i] = (1 - a) y[i-1] + a x[i], started so that y[0] = x[0]
        return lfilter([alpha], [1.0, alpha - 1.0], x, axis=0, zi=(1.0 - alpha) * x[:1])[0]
    return setup, lib, ref


def _decay(distances):
    return np.exp(-distances / 5.0)


@workload("accumulate_unit", "3,000 x 12, 300 unit rows")
def _():
    def setup(scale):
        rng = np.random.default_rng(10)
        codes = _codes(3_000, 12, seed=10)
        return {"codes": codes, "rows": sorted(rng.choice(np.arange(1, 3_000), 300, replace=False).tolist())}

    def lib(d):
        from pyliborvik import accumulation
        return accumulation.accumulate_unit(d["codes"], d["rows"], _decay, False)

    def ref(d):
        codes = d["codes"]
        r, c = _pairs(codes.shape[1])
        rows = np.array(d["rows"])
        grounds = np.empty((len(rows), codes.shape[1]))
        for k, h in enumerate(rows):  # the decay is the caller's: one call per row
            weights = _decay(np.arange(h, -1, -1, dtype=np.float64))
            grounds[k] = weights[:h] @ codes[:h]
        responses = codes[rows]
        # undirected: R R' + G R' + R G', both orientations of each pair
        pairs = 2 * responses[:, r] * responses[:, c] + 2 * (grounds[:, r] * responses[:, c]
                                                             + responses[:, r] * grounds[:, c])
        return pairs.sum(axis=0)
    return setup, lib, ref


def _ccd_setup(scale):
    rng = np.random.default_rng(11)
    return {"conversations": [rng.normal(size=(200, 12)) for _ in range(int(300 * max(scale, 0.1)))]}


def _ccd_lib(d):
    from pyliborvik import ccd
    return ccd.ccd_window(d["conversations"], 20, 10)


def _ccd_check(lib_out, ref_out):
    return _allclose(lib_out["frob_sq_unbiased"], ref_out)


@workload("ccd_window", "300 conversations x 200 x 12", check=_ccd_check)
def _():
    def ref(d):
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
    return _ccd_setup, _ccd_lib, ref


def _ccd_stacked(conversations, max_window, min_overlap):
    """Bias-corrected squared norms of the pooled lag covariances, one product per lag for all conversations.

    The conversations are stacked with max_window zero rows between them, so a
    lag-j product of the stack never pairs turns of two conversations; the
    means and variances come from prefix sums over the stack.
    """
    lengths = np.array([len(c) for c in conversations])
    stride = lengths + max_window
    starts = np.concatenate([[0], np.cumsum(stride)[:-1]])
    stacked = np.zeros((stride.sum(), conversations[0].shape[1]))
    for conversation, start in zip(conversations, starts):
        stacked[start:start + len(conversation)] = conversation
    sums = np.zeros((len(stacked) + 1, stacked.shape[1]))
    np.cumsum(stacked, axis=0, out=sums[1:])
    squares = np.zeros(len(stacked) + 1)
    np.cumsum(np.einsum("ij,ij->i", stacked, stacked), out=squares[1:])
    out = []
    for j in range(max_window + 1):
        pairs = lengths - j
        takes_part = pairs >= min_overlap
        product = stacked[:len(stacked) - j].T @ stacked[j:]
        for k in np.flatnonzero(~takes_part & (pairs > 0)):  # too short at this lag: taken back out
            product -= conversations[k][:pairs[k]].T @ conversations[k][j:]
        first, m = starts[takes_part], pairs[takes_part]
        earlier, later = sums[first + m] - sums[first], sums[first + j + m] - sums[first + j]
        earlier_var = (squares[first + m] - squares[first] - np.einsum("ij,ij->i", earlier, earlier) / m) / (m - 1)
        later_var = (squares[first + j + m] - squares[first + j]
                     - np.einsum("ij,ij->i", later, later) / m) / (m - 1)
        weight = m.sum()
        mean = (product - (earlier / m[:, None]).T @ later) / weight
        out.append((mean**2).sum() - (m * earlier_var * later_var).sum() / weight**2)
    return out


@workload("  same, against one product per lag", "300 conversations x 200 x 12", check=_ccd_check)
def _():
    def ref(d):
        return _ccd_stacked(d["conversations"], 20, 10)
    return _ccd_setup, _ccd_lib, ref


@workload("ena_correlation", "4,000 units", check=lambda lib_out, ref_out: _allclose(lib_out[:, 0], ref_out))
def _():
    def setup(scale):
        points, centroids = _paired_points(12, int(4_000 * max(scale, 0.25)), 0.3)
        return {"points": points, "centroids": centroids}

    def lib(d):
        from pyliborvik import modeling
        return modeling.ena_correlation(d["points"], d["centroids"])

    def ref(d):
        # Sums over the pairs i < j of the differences p_i - p_j, in closed form:
        # no pair is formed (O(n) per column, as a user who knows the identity writes it).
        p, c = d["points"], d["centroids"]
        n = len(p)
        weight = (n - 1 - 2 * np.arange(n))[:, None]
        pairs = n * (n - 1) / 2
        mean_p, mean_c = (weight * p).sum(0) / pairs, (weight * c).sum(0) / pairs
        sum_p, sum_c = p.sum(0), c.sum(0)
        cross = n * (p * c).sum(0) - sum_p * sum_c - pairs * mean_p * mean_c
        var_p = n * (p * p).sum(0) - sum_p**2 - pairs * mean_p**2
        var_c = n * (c * c).sum(0) - sum_c**2 - pairs * mean_c**2
        return cross / np.sqrt(var_p * var_c)
    return setup, lib, ref


def _group_check(lib_out, ref_out):
    t, u = ref_out
    return _allclose(lib_out.t, t) and _allclose(lib_out.U, u)


@workload("group_stats", "2 x 20,000 x 10", check=_group_check)
def _():
    def setup(scale):
        rng = np.random.default_rng(13)
        n = int(20_000 * scale)
        return {"g1": rng.normal(size=(n, 10)), "g2": rng.normal(0.1, 1, size=(n, 10))}

    def lib(d):
        from pyliborvik import modeling
        return modeling.group_stats(d["g1"], d["g2"])

    def ref(d):
        from scipy import stats
        g1, g2 = d["g1"], d["g2"]
        t = stats.ttest_ind(g1, g2, equal_var=False)
        pooled = np.concatenate([g1, g2])
        order = np.argsort(pooled, axis=0)  # continuous data: no ties
        ranks = np.empty_like(pooled)
        np.put_along_axis(ranks, order, np.arange(1.0, len(pooled) + 1)[:, None], axis=0)
        n1, n2 = len(g1), len(g2)
        u = ranks[:n1].sum(axis=0) - n1 * (n1 + 1) / 2
        z = (np.abs(u - n1 * n2 / 2) - 0.5) / np.sqrt(n1 * n2 * (n1 + n2 + 1) / 12)
        stats.norm.sf(z)
        np.median(g1, axis=0), np.median(g2, axis=0)
        return t.statistic, u
    return setup, lib, ref


@workload("fit_poly", "100,000 points, degrees 1-3",
          check=lambda lib_out, ref_out: _allclose(lib_out["fitted_points"], ref_out))
def _():
    def setup(scale):
        rng = np.random.default_rng(14)
        n = int(100_000 * scale)
        t = np.linspace(0.0, 1.0, n)
        points = np.column_stack([np.sin(3 * t), t**2]) + 0.05 * rng.normal(size=(n, 2))
        return {"points": points, "t": t}

    def lib(d):
        from pyliborvik import trajectory
        return trajectory.fit_poly(d["points"], d["t"], 3)

    def ref(d):
        # least squares per degree; leave-one-out error from the leverages
        best = None
        for degree in range(1, 4):
            design = np.vander(d["t"] - d["t"].mean(), degree + 1)
            q, _ = np.linalg.qr(design)
            leverage = np.einsum("ij,ij->i", q, q)
            coeffs, *_ = np.linalg.lstsq(design, d["points"], rcond=None)
            fitted = design @ coeffs
            loo = ((d["points"] - fitted) / (1.0 - leverage)[:, None]) ** 2
            error = loo.sum(axis=1).mean()
            if best is None or error < best[0]:
                best = (error, fitted)
        return best[1]
    return setup, lib, ref


def _dist_setup(scale):
    x, y = _paired_points(15, int(3_000 * max(scale, 0.3)), 0.5)
    return {"x": x, "y": y}


def _dist_lib(d):
    from pyliborvik import trajectory
    return trajectory.dist_dist_correlation(d["x"], d["y"])


@workload("dist_dist_correlation", "3,000 points")
def _():
    def ref(d):
        from scipy.spatial.distance import pdist
        return np.corrcoef(pdist(d["x"]), pdist(d["y"]))[0, 1]
    return _dist_setup, _dist_lib, ref


def _dist_dist_closed_form(x, y):
    """Pearson's r of the pair distances from their sums: pdist of each set, one dot product of the two,
    and the sums of squared distances in closed form (n sum |x_i|^2 - |sum x_i|^2)."""
    from scipy.spatial.distance import pdist
    dx, dy = pdist(x), pdist(y)
    n, pairs = len(x), dx.size
    sum_x, sum_y = dx.sum(), dy.sum()
    square_x = n * np.einsum("ij,ij->", x, x) - (x.sum(0) ** 2).sum()
    square_y = n * np.einsum("ij,ij->", y, y) - (y.sum(0) ** 2).sum()
    cross = dx @ dy - sum_x * sum_y / pairs
    return cross / np.sqrt((square_x - sum_x**2 / pairs) * (square_y - sum_y**2 / pairs))


@workload("  same, against pdist + dot products", "3,000 points")
def _():
    def ref(d):
        return _dist_dist_closed_form(d["x"], d["y"])
    return _dist_setup, _dist_lib, ref


def _spearman_points(n_units):
    points, centroids = _paired_points(16, n_units, 0.6)
    return {"points": points, "centroids": centroids}


def _ranked_pairs_rho(d, first, second):
    """Per dimension: midranks of the differences of the pairs (first, second), Pearson's r of the ranks."""
    from scipy.stats import rankdata
    rho = []
    for k in range(d["points"].shape[1]):
        ranks_p = rankdata(d["points"][first, k] - d["points"][second, k])
        ranks_c = rankdata(d["centroids"][first, k] - d["centroids"][second, k])
        rho.append(np.corrcoef(ranks_p, ranks_c)[0, 1])
    return rho


def _spearman_lib(d):
    from pyliborvik import goodness
    return goodness.spearman_fit(d["points"], d["centroids"], 0.95).values[:, 0]


@workload("spearman_fit, every unit pair", "2,000 units x 2 dims")
def _():
    def setup(scale):
        return _spearman_points(int(2_000 * max(scale, 0.3)))

    def ref(d):
        first, second = np.triu_indices(len(d["points"]), 1)
        return _ranked_pairs_rho(d, first, second)
    return setup, _spearman_lib, ref


def _within_sampling_error(lib_out, ref_out):
    # Two independent samples of 10 million pairs: their difference has a
    # standard error of at most sqrt(2 * 1.06 / 1e7), about 0.00046.
    return bool(np.all(np.abs(np.asarray(lib_out) - np.asarray(ref_out)) < 5 * 0.00046))


@workload("spearman_fit, sampled pairs", "20,000 units x 2, 1e7 pairs", check=_within_sampling_error)
def _():
    def setup(scale):
        return _spearman_points(20_000)

    def ref(d):
        # The same size of uniform sample (with replacement) of unit pairs, ranked the same way.
        n = len(d["points"])
        rng = np.random.default_rng(0)
        first, second = rng.integers(0, n, 10_000_000), rng.integers(0, n - 1, 10_000_000)
        second += second >= first  # a second unit other than the first, uniform over the rest
        first, second = np.minimum(first, second), np.maximum(first, second)  # pairs i < j
        return _ranked_pairs_rho(d, first, second)
    return setup, _spearman_lib, ref


@workload("per-call floor (normalize 1 x 1)", "1e5 calls: ms = us per call x 100")
def _():
    def setup(scale):
        return {"x": np.ones((1, 1)), "calls": 100_000}

    def lib(d):
        from pyliborvik import normalization
        f, x = normalization.normalize_networks, d["x"]
        for _ in range(d["calls"]):
            f(x)
        return f(x)

    def ref(d):
        x = d["x"]
        for _ in range(d["calls"]):
            np.divide(x, np.linalg.norm(x, axis=1, keepdims=True))
        return np.divide(x, np.linalg.norm(x, axis=1, keepdims=True))
    return setup, lib, ref


# ------------------------------------------------------------------------ runner


def _rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _peak_child(name, side, scale, queue):
    """Peak memory of one call: the high-water mark above the resident size before it."""
    import pyliborvik  # noqa: F401  (import cost outside the measurement)
    entry = WORKLOADS[name]
    data = entry["setup"](scale)
    func = entry["lib"] if side == "lib" else entry["ref"]
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # resets the high-water mark
        before, reset = _rss_kib("VmRSS"), True
    except OSError:
        before, reset = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, False
    func(data)
    peak = _rss_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    queue.put(max(0, peak - before) / 1024.0)


def _time_child(name, scale, rounds, queue):
    import pyliborvik  # noqa: F401
    entry = WORKLOADS[name]
    data = entry["setup"](scale)
    lib, ref = entry["lib"], entry["ref"]
    try:
        lib_out, ref_out = lib(data), ref(data)  # also the warm-up
        check = entry["check"] or _allclose
        same = bool(check(lib_out, ref_out))
        floor_src = lib_out if isinstance(lib_out, np.ndarray) and lib_out.size > 1 else None
        floor_dst = np.empty_like(floor_src) if floor_src is not None else None
        if floor_dst is not None:
            np.copyto(floor_dst, floor_src)
        times = {"lib": [], "ref": [], "copy": []}
        for _ in range(rounds):
            for side, func in (("lib", lib), ("ref", ref)):
                time.sleep(0.02)  # lets the other side's BLAS threads stop spinning
                start = time.perf_counter()
                func(data)
                times[side].append(time.perf_counter() - start)
            if floor_dst is not None:
                start = time.perf_counter()
                np.copyto(floor_dst, floor_src)
                times["copy"].append(time.perf_counter() - start)
    except Exception as exc:  # a failing side shows up in the table
        queue.put({"error": f"{type(exc).__name__}: {exc}"[:70]})
        return
    queue.put({"times": times, "same": same})


def _in_child(target, *args):
    ctx = mp.get_context("spawn")
    queue = ctx.Queue()
    proc = ctx.Process(target=target, args=(*args, queue))
    proc.start()
    result = queue.get()
    proc.join()
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the sizes, fewer rounds")
    parser.add_argument("--only", help="run only workloads whose name contains this text")
    parser.add_argument("--rounds", type=int, default=None)
    args = parser.parse_args(argv)
    scale = 0.1 if args.quick else 1.0
    rounds = args.rounds or (5 if args.quick else 9)

    header = (f"{'workload':36s} {'size':28s} {'lib ms':>9s} {'numpy ms':>9s} {'lib/np':>7s} "
              f"{'lib/copy':>8s} {'lib MiB':>8s} {'np MiB':>8s}  same")
    print(f"median of {rounds} interleaved rounds; lib/np is the median of the per-round ratios"
          + ("; sizes scaled by 0.1" if args.quick else ""))
    print(header)
    print("-" * len(header))
    for name, entry in WORKLOADS.items():
        if args.only and args.only not in name:
            continue
        result = _in_child(_time_child, name, scale, rounds)
        if "error" in result:
            print(f"{name:36s} {entry['size']:28s} {result['error']}")
            continue
        times = result["times"]
        lib_ms = statistics.median(times["lib"]) * 1e3
        ref_ms = statistics.median(times["ref"]) * 1e3
        ratio = statistics.median(a / b for a, b in zip(times["lib"], times["ref"]))
        copy = (f"{statistics.median(a / b for a, b in zip(times['lib'], times['copy'])):8.2f}"
                if entry["streaming"] and times["copy"] else f"{'-':>8s}")
        lib_mib = _in_child(_peak_child, name, "lib", scale)
        ref_mib = _in_child(_peak_child, name, "ref", scale)
        print(f"{name:36s} {entry['size']:28s} {lib_ms:9.2f} {ref_ms:9.2f} {ratio:7.2f} {copy} "
              f"{lib_mib:8.1f} {ref_mib:8.1f}  {'yes' if result['same'] else 'NO'}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
