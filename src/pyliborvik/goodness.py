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
"""

from __future__ import annotations

import math
from statistics import NormalDist

import numpy as np

from . import _pyliborvik as _ext

__all__ = ["fit_correlations", "pair_differences", "midranks", "spearman_fit"]

#: Variance factor of Fisher's z for a rank correlation (Fieller, Hartley and Pearson).
SPEARMAN_Z_VARIANCE = 1.06


def pair_differences(values: np.ndarray) -> np.ndarray:
    """Differences values[i] − values[j] of every unit pair i < j, in the order (0,1), (0,2), …, (1,2), …"""
    values = np.asarray(values, dtype=np.float64)
    if len(values) < 2:
        return np.zeros(0)
    return np.concatenate([values[i] - values[i + 1:] for i in range(len(values) - 1)])


def midranks(values: np.ndarray) -> np.ndarray:
    """Ranks 1 … m of `values`, ties given the mean of the ranks they share."""
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    starts = np.flatnonzero(np.r_[True, ordered[1:] != ordered[:-1]])
    ends = np.r_[starts[1:], len(values)]
    ranks = np.empty(len(values))
    ranks[order] = np.repeat((starts + ends + 1) / 2.0, ends - starts)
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
        differences do not vary (fewer than two pairs, or all points equal).
    """
    n_units, dims = points.shape
    pairs = n_units * (n_units - 1) // 2
    z_quantile = NormalDist().inv_cdf((1 + conf_level) / 2)
    half_width = z_quantile * math.sqrt(SPEARMAN_Z_VARIANCE / (pairs - 3)) if pairs > 3 else math.inf
    result = np.full((dims, 3), np.nan)
    for k in range(dims):
        ranks_p = midranks(pair_differences(points[:, k]))
        ranks_c = midranks(pair_differences(centroids[:, k]))
        rho = _pearson(ranks_p, ranks_c)
        if math.isnan(rho):
            continue
        z = math.atanh(rho) if abs(rho) < 1 else math.copysign(math.inf, rho)
        result[k] = [rho, math.tanh(z - half_width), math.tanh(z + half_width)]
    return result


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
