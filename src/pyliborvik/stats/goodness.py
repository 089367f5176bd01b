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
of ρ need the pair differences themselves. The engine ranks every pair while
they fit :data:`SPEARMAN_EXACT_BYTES` (32 bytes a pair: about 5,800 units);
above, ρ is estimated from :data:`SPEARMAN_SAMPLE_PAIRS` unit pairs drawn
uniformly with replacement from a fixed seed, so a fit gives the same ρ each
time. Its sampling standard error is taken from the same variance of Fisher's
z over the k pairs ranked, by the delta method: (1 − ρ²)·√(1.06/(k − 3));
the fit's note states the sample and the largest error.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from statistics import NormalDist
from typing import Sequence

import numpy as np

from .. import _pyliborvik as _ext
from .._pyliborvik import _engine

__all__ = ["FIT_COLUMNS", "SPEARMAN_EXACT_BYTES", "SPEARMAN_SAMPLE_PAIRS", "SPEARMAN_SEED", "SpearmanFit",
           "fit_correlations", "fit_correlations_noted", "spearman_fit"]

#: The columns of a model's goodness of fit, one row per kept dimension.
FIT_COLUMNS = ["r", "ci_lower", "ci_upper", "rho", "rho_ci_lower", "rho_ci_upper"]

#: Variance factor of Fisher's z for a rank correlation (Fieller, Hartley and Pearson).
SPEARMAN_Z_VARIANCE = 1.06
#: Memory for ranking every unit pair: each takes 32 bytes (its two differences,
#: ranked in place, and the radix sort's copy of them), so up to 16,777,216 pairs,
#: about 5,800 units, are ranked.
SPEARMAN_EXACT_BYTES = 512 * 2**20
#: Unit pairs ranked above that: a sampling standard error of at most about 0.0003.
SPEARMAN_SAMPLE_PAIRS = 10_000_000
#: Seed of the sample, fixed so that a fit is reproducible.
SPEARMAN_SEED = 0
_PAIR_BYTES = 32


@dataclass(frozen=True)
class SpearmanFit:
    """Spearman's ρ per dimension, with how many unit pairs it was computed from.

    Attributes
    ----------
    values : numpy.ndarray (dims × 3)
        ``[rho, ci_lower, ci_upper]`` per dimension; NaN where a dimension's
        differences do not vary (fewer than two pairs, or all points equal).
    unit_pairs : int
        All unit pairs, n(n − 1)/2.
    ranked_pairs : int
        Pairs ranked: all of them, or the sample.
    seed : int or None
        Seed of the sample; None when every pair was ranked.
    standard_error : numpy.ndarray (dims)
        Sampling standard error of each ρ, (1 − ρ²)·√(1.06/(k − 3)) for k
        sampled pairs; 0 when every pair was ranked.
    note : str or None
        What the sample was, for a model's notes; None when every pair was ranked.
    """

    values: np.ndarray
    unit_pairs: int
    ranked_pairs: int
    seed: int | None
    standard_error: np.ndarray
    note: str | None


def spearman_fit(points: np.ndarray, centroids: np.ndarray, conf_level: float, *,
                 names: Sequence[str] | None = None, exact_bytes: int | None = None,
                 sample_pairs: int | None = None, seed: int | None = None) -> SpearmanFit:
    """Spearman's ρ between point and centroid pair differences, per dimension, with its interval.

    Parameters
    ----------
    points, centroids : numpy.ndarray (units × dims)
    conf_level : float
    names : sequence of str, optional
        Dimension names for the note (default "dimension 1", …).
    exact_bytes, sample_pairs, seed : int, optional
        Memory for ranking every pair, pairs sampled above it, and their seed
        (defaults :data:`SPEARMAN_EXACT_BYTES`, :data:`SPEARMAN_SAMPLE_PAIRS`,
        :data:`SPEARMAN_SEED`).

    Returns
    -------
    SpearmanFit
    """
    exact_bytes = SPEARMAN_EXACT_BYTES if exact_bytes is None else exact_bytes
    sample_pairs = SPEARMAN_SAMPLE_PAIRS if sample_pairs is None else sample_pairs
    seed = SPEARMAN_SEED if seed is None else seed
    points = np.ascontiguousarray(points, dtype=np.float64)
    centroids = np.ascontiguousarray(centroids, dtype=np.float64)
    n_units, dims = points.shape
    unit_pairs = n_units * (n_units - 1) // 2
    rho, ranked, sampled = _engine.pair_spearman(points, centroids, exact_bytes // _PAIR_BYTES, sample_pairs, seed)
    z_quantile = NormalDist().inv_cdf((1 + conf_level) / 2)
    half_width = z_quantile * math.sqrt(SPEARMAN_Z_VARIANCE / (unit_pairs - 3)) if unit_pairs > 3 else math.inf
    values = np.full((dims, 3), np.nan)
    for k, value in enumerate(rho):
        if math.isnan(value):
            continue
        z = math.atanh(value) if abs(value) < 1 else math.copysign(math.inf, value)
        values[k] = [value, math.tanh(z - half_width), math.tanh(z + half_width)]
    if not sampled:
        return SpearmanFit(values, unit_pairs, ranked, None, np.zeros(dims), None)
    standard_error = (1 - rho**2) * math.sqrt(SPEARMAN_Z_VARIANCE / (ranked - 3)) if ranked > 3 \
        else np.full(dims, np.inf)
    names = list(names) if names is not None else [f"dimension {k + 1}" for k in range(dims)]
    return SpearmanFit(values, unit_pairs, ranked, seed, standard_error,
                       _sample_note(names, ranked, unit_pairs, seed, standard_error))


def fit_correlations_noted(points: np.ndarray, centroids: np.ndarray, conf_level: float,
                           names: Sequence[str] | None = None) -> tuple[np.ndarray, str | None]:
    """Pearson's r and Spearman's ρ with their intervals, (dims × 6) ``[r, lo, hi, rho, lo, hi]``,
    and the note on a sampled ρ (None when every unit pair was ranked)."""
    pearson = np.asarray(_ext.modeling.ena_correlation(points, centroids, conf_level=conf_level))
    spearman = spearman_fit(points, centroids, conf_level, names=names)
    return np.hstack([pearson, spearman.values]), spearman.note


def fit_correlations(points: np.ndarray, centroids: np.ndarray, conf_level: float) -> np.ndarray:
    """Pearson's r and Spearman's ρ with their intervals: (dims × 6) ``[r, lo, hi, rho, lo, hi]``."""
    return fit_correlations_noted(points, centroids, conf_level)[0]


def _sample_note(names: list[str], ranked: int, unit_pairs: int, seed: int, standard_error: np.ndarray) -> str:
    dimensions = names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"
    finite = standard_error[np.isfinite(standard_error)]
    error = f"; sampling standard error ≤ {_round_up(float(finite.max()))}" if len(finite) else ""
    return (f"Spearman's rho on {dimensions} from a uniform random sample of {ranked:,} of the "
            f"{unit_pairs:,} unit pairs (seed {seed}{error})")


def _round_up(value: float) -> str:
    """`value` rounded up to one significant digit, as text."""
    if value <= 0:
        return "0"
    exponent = math.floor(math.log10(value))
    digit = math.ceil(value / 10.0**exponent - 1e-9)
    if digit == 10:
        digit, exponent = 1, exponent + 1
    return f"{digit * 10.0**exponent:.{max(0, -exponent)}f}"
