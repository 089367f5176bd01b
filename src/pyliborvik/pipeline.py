"""Epistemic Network Analysis of a coded table in one call: :func:`fit_ena`.

It chains the steps of the other modules: validating the table
(:mod:`pyliborvik.table`), accumulating the networks
(:mod:`pyliborvik.accumulate`) and fitting the space (:mod:`pyliborvik.model`),
with every option checked before the accumulation starts.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Sequence

from ._optional import is_dask_frame
from .accumulate import AccumulationOptions, Progress, accumulate_table
from .model import EnaModel, FitOptions, fit_networks
from .slices import check_slices
from .table import CodedLines, LineColumns, check_columns

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["fit_ena"]


def fit_ena(
    data: pd.DataFrame | str | os.PathLike[str] | Any,
    units: str | Sequence[str],
    conversation: str | Sequence[str],
    codes: Sequence[str],
    window: int = 4,
    directed: bool = False,
    binary: bool = True,
    groups: Sequence[Any] | None = None,
    rotation: str | None = None,
    dims: int = 2,
    conf_level: float = 0.95,
    time: str | None = None,
    progress: Progress | None = None,
    slices: str | None = None,
    cumulative: bool = False,
    sep: str = ",",
    missing_codes: str = "refuse",
) -> EnaModel:
    """Accumulate the networks of a coded table and fit an ENA space, in one call.

    Parameters are those of :func:`pyliborvik.accumulate.accumulate_networks`
    and :meth:`pyliborvik.accumulate.Networks.fit`. With `slices`, every
    unit–slice network is fitted into the one space (one normalization,
    centring and rotation); see :meth:`pyliborvik.model.EnaModel.trajectories`. The fit's options, and the
    groups' column and values, are checked before the accumulation starts.

    Returns
    -------
    EnaModel
    """
    fit_options = FitOptions.checked(groups, rotation, dims, conf_level)
    columns = LineColumns.checked(units, conversation, codes, time)
    options = AccumulationOptions.checked(window, directed, binary)
    slice_column = check_slices(slices, cumulative, columns)
    group_column = [fit_options.groups[0]] if fit_options.groups is not None else []
    if is_dask_frame(data):
        from .cluster import accumulate_frame

        frame: Any = data
        # The groups are checked on the accumulated units; their column, before.
        check_columns(list(frame.columns), {"groups": group_column})
        networks = accumulate_frame(frame, columns, options, progress, slices=slice_column,
                                    missing_codes=missing_codes)
        if fit_options.groups is not None:
            networks.group_rows(fit_options.groups)
        return fit_networks(networks, fit_options)

    def check_groups(lines: CodedLines) -> None:
        if fit_options.groups is not None:
            lines.attributes.group_rows(fit_options.groups)

    networks = accumulate_table(data, columns, options, progress, group_column, slice_column,
                                cumulative, check_groups, sep=sep, missing_codes=missing_codes)
    return fit_networks(networks, fit_options)
