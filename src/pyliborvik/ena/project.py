"""Placing new units in a fitted space: :func:`project`.

New networks are normalized as the model's were, centred by the model's
training mean (not their own) and rotated by the model's rotation, so a held
out class or a later cohort lands where the training units would have. A
model fitted per slice places one point per unit and slice, its slices
accumulated (and cumulated) as the training table's were.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from .. import _pyliborvik as _ext
from .._convert import as_input
from .._optional import require_pandas
from ..errors import InputError
from .accumulate import Progress, unit_sums
from .lines import coded_lines
from .options import AccumulationOptions, LineColumns
from .slices import arrange_slices, sliced_lines, take_rows

if TYPE_CHECKING:
    import pandas as pd

    from .model import EnaModel
    from .networks import Networks
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = ["project", "connections_like"]


def connections_like(model: EnaModel, data: pd.DataFrame | str | os.PathLike[str],
                     progress: Progress | None = None, sep: str | None = None,
                     missing_codes: str | None = None) -> pd.DataFrame:
    """Accumulate a table with the model's columns and settings: one network per unit (and slice).

    Parameters
    ----------
    model : EnaModel
    data : pandas.DataFrame or str or os.PathLike
        A table (or CSV path) with the model's unit, conversation, code and
        time columns, and its slice column when it was fitted per slice.
    progress : callable(lines_done, lines_total), optional
    sep : str, optional
        The field separator of a CSV file; default: the one the model's table
        was read with.
    missing_codes : {"refuse", "zero"}, optional
        What an empty code cell means; default: as for the model's table.

    Returns
    -------
    pandas.DataFrame (units × connections)
        Indexed like the model's units (with the slice as the last level for a
        sliced model, units in order of first appearance within the table's
        sort, slices in order within each unit).
    """
    trained = model.networks
    columns = LineColumns.checked(trained.units, trained.conversation, trained.codes, trained.time)
    options = AccumulationOptions(trained.window, trained.directed, trained.binary)
    sep = trained.sep if sep is None else sep
    missing_codes = trained.missing_codes if missing_codes is None else missing_codes
    if trained.slices is None:
        lines = coded_lines(data, columns, sep=sep, missing_codes=missing_codes)
    else:
        lines = sliced_lines(data, columns, trained.slices, sep=sep, missing_codes=missing_codes)
    sums, _ = unit_sums(lines, options, progress)
    index = lines.attributes.index
    if trained.slices is not None:
        arranged = arrange_slices(index, lines.unit_of_line, trained.slices, trained.cumulative)
        sums, index = take_rows(sums, arranged, trained.cumulative), arranged.index
    return pd.DataFrame(sums, index=index, columns=trained.connections.columns)


def project(model: EnaModel, data: Networks | pd.DataFrame | str | os.PathLike[str],
            progress: Progress | None = None, *, sep: str | None = None,
            missing_codes: str | None = None) -> pd.DataFrame:
    """The points of new units in the model's space.

    Parameters
    ----------
    model : EnaModel
    data : Networks or pandas.DataFrame or str or os.PathLike
        Networks accumulated with the model's codes and settings (window,
        directed, binary, slices), or a table (or CSV path) with the model's
        columns, which is accumulated with them.
    progress : callable(lines_done, lines_total), optional
        Called as a table is accumulated.
    sep, missing_codes : str, optional
        How a CSV file is read (see :func:`connections_like`).

    Returns
    -------
    pandas.DataFrame (units × kept dimensions)
        Projecting the training table or networks gives :attr:`EnaModel.points`
        again (to rounding); a model fitted per slice gives a point per unit
        and slice.
    """
    if isinstance(data, (pd.DataFrame, str, os.PathLike)):
        connections = connections_like(model, data, progress, sep, missing_codes)
    elif hasattr(data, "connections") and hasattr(data, "codes"):
        _check_settings(model.networks, data)
        connections = data.connections
    else:
        raise InputError("data", f"expected networks, a DataFrame or a CSV path, got {type(data).__name__}")
    line_weights = _ext.normalization.normalize_networks(as_input(connections.to_numpy()))
    axes = model.rotation[model.dimensions].to_numpy()
    points = (line_weights - model.centre.to_numpy()) @ axes
    return pd.DataFrame(points, index=connections.index,
                        columns=pd.Index(model.dimensions, name="dimension"))


def _check_settings(trained: Any, new: Any) -> None:
    if list(new.codes) != list(trained.codes):
        raise InputError("data", f"the codes differ from the model's: the model has "
                                 f"{', '.join(trained.codes)}; the data have {', '.join(new.codes)}")
    for setting in ("window", "directed", "binary", "slices", "cumulative"):
        mine: Any = getattr(trained, setting)
        theirs: Any = getattr(new, setting)
        if mine != theirs:
            show = {None: "none"} if setting == "slices" else {None: "the whole conversation"}
            raise InputError("data", f"the {setting} setting differs from the model's: the model has "
                                     f"{show.get(mine, mine)}, the data have {show.get(theirs, theirs)}")
