"""Epistemic Network Analysis of a coded table in one call: :func:`fit_ena`.

It chains the steps of the other modules: validating the table
(:mod:`pyliborvik.table`), accumulating the networks
(:mod:`pyliborvik.accumulate`) and fitting the space (:mod:`pyliborvik.model`),
with every option checked before the accumulation starts.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Sequence

from .._deprecate import keyword_options
from .._optional import is_dask_frame
from ..io.table import check_columns
from .accumulate import Progress, progress_of
from .groups import UnitAttributes
from .lines import CodedLines
from .model import EnaModel, fit_networks
from .tables import accumulate_dask, accumulate_table
from .options import AccumulationOptions, FitOptions, LineColumns
from .slices import check_slices

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["fit_ena", "check_unit_columns"]


@keyword_options
def fit_ena(
    data: pd.DataFrame | str | os.PathLike[str] | Any,
    units: str | Sequence[str],
    conversation: str | Sequence[str],
    codes: Sequence[str],
    *,
    window: int | str | None = 4,
    directed: bool = False,
    binary: bool = True,
    groups: str | Sequence[Any] | None = None,
    rotation: str | None = None,
    dims: int | None = None,
    conf_level: float = 0.95,
    time: str | None = None,
    progress: Progress | bool | None = None,
    target: str | None = None,
    covariates: Sequence[str] = (),
    slices: str | None = None,
    cumulative: bool = False,
    sep: str = ",",
    missing_codes: str = "refuse",
) -> EnaModel:
    """Accumulate the networks of a coded table and fit an ENA space, in one call.

    The same as :func:`~pyliborvik.ena.tables.accumulate_networks` followed
    by :meth:`Networks.fit <pyliborvik.ena.networks.Networks.fit>`, with every
    option (and the groups', target's and covariates' columns) checked before
    the accumulation starts. With `slices`, every unit–slice network is
    fitted into the one space (one normalization, centring and rotation); see
    :meth:`EnaModel.trajectories <pyliborvik.ena.model.EnaModel.trajectories>`.
    The options after `codes` are keyword-only.

    Parameters
    ----------
    data : pandas.DataFrame or str or os.PathLike or dask.dataframe.DataFrame
        The table of coded lines, one row per line, or the path of a file
        holding it. A Dask DataFrame is accumulated on the current Dask
        scheduler.
    units : str or list of str
        Column(s) naming the unit whose network is built.
    conversation : str or list of str
        Column(s) naming the conversation a line belongs to; windows never
        cross conversations.
    codes : list of str
        Code columns (at least two): 0/1 indicators or non-negative counts.
    window : int or "all" or None
        Window length in lines, counting the line itself (1 = the line
        alone); ``"all"`` (any letter case) or None: the whole conversation.
    directed : bool
        Directed networks (earlier lines of the window to the line);
        otherwise undirected code pairs.
    binary : bool
        Count each connection at most once per line (True), or use the
        products of the code values (False).
    groups : str or (str, value, value, ...), optional
        A column constant within units, alone (every value) or followed by
        two or more of its values: the groups compared, and with the means
        rotation the groups the first axis separates.
    rotation : {"svd", "means", "target"}, optional
        Default: "target" with `target`, else "means" with `groups`, else
        "svd" (see :meth:`Networks.fit <pyliborvik.ena.networks.Networks.fit>`).
    dims : int, optional
        Number of dimensions to keep (points, nodes, fit). Default: 2, or 1
        when the space has one dimension only (two codes, undirected).
    conf_level : float
        Confidence level of the goodness-of-fit intervals.
    time : str, optional
        Column ordering the lines inside a conversation.
    progress : bool or callable(lines_done, lines_total), optional
        True shows a progress bar of the accumulation; a callable is called
        as it advances.
    target : str, optional
        Numeric column constant within units to rotate the first axis towards.
    covariates : sequence of str
        Numeric columns constant within units to adjust the rotation for.
    slices : str, optional
        Accumulate each unit separately per value of this column.
    cumulative : bool
        With `slices`: each unit–slice network includes the unit's earlier
        slices.
    sep : str
        When `data` is a path: the field separator.
    missing_codes : {"refuse", "zero"}
        Refuse missing code values (default), or count them as 0.

    Returns
    -------
    EnaModel
        The fitted space: points, nodes, variance, goodness of fit, and the
        networks it was fitted to.

    Raises
    ------
    pyliborvik.errors.InputError
        An option or the table is refused; the message begins with the
        option's name (``"window: ..."``, ``"dims: ..."``).
    pyliborvik.errors.MissingFileError
        `data` is a path to no file.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> model.dimensions
    ['MR1', 'SVD2']
    >>> model.points.index.names
    FrozenList(['Condition', 'Speaker'])
    >>> model.nodes.shape == (len(EXAMPLE_CODES), 2)
    True

    The whole conversation as the window, and three dimensions:

    >>> wide = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                    conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                    window="all", dims=3)
    >>> wide.networks.window is None, wide.dimensions
    (True, ['SVD1', 'SVD2', 'SVD3'])
    """
    fit_options = FitOptions.checked(groups, rotation, dims, conf_level, target, covariates)
    columns = LineColumns.checked(units, conversation, codes, time)
    options = AccumulationOptions.checked(window, directed, binary)
    slice_column = check_slices(slices, cumulative, columns)
    progress = progress_of(progress)
    group_column = [fit_options.groups[0]] if fit_options.groups is not None else []
    if is_dask_frame(data):
        frame: Any = data
        # Groups, target and covariates are checked on the accumulated units;
        # their columns, before.
        check_columns(list(frame.columns), {
            "groups": group_column, "target": [fit_options.target] if fit_options.target else [],
            "covariates": list(fit_options.covariates)})
        networks = accumulate_dask(frame, columns, options, progress, slice_column, missing_codes)
        check_unit_columns(networks.attributes, fit_options)
        return fit_networks(networks, fit_options)

    def check_groups(lines: CodedLines) -> None:
        check_unit_columns(lines.attributes, fit_options)

    networks = accumulate_table(data, columns, options, progress, group_column, slice_column,
                                cumulative, check_groups, sep=sep, missing_codes=missing_codes)
    return fit_networks(networks, fit_options)


def check_unit_columns(attributes: UnitAttributes, options: FitOptions) -> None:
    """Refuse groups, a target or covariates that no unit-level column of the table gives."""
    if options.groups is not None:
        attributes.group_rows(options.groups)
    for option, names in (("target", [options.target] if options.target else []),
                          ("covariates", list(options.covariates))):
        for name in names:
            attributes.values(name, option)
