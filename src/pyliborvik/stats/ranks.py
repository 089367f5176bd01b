"""Exact small-sample p-values of the two Wilcoxon tests, as base R computes them.

The rank-sum test is exact when both groups have fewer than
:data:`EXACT_BELOW` values and no value is tied; the signed-rank test when
fewer than :data:`EXACT_BELOW` changes are given, none is zero and none tied.
Otherwise the callers keep the normal approximation. The null distributions
are counted by small dynamic programs over rank sums (float64 counts: they
are only ever added, so they stay exact to rounding up to about 2⁵³ and
precise far beyond).
"""

from __future__ import annotations

import numpy as np

__all__ = ["EXACT_BELOW", "EXACT", "NORMAL", "rank_sum_exact", "signed_rank_exact",
           "rank_sum_p", "signed_rank_p"]

#: Sizes from which base R's Wilcoxon tests use the normal approximation.
EXACT_BELOW = 50
#: How a row names the method its p-value was computed by.
EXACT = "exact"
NORMAL = "normal approximation"


def _all_distinct(values: np.ndarray) -> bool:
    return np.unique(values).size == values.size


def rank_sum_exact(a: np.ndarray, b: np.ndarray) -> bool:
    """Whether the rank-sum test of samples a and b takes its exact p-value."""
    return 0 < len(a) < EXACT_BELOW and 0 < len(b) < EXACT_BELOW and _all_distinct(np.concatenate([a, b]))


def signed_rank_exact(changes: np.ndarray) -> bool:
    """Whether the signed-rank test of these changes takes its exact p-value."""
    return (0 < changes.size < EXACT_BELOW and bool((changes != 0).all())
            and _all_distinct(np.abs(changes)))


def _two_sided(counts: np.ndarray, statistic: float) -> float:
    """Two-sided p of an integer statistic from its null counts (symmetric about their centre)."""
    k = int(round(statistic))
    total = counts.sum()
    lower, upper = counts[:k + 1].sum() / total, counts[k:].sum() / total
    return float(min(1.0, 2 * min(lower, upper)))


def rank_sum_p(u: float | np.ndarray, n_a: int, n_b: int) -> np.ndarray:
    """Exact two-sided p of Mann–Whitney U values (pairs where a is higher) of groups of n_a and n_b.

    One p per value of `u` (one distribution counted for all of them).

    Counts the n_a-subsets of the ranks 1…n_a+n_b by U = (their rank sum) −
    n_a(n_a+1)/2; each of the C(n_a+n_b, n_a) subsets is equally likely.
    """
    n = n_a + n_b
    top = n_a * n_b
    # ways[j, s]: subsets of j of the ranks seen so far whose U-part sums to s,
    # where taking rank i as the j-th chosen adds i − j (the b values below it).
    ways = np.zeros((n_a + 1, top + 1))
    ways[0, 0] = 1.0
    for i in range(1, n + 1):
        for j in range(min(i, n_a), 0, -1):
            shift = i - j
            if shift <= top:
                ways[j, shift:] += ways[j - 1, :top + 1 - shift]
    return np.array([_two_sided(ways[n_a], value) for value in np.atleast_1d(u)])


def signed_rank_p(v: float, n: int) -> float:
    """Exact two-sided p of the signed-rank V (sum of the ranks of the positive changes) of n changes.

    Counts the subsets of the ranks 1…n by their sum; each of the 2ⁿ sign
    patterns is equally likely.
    """
    top = n * (n + 1) // 2
    ways = np.zeros(top + 1)
    ways[0] = 1.0
    for rank in range(1, n + 1):
        ways[rank:] = ways[rank:] + ways[:top + 1 - rank]
    return _two_sided(ways, v)
