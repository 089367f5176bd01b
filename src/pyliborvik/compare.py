"""Group comparison on a fitted ENA space: two groups of units, dimension by dimension.

Every effect reads "group a minus group b": the difference of means, t,
Cohen's d and the rank-biserial r are positive when group a's points lie
higher on the dimension.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from . import _pyliborvik as _ext
from ._convert import as_input
from ._optional import require_pandas
from .errors import InputError
from .table import Groups, check_groups

if TYPE_CHECKING:
    import pandas as pd

    from .model import EnaModel
else:
    pd = require_pandas("pyliborvik.compare")

__all__ = ["model_groups", "group_points", "compare_groups"]

# The columns of the two tests, left empty when a group is too small to test.
_TEST_COLUMNS = ("t", "df", "p_t", "cohens_d", "U", "p_U", "effect_r")


def model_groups(model: EnaModel, groups: Sequence[Any] | None = None) -> Groups:
    """The groups given, checked, or else the groups the model was fitted with.

    Parameters
    ----------
    model : EnaModel
    groups : (str, value, value), optional

    Returns
    -------
    (column, value_a, value_b)
    """
    checked = check_groups(groups) if groups is not None else model.groups
    if checked is None:
        raise InputError("groups", "no groups given and the model was fitted without groups")
    return checked


def group_points(model: EnaModel, groups: Sequence[Any] | None = None) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Points of the two groups' units: (points_a, points_b) DataFrames.

    Parameters
    ----------
    model : EnaModel
    groups : (str, value, value), optional
        Column and its two values; default: the groups of the fit.

    Returns
    -------
    (pandas.DataFrame, pandas.DataFrame)
    """
    rows_a, rows_b = model.networks.group_rows(model_groups(model, groups))
    return model.points.iloc[rows_a], model.points.iloc[rows_b]


def compare_groups(model: EnaModel, groups: Sequence[Any] | None = None,
                   conf_level: float | None = None) -> pd.DataFrame:
    """Compare two groups of units dimension by dimension.

    Parameters
    ----------
    model : EnaModel
    groups : (str, value, value), optional
        Column and its two values; default: the groups of the fit.
    conf_level : float, optional
        Confidence level of the mean intervals; default: the model's.

    Returns
    -------
    pandas.DataFrame
        One row per kept dimension: the group values and sizes, means with
        their t intervals, ``mean_a_minus_b``, standard deviations and
        medians of each group, Welch's t test (``t``, ``df``, ``p_t``) with
        Cohen's d, and the Wilcoxon rank-sum test (``U``: the pairs of a unit
        of a and a unit of b where a's point is higher, ties counting one
        half; ``p_U``) with the rank-biserial effect
        ``effect_r`` = 2·U/(n_a·n_b) − 1. Every effect is group a minus group
        b. With fewer than two units in a group the tests are NaN, and
        ``attrs["note"]`` says why.
    """
    chosen = model_groups(model, groups)
    level = model.conf_level if conf_level is None else float(conf_level)
    points_a, points_b = group_points(model, chosen)
    a = as_input(points_a.to_numpy())
    b = as_input(points_b.to_numpy())
    ci_a = _ext.modeling.mean_ci(a, conf_level=level)
    ci_b = _ext.modeling.mean_ci(b, conf_level=level)
    tests = _ext.modeling.group_stats(a, b)
    frame = pd.DataFrame(
        {
            "group_a": [chosen[1]] * a.shape[1],
            "group_b": [chosen[2]] * a.shape[1],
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
            # The extension's r is 1 − 2U/(n1·n2), the opposite of the other effects.
            "effect_r": -np.asarray(tests.effect_r),
        },
        index=pd.Index(model.dimensions, name="dimension"),
    )
    frame.attrs.update(group_column=chosen[0], conf_level=level)
    small = [(name, size) for name, size in (("a", len(a)), ("b", len(b))) if size < 2]
    if small:
        frame.loc[:, list(_TEST_COLUMNS)] = np.nan
        frame.attrs["note"] = (
            "no tests: " + " and ".join(f"group {name} has {size} unit{'s' if size != 1 else ''}"
                                        for name, size in small)
            + "; a comparison needs at least two units in each group")
    return frame
