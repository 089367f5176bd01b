"""Group comparison on a fitted ENA space, dimension by dimension.

:func:`compare_groups` compares every pair of groups (Welch's t test with
Cohen's d, the rank-sum test with the rank-biserial r, p-values adjusted over
the pairs by Holm's method); :func:`omnibus_tests` tests all groups at once
(Kruskal–Wallis and Welch's one-way ANOVA); :func:`comparison_table` puts
both in one table.

Every effect of a pair (a, b) reads "group a minus group b": the difference
of means, t, Cohen's d and the rank-biserial r are positive when group a's
points lie higher on the dimension.

Needs pandas, and SciPy for the omnibus tests (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import itertools
import math
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .. import _pyliborvik as _ext
from .._convert import as_input
from .._optional import require_pandas, require_scipy_stats
from .._text import free_name
from .ranks import EXACT, NORMAL, rank_sum_exact, rank_sum_p

if TYPE_CHECKING:
    import pandas as pd

    from ..ena.model import EnaModel
else:
    pd = require_pandas("pyliborvik.compare")

__all__ = ["group_points", "slice_group_rows", "compare_groups", "omnibus_tests", "comparison_table",
           "holm", "welch_anova"]

# The columns of the two tests, left empty when a group is too small to test.
_TEST_COLUMNS = ("t", "df", "p_t", "cohens_d", "U", "p_U", "effect_r")
# What identifies a row of the pairwise comparisons, after the slice.
PAIR_INDEX = ("dimension", "group_a", "group_b")
# Columns that count units or groups: whole numbers in every table, also beside empty cells.
_COUNTS = ("n_a", "n_b", "k", "n", "df_H")


def group_points(model: EnaModel, groups: str | Sequence[Any] | None = None) -> pd.DataFrame:
    """The points of each group's units, in one table with the group first in its index.

    Parameters
    ----------
    model : EnaModel
    groups : str or (str, value, value, ...), optional
        A column (every value) or the column and some of its values; default:
        the groups of the fit.

    Returns
    -------
    pandas.DataFrame
        The rows of ``model.points`` of each group's units, groups in the
        order of their values and units in the order of ``model.points``;
        indexed by ``group`` (the group's value; ``group_`` when a unit column
        is named "group") then the unit's levels.

    Raises
    ------
    InputError
        Naming ``groups``: no groups given to a model fitted without them, a
        column that varies within a unit, or a value that no unit has.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> from pyliborvik.stats.compare import group_points
    >>> points = group_points(model)
    >>> list(points.index.unique("group")), len(points) == len(model.points)
    (['Mentored', 'Control'], True)
    """
    chosen = model.resolve_groups(groups)
    rows = model.networks.group_rows(chosen)
    level = free_name("group", list(model.points.index.names))  # a unit column may be called "group"
    return pd.concat([model.points.iloc[r] for r in rows], keys=list(chosen[1:]), names=[level])


def holm(p_values: Any) -> np.ndarray:
    """Holm's step-down adjustment of p-values for multiple comparisons.

    The i-th smallest of m p-values becomes the running maximum of
    (m − j + 1)·p₍ⱼ₎ over j ≤ i, capped at 1. NaN p-values stay NaN and are
    not counted in m.
    """
    p = np.asarray(p_values, dtype=np.float64)
    adjusted = np.full(p.shape, np.nan)
    known = np.flatnonzero(~np.isnan(p))
    order = known[np.argsort(p[known], kind="stable")]
    m = len(order)
    scaled = (m - np.arange(m)) * p[order]
    adjusted[order] = np.minimum(1.0, np.maximum.accumulate(scaled))
    return adjusted


def welch_anova(samples: Sequence[np.ndarray]) -> tuple[float, float, float, float]:
    """Welch's one-way ANOVA of two or more samples (unequal variances).

    With weights w_g = n_g/s_g², the weighted mean x̄ = Σ w_g x̄_g / Σ w_g and
    h = Σ (1 − w_g/Σw)²/(n_g − 1):
    F = [Σ w_g (x̄_g − x̄)²/(k − 1)] / [1 + 2(k − 2)h/(k² − 1)] on k − 1 and
    (k² − 1)/(3h) degrees of freedom.

    Returns
    -------
    (F, df1, df2, p)
        NaN when a sample has fewer than two values or no spread.
    """
    k = len(samples)
    sizes = np.array([len(x) for x in samples], dtype=np.float64)
    if k < 2 or (sizes < 2).any():
        return (math.nan,) * 4
    means = np.array([np.mean(x) for x in samples])
    variances = np.array([np.var(x, ddof=1) for x in samples])
    if not (variances > 0).all():
        return (math.nan,) * 4
    weights = sizes / variances
    total = weights.sum()
    grand = float(weights @ means) / total
    h = float(((1 - weights / total) ** 2 / (sizes - 1)).sum())
    between = float(weights @ (means - grand) ** 2) / (k - 1)
    statistic = between / (1 + 2 * (k - 2) * h / (k * k - 1))
    df1, df2 = k - 1.0, (k * k - 1) / (3 * h)
    p = float(require_scipy_stats("Welch's ANOVA").f.sf(statistic, df1, df2))
    return statistic, df1, df2, p


def slice_group_rows(model: EnaModel, chosen: Sequence[Any]) -> list[tuple[Any, tuple[np.ndarray, ...]]]:
    """The rows of each group, per slice: ``[(slice value, rows per group)]`` in slice order.

    A model fitted without slices gives one entry, ``(None, rows per group)``.
    Within a slice each unit has at most one row, so every unit counts once.
    """
    rows = model.networks.group_rows(chosen)
    slices = model.networks.slices
    if slices is None:
        return [(None, rows)]
    slice_of_row = model.points.index.get_level_values(slices)
    out = []
    for name in model.networks.slice_order:
        inside = np.asarray(slice_of_row == name)
        out.append((name, tuple(r[inside[r]] for r in rows)))
    return out


def _by_slice(frames: list[tuple[Any, pd.DataFrame]], index: Sequence[str]) -> pd.DataFrame:
    """One table of per-slice tables, rows by slice (index ``slice``, then `index`); a single
    unsliced table as it is."""
    if len(frames) == 1 and frames[0][0] is None:
        return frames[0][1].set_index(list(index))
    parts = [frame.assign(slice=[name] * len(frame)) for name, frame in frames]
    return pd.concat(parts, ignore_index=True).set_index(["slice", *index])


def _in_slice(name: Any, text: str) -> str:
    return text if name is None else f"in slice {name}: {text}"


def compare_groups(model: EnaModel, groups: str | Sequence[Any] | None = None,
                   conf_level: float | None = None) -> pd.DataFrame:
    """Compare every pair of groups of units dimension by dimension.

    Parameters
    ----------
    model : EnaModel
    groups : str or (str, value, value, ...), optional
        A column (every value) or the column and two or more of its values;
        default: the groups of the fit.
    conf_level : float, optional
        Confidence level of the mean intervals; default: the model's.

    Returns
    -------
    pandas.DataFrame
        One row per kept dimension and pair of groups (a, b), rows by
        dimension, then pair (pairs in the order of the groups' values),
        indexed by ``dimension``, ``group_a`` and ``group_b`` (so
        ``frame.loc[("MR1", "Mentored", "Control")]`` is one comparison). The
        columns: the sizes ``n_a`` and ``n_b``, means with their t intervals,
        ``mean_a_minus_b``, standard deviations and medians of each group,
        Welch's t test (``t``, ``df``, ``p_t``) with Cohen's d, and the
        Wilcoxon rank-sum test (``U``: the pairs of a unit of a and a unit of
        b where a's point is higher, ties counting one half; ``p_U``;
        ``U_method``: "exact" when both groups have fewer than 50 units and no
        value is tied, else "normal approximation" with continuity
        correction) with the rank-biserial effect ``effect_r`` =
        2·U/(n_a·n_b) − 1. Every effect is group a minus group b.
        ``p_t_holm`` and ``p_U_holm`` adjust the p-values over the pairs of
        each dimension (Holm); with two groups they equal ``p_t`` and ``p_U``.
        A pair with fewer than two units in a group has NaN tests (left out of
        the adjustment), and ``attrs["note"]`` says why (as it says why any
        other test is NaN).

        A model fitted with slices is compared slice by slice, so that each
        unit counts once in a test: ``slice`` leads the index, rows by slice,
        then dimension, then pair; ``n_a`` and ``n_b`` are the units of each
        group with a point in that slice, and the adjustment runs over the
        pairs of each dimension within a slice.

    Raises
    ------
    InputError
        Naming ``groups`` (see :meth:`EnaModel.resolve_groups`).

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> from pyliborvik.stats.compare import compare_groups
    >>> pairs = compare_groups(model)
    >>> pairs.index.names
    FrozenList(['dimension', 'group_a', 'group_b'])
    >>> sizes = model.unit_values("Condition").value_counts()
    >>> pairs.loc[("MR1", "Mentored", "Control"), ["n_a", "n_b"]].tolist() == [sizes["Mentored"], sizes["Control"]]
    True
    """
    chosen = model.resolve_groups(groups)
    level = model.conf_level if conf_level is None else float(conf_level)
    frames, notes = [], []
    for name, rows in slice_group_rows(model, chosen):
        frame, note = _compare_rows(model, chosen, rows, level)
        frames.append((name, frame))
        notes += [_in_slice(name, text) for text in note]
    frame = _by_slice(frames, PAIR_INDEX)
    frame.attrs.update(group_column=chosen[0], groups=list(chosen[1:]), conf_level=level)
    if notes:
        frame.attrs["note"] = "; ".join(notes)
    return frame


def _compare_rows(model: EnaModel, chosen: Sequence[Any], rows: Sequence[np.ndarray],
                  level: float) -> tuple[pd.DataFrame, list[str]]:
    """The pairwise comparisons of the groups' points at these rows, and why any test is NaN."""
    all_points = model.points.to_numpy()
    points = [as_input(all_points[r]) for r in rows]
    intervals = [np.asarray(_ext.modeling.mean_ci(x, conf_level=level)) for x in points]
    dims = model.dimensions
    blocks = []
    for a, b in itertools.combinations(range(len(points)), 2):
        blocks.append(_pair_frame(dims, chosen[1 + a], chosen[1 + b], points[a], points[b],
                                  intervals[a], intervals[b]))
    # Rows by dimension, then pair; p-values adjusted over the pairs of a dimension.
    frame = pd.concat(blocks, ignore_index=True)
    order = np.argsort(np.tile(np.arange(len(dims)), len(blocks)), kind="stable")
    frame = frame.iloc[order].reset_index(drop=True)
    for column in ("p_t", "p_U"):
        adjusted = frame.groupby("dimension", sort=False)[column].transform(holm)
        frame.insert(frame.columns.get_loc(column) + 1, f"{column}_holm", adjusted.to_numpy())
    # Two groups are named a and b, as in the table; more by their values.
    names = ["a", "b"] if len(points) == 2 else [str(value) for value in chosen[1:]]
    notes = []
    small = [(name, len(x)) for name, x in zip(names, points) if len(x) < 2]
    if small:
        notes.append(
            ("no tests: " if len(points) == 2 else
             f"no tests for the pairs with {' or '.join(name for name, _ in small)}: ")
            + " and ".join(f"group {name} has {size} unit{'s' if size != 1 else ''}" for name, size in small)
            + "; a comparison needs at least two units in each group")
    return frame, notes + _untested_reasons(frame, len(points) == 2)


def _untested_reasons(frame: pd.DataFrame, two: bool) -> list[str]:
    """Why a pair of groups large enough to test still has a NaN t or rank-sum test."""
    testable = (frame["n_a"] >= 2) & (frame["n_b"] >= 2)
    notes = []
    for dimension, rows in frame[testable].groupby("dimension", sort=False):
        pairs = [("" if two else f" for {a} and {b}", row) for a, b, row in
                 zip(rows["group_a"], rows["group_b"], rows.itertuples())]
        for where, row in pairs:
            if math.isnan(row.p_t):
                notes.append(f"no t test on {dimension}{where}: the points vary within neither group")
            if math.isnan(row.p_U):
                notes.append(f"no rank-sum test on {dimension}{where}: every point has the same value")
    return notes


def _pair_frame(dims: list[str], value_a: Any, value_b: Any, a: np.ndarray, b: np.ndarray,
                ci_a: np.ndarray, ci_b: np.ndarray) -> pd.DataFrame:
    """The comparison of groups a and b, one row per dimension, every effect a minus b."""
    tests = _ext.modeling.group_stats(a, b)
    frame = pd.DataFrame(
        {
            "dimension": dims,
            "group_a": [value_a] * len(dims),
            "group_b": [value_b] * len(dims),
            "n_a": tests.n1,
            "n_b": tests.n2,
            "mean_a": ci_a[:, 0],
            "ci_lower_a": ci_a[:, 1],
            "ci_upper_a": ci_a[:, 2],
            "mean_b": ci_b[:, 0],
            "ci_lower_b": ci_b[:, 1],
            "ci_upper_b": ci_b[:, 2],
            "mean_a_minus_b": ci_a[:, 0] - ci_b[:, 0],
            "sd_a": tests.sds[0],
            "sd_b": tests.sds[1],
            "median_a": tests.medians[0],
            "median_b": tests.medians[1],
            "t": tests.t,
            "df": tests.df,
            "p_t": tests.pvalue_t,
            "cohens_d": tests.cohens_d,
            "U": tests.U,
            "p_U": tests.pvalue_u,
            "U_method": [NORMAL] * len(dims),
            # The extension's r is 1 − 2U/(n1·n2), the opposite of the other effects.
            "effect_r": -np.asarray(tests.effect_r),
        }
    )
    exact = [d for d in range(len(dims)) if rank_sum_exact(a[:, d], b[:, d])]
    if exact:
        # The engine gives the normal approximation; small samples without ties take base R's exact p.
        frame.loc[exact, "p_U"] = rank_sum_p(frame.loc[exact, "U"].to_numpy(), len(a), len(b))
        frame.loc[exact, "U_method"] = EXACT
    if min(len(a), len(b)) < 2:
        frame.loc[:, list(_TEST_COLUMNS)] = np.nan
    frame.loc[frame["p_U"].isna(), "U_method"] = None
    return frame


def omnibus_tests(model: EnaModel, groups: str | Sequence[Any] | None = None) -> pd.DataFrame:
    """Test whether the groups differ at all, dimension by dimension.

    Parameters
    ----------
    model : EnaModel
    groups : str or (str, value, value, ...), optional
        Default: the groups of the fit.

    Returns
    -------
    pandas.DataFrame
        One row per kept dimension, indexed by ``dimension``: the number of
        groups ``k`` and of units ``n``; the Kruskal–Wallis test (``H`` with
        ties corrected, ``df_H`` = k − 1, ``p_H``, chi-squared approximation)
        and Welch's one-way ANOVA (``F``, ``df1_F``, ``df2_F``, ``p_F``; see
        :func:`welch_anova`). ``attrs["note"]`` says why a test is NaN. A
        model fitted with slices is tested slice by slice (index ``slice``,
        ``dimension``; ``n`` counts the units with a point in the slice), as
        in :func:`compare_groups`.

    Raises
    ------
    InputError
        Naming ``groups`` (see :meth:`EnaModel.resolve_groups`).

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> from pyliborvik.stats.compare import omnibus_tests
    >>> omnibus_tests(model).index.tolist()
    ['MR1', 'SVD2']
    """
    chosen = model.resolve_groups(groups)
    frames, notes = [], []
    for name, rows in slice_group_rows(model, chosen):
        frame, note = _omnibus_rows(model, chosen, rows)
        frames.append((name, frame))
        notes += [_in_slice(name, text) for text in note]
    frame = _by_slice(frames, ["dimension"])
    frame.attrs.update(group_column=chosen[0], groups=list(chosen[1:]))
    if notes:
        frame.attrs["note"] = "; ".join(notes)
    return frame


def _omnibus_rows(model: EnaModel, chosen: Sequence[Any],
                  rows: Sequence[np.ndarray]) -> tuple[pd.DataFrame, list[str]]:
    """The omnibus tests of the groups' points at these rows, and why any of them is NaN."""
    stats = require_scipy_stats("the omnibus tests")
    all_points = model.points.to_numpy()
    points = [all_points[r] for r in rows]
    records, notes = [], []
    small = [str(value) for value, x in zip(chosen[1:], points) if len(x) < 2]
    for k, name in enumerate(model.dimensions):
        samples = [x[:, k] for x in points]
        pooled = np.concatenate(samples)
        if pooled.size and np.ptp(pooled) > 0:
            kruskal = stats.kruskal(*samples)
            h, p_h = float(kruskal.statistic), float(kruskal.pvalue)
        else:  # every value equal: no ranking tells the groups apart
            h, p_h = math.nan, math.nan
            notes.append(f"no Kruskal–Wallis test on {name}: every point has the same value")
        f, df1, df2, p_f = welch_anova(samples)
        if math.isnan(f):
            notes.append(f"no Welch ANOVA on {name}: "
                         + (f"group {' and '.join(small)} {'has' if len(small) == 1 else 'have'} fewer "
                            "than two units" if small else "the points of a group do not vary"))
        records.append({"dimension": name, "k": len(samples), "n": len(pooled), "H": h,
                        "df_H": len(samples) - 1, "p_H": p_h, "F": f, "df1_F": df1, "df2_F": df2,
                        "p_F": p_f})
    return pd.DataFrame(records), notes


def comparison_table(pairs: pd.DataFrame, omnibus: pd.DataFrame) -> pd.DataFrame:
    """The pairwise comparisons and the omnibus tests in one table (the deprecated ``stats.csv``).

    Parameters
    ----------
    pairs : pandas.DataFrame
        The result of :func:`compare_groups`.
    omnibus : pandas.DataFrame
        The result of :func:`omnibus_tests` for the same groups.

    Returns
    -------
    pandas.DataFrame
        The rows of `pairs` (``comparison`` = "pair") followed by those of
        `omnibus` (``comparison`` = "omnibus"), as plain columns, with the
        columns of both; columns a row has no value for are empty, and the
        counts stay whole numbers. A model fitted with slices leads with the
        ``slice`` column. Its ``attrs`` are those of `pairs`, with the notes
        of both.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> from pyliborvik.stats.compare import comparison_table
    >>> table = comparison_table(model.compare(), model.omnibus())
    >>> table["comparison"].tolist()
    ['pair', 'pair', 'omnibus', 'omnibus']
    >>> str(table["n_a"].dtype), table["n_a"].isna().tolist()
    ('Int64', [False, False, True, True])
    """
    pair_rows = pairs.reset_index()
    omnibus_rows = omnibus.reset_index()
    at = pair_rows.columns.get_loc("dimension") + 1
    pair_rows.insert(at, "comparison", "pair")
    omnibus_rows.insert(at, "comparison", "omnibus")
    table = pd.concat([pair_rows, omnibus_rows], ignore_index=True)
    table = table.astype({name: "Int64" for name in _COUNTS})
    table.attrs = dict(pairs.attrs)
    notes = [frame.attrs["note"] for frame in (pairs, omnibus) if "note" in frame.attrs]
    if notes:
        table.attrs["note"] = "; ".join(notes)
    return table
