"""Epistemic Network Analysis of a coded table in one call: :func:`fit_ena`.

It chains the steps of the other modules: validating the table
(:mod:`pyliborvik.table`), accumulating the networks
(:mod:`pyliborvik.accumulate`) and fitting the space (:mod:`pyliborvik.model`),
with every option checked before the accumulation starts.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Sequence

from .._optional import is_dask_frame
from ..io.table import check_columns
from .accumulate import Progress, progress_of
from .groups import UnitAttributes
from .lines import CodedLines
from .model import EnaModel, fit_networks
from .networks import accumulate_dask, accumulate_table
from .options import AccumulationOptions, FitOptions, LineColumns
from .slices import check_slices

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["fit_ena", "check_unit_columns"]


def fit_ena(
    data: pd.DataFrame | str | os.PathLike[str] | Any,
    units: str | Sequence[str],
    conversation: str | Sequence[str],
    codes: Sequence[str],
    window: int | None = 4,
    directed: bool = False,
    binary: bool = True,
    groups: str | Sequence[Any] | None = None,
    rotation: str | None = None,
    dims: int = 2,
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

    Parameters are those of :func:`pyliborvik.accumulate.accumulate_networks`
    (``progress=True`` shows a progress bar of the accumulation)
    and :meth:`pyliborvik.accumulate.Networks.fit`. With `slices`, every
    unit–slice network is fitted into the one space (one normalization,
    centring and rotation); see :meth:`pyliborvik.model.EnaModel.trajectories`.
    The fit's options, and the groups', target's and covariates' columns, are
    checked before the accumulation starts.

    Returns
    -------
    EnaModel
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
