"""Goodness of fit of a space: how well the centroids reproduce the unit points.

Both measures compare, dimension by dimension, the differences between the
points of every pair of units with the differences between their centroids:
Pearson's r (computed by the extension, with its Fisher z interval) and
Spearman's ρ, the Pearson correlation of the ranks of the same pair
differences.

The interval of ρ is a Fisher z interval with the variance 1.06/(m − 3)
that Fieller, Hartley and Pearson (1957) give for rank correlations, m being
the number of unit pairs; it is built like the interval of r, whose
variance is 1/(m − 3) over the same m pairs, so the two read alike. Both
treat the pairs as independent, which they are not (n units make
n(n − 1)/2 pairs), so both are narrow.

Pearson's r over the pairs has a closed form in the unit sums, but the ranks
of ρ need every pair difference: n units take memory growing with n², so ρ
is computed up to :data:`SPEARMAN_MAX_UNITS` units (one dimension at a
time) and reported as NaN, with a warning, above.
"""

from __future__ import annotations

import math
from statistics import NormalDist

import numpy as np

from .. import _pyliborvik as _ext
from ..errors import DegenerateFitWarning, warn

__all__ = ["FIT_COLUMNS", "SPEARMAN_MAX_UNITS", "fit_correlations", "pair_differences", "midranks", "spearman_fit",
           "spearman_skipped"]

#: The columns of a model's goodness of fit, one row per kept dimension.
FIT_COLUMNS = ["r", "ci_lower", "ci_upper", "rho", "rho_ci_lower", "rho_ci_upper"]

#: Variance factor of Fisher's z for a rank correlation (Fieller, Hartley and Pearson).
SPEARMAN_Z_VARIANCE = 1.06
#: Most units whose Spearman fit is computed: 2,000 units make about 2 million
#: pairs, some 100 MB at the peak of one dimension's ranks.
SPEARMAN_MAX_UNITS = 2000
# Differences formed per block of rows (a block is at least one row).
_BLOCK_ELEMENTS = 1 << 20


def pair_differences(values: np.ndarray) -> np.ndarray:
    """Differences values[i] − values[j] of every unit pair i < j, in the order (0,1), (0,2), …, (1,2), …"""
    values = np.asarray(values, dtype=np.float64)
    n = len(values)
    out = np.empty(n * (n - 1) // 2 if n > 1 else 0)
    columns = np.arange(n)
    rows_per_block = max(1, _BLOCK_ELEMENTS // max(n, 1))
    done = 0
    for first in range(0, n - 1, rows_per_block):
        rows = np.arange(first, min(first + rows_per_block, n - 1))
        # Row-major order of the upper triangle is the order of the pairs.
        upper = columns[None, :] > rows[:, None]
        block = np.subtract.outer(values[rows], values)[upper]
        out[done:done + len(block)] = block
        done += len(block)
    return out


def midranks(values: np.ndarray) -> np.ndarray:
    """Ranks 1 … m of `values`, ties given the mean of the ranks they share."""
    # Each temporary is released once used: with millions of pair
    # differences the peak is a few arrays of their length.
    m = len(values)
    order = np.argsort(values)  # tied values share one mean rank, so no stable sort is needed
    ordered = values[order]
    new = np.empty(m, dtype=bool)
    new[:1] = True
    np.not_equal(ordered[1:], ordered[:-1], out=new[1:])
    del ordered
    starts = np.flatnonzero(new)
    del new
    sizes = np.diff(starts, append=m)
    mean_rank = starts + (sizes + 1) / 2.0  # of the ranks starts + 1 … starts + size
    del starts
    spread = np.repeat(mean_rank, sizes)
    del mean_rank, sizes
    ranks = np.empty(m)
    ranks[order] = spread
    return ranks


def spearman_fit(points: np.ndarray, centroids: np.ndarray, conf_level: float) -> np.ndarray:
    """Spearman's ρ between point and centroid pair differences, per dimension, with its interval.

    Parameters
    ----------
    points, centroids : numpy.ndarray (units × dims)
    conf_level : float

    Returns
    -------
    numpy.ndarray (dims × 3)
        ``[rho, ci_lower, ci_upper]`` per dimension; NaN where a dimension's
        differences do not vary (fewer than two pairs, or all points equal),
        and everywhere, with a DegenerateFitWarning, above
        :data:`SPEARMAN_MAX_UNITS` units.
    """
    n_units, dims = points.shape
    result = np.full((dims, 3), np.nan)
    skipped = spearman_skipped(n_units)
    if skipped is not None:
        warn(skipped, DegenerateFitWarning)
        return result
    pairs = n_units * (n_units - 1) // 2
    z_quantile = NormalDist().inv_cdf((1 + conf_level) / 2)
    half_width = z_quantile * math.sqrt(SPEARMAN_Z_VARIANCE / (pairs - 3)) if pairs > 3 else math.inf
    for k in range(dims):
        ranks_p = midranks(pair_differences(points[:, k]))
        ranks_c = midranks(pair_differences(centroids[:, k]))
        rho = _pearson(ranks_p, ranks_c)
        del ranks_p, ranks_c  # one dimension's pairs at a time
        if math.isnan(rho):
            continue
        z = math.atanh(rho) if abs(rho) < 1 else math.copysign(math.inf, rho)
        result[k] = [rho, math.tanh(z - half_width), math.tanh(z + half_width)]
    return result


def spearman_skipped(n_units: int) -> str | None:
    """Why Spearman's ρ is not computed for `n_units` units, or None when it is."""
    if n_units <= SPEARMAN_MAX_UNITS:
        return None
    return (f"Spearman's rho needs every unit pair; not computed above {SPEARMAN_MAX_UNITS:,} units "
            f"(this fit has {n_units:,}): rho and its interval are NaN")


def fit_correlations(points: np.ndarray, centroids: np.ndarray, conf_level: float) -> np.ndarray:
    """Pearson's r and Spearman's ρ with their intervals: (dims × 6) ``[r, lo, hi, rho, lo, hi]``."""
    pearson = np.asarray(_ext.modeling.ena_correlation(points, centroids, conf_level=conf_level))
    return np.hstack([pearson, spearman_fit(points, centroids, conf_level)])


def _pearson(x: np.ndarray, y: np.ndarray) -> float:
    if len(x) < 2:
        return math.nan
    dx, dy = x - x.mean(), y - y.mean()
    scale = math.sqrt(float(dx @ dx) * float(dy @ dy))
    return float(dx @ dy) / scale if scale > 0 else math.nan
