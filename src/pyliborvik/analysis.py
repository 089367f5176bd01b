"""Epistemic Network Analysis of a coded table: the public names in one place.

The work is split by job: :mod:`pyliborvik.table` reads and validates a table,
:mod:`pyliborvik.accumulate` builds one network per unit,
:mod:`pyliborvik.model` fits the space (rotated as :mod:`pyliborvik.rotations`
says, its fit measured by :mod:`pyliborvik.goodness`), :mod:`pyliborvik.compare`
compares groups, :mod:`pyliborvik.project` places new units in a fitted space,
:mod:`pyliborvik.saved` saves and loads models, and :mod:`pyliborvik.pipeline`
chains the steps in :func:`fit_ena`.

Needs pandas (``pip install 'pyliborvik[analysis]'``); the plots need
matplotlib, the omnibus tests SciPy.
"""

from __future__ import annotations

from ._convert import as_input
from .accumulate import Networks, accumulate_networks, connection_labels
from .errors import InputError
from .model import EnaModel
from .pipeline import fit_ena
from .saved import load_model
from .table import read_table

__all__ = [
    "InputError",
    "Networks",
    "EnaModel",
    "accumulate_networks",
    "fit_ena",
    "load_model",
    "read_table",
    "as_input",
    "connection_labels",
]
