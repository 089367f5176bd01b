"""Placing new units in a fitted space: :func:`project`.

New networks are normalized as the model's were, centred by the model's
training mean (not their own) and rotated by the model's rotation, so a held
out class or a later cohort lands where the training units would have.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from . import _pyliborvik as _ext
from ._convert import as_input
from ._optional import require_pandas
from .accumulate import AccumulationOptions, Networks, Progress, accumulate_lines
from .errors import InputError
from .table import LineColumns, coded_lines

if TYPE_CHECKING:
    import pandas as pd

    from .model import EnaModel
else:
    pd = require_pandas("pyliborvik.project")

__all__ = ["project", "networks_like"]


def networks_like(model: EnaModel, data: pd.DataFrame | str | os.PathLike[str],
                  progress: Progress | None = None, sep: str | None = None,
                  missing_codes: str | None = None) -> Networks:
    """Accumulate a table with the model's columns and settings.

    Parameters
    ----------
    model : EnaModel
    data : pandas.DataFrame or str or os.PathLike
        A table (or CSV path) with the model's unit, conversation, code and
        time columns.
    progress : callable(lines_done, lines_total), optional
    sep : str, optional
        The field separator of a CSV file (see :func:`pyliborvik.table.read_table`);
        default: the one the model's table was read with.
    missing_codes : {"refuse", "zero"}, optional
        What an empty code cell means (see :func:`pyliborvik.table.coded_lines`);
        default: as for the model's table.

    Returns
    -------
    Networks
    """
    trained = model.networks
    columns = LineColumns.checked(trained.units, trained.conversation, trained.codes, trained.time)
    options = AccumulationOptions(trained.window, trained.directed, trained.binary)
    lines = coded_lines(data, columns, sep=trained.sep if sep is None else sep,
                        missing_codes=trained.missing_codes if missing_codes is None else missing_codes)
    return accumulate_lines(lines, options, progress)


def project(model: EnaModel, data: Networks | pd.DataFrame | str | os.PathLike[str],
            progress: Progress | None = None) -> pd.DataFrame:
    """The points of new units in the model's space.

    Parameters
    ----------
    model : EnaModel
    data : Networks or pandas.DataFrame or str or os.PathLike
        Networks accumulated with the model's codes and settings (window,
        directed, binary), or a table (or CSV path) with the model's columns,
        which is accumulated with them.
    progress : callable(lines_done, lines_total), optional
        Called as a table is accumulated.

    Returns
    -------
    pandas.DataFrame (units × kept dimensions)
        Projecting the training networks gives :attr:`EnaModel.points` again
        (to rounding).
    """
    networks = data if isinstance(data, Networks) else networks_like(model, data, progress)
    _check_settings(model.networks, networks)
    line_weights = _ext.normalization.normalize_networks(as_input(networks.connections.to_numpy()))
    centre = model.centre if model.centre is not None else model.line_weights.mean(axis=0)
    axes = model.rotation[model.dimensions].to_numpy()
    points = (line_weights - centre.to_numpy()) @ axes
    return pd.DataFrame(points, index=networks.connections.index,
                        columns=pd.Index(model.dimensions, name="dimension"))


def _check_settings(trained: Networks, new: Networks) -> None:
    if list(new.codes) != list(trained.codes):
        raise InputError("data", f"the codes differ from the model's: the model has "
                                 f"{', '.join(trained.codes)}; the data have {', '.join(new.codes)}")
    for setting in ("window", "directed", "binary"):
        mine: Any = getattr(trained, setting)
        theirs: Any = getattr(new, setting)
        if mine != theirs:
            show = {None: "the whole conversation"}
            raise InputError("data", f"the {setting} setting differs from the model's: the model has "
                                     f"{show.get(mine, mine)}, the data have {show.get(theirs, theirs)}")
