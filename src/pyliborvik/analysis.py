"""Epistemic Network Analysis of a coded table: the public names in one place.

The work is split by job: :mod:`pyliborvik.table` reads and validates a table,
:mod:`pyliborvik.accumulate` builds one network per unit,
:mod:`pyliborvik.model` fits the space, :mod:`pyliborvik.compare` compares two
groups, and :mod:`pyliborvik.pipeline` chains them in :func:`fit_ena`.

Needs pandas (``pip install 'pyliborvik[analysis]'``); the plots need matplotlib.
"""

from __future__ import annotations

from ._convert import as_input
from .accumulate import Networks, accumulate_networks, connection_labels
from .errors import InputError
from .model import EnaModel
from .pipeline import fit_ena
from .table import read_table

__all__ = [
    "InputError",
    "Networks",
    "EnaModel",
    "accumulate_networks",
    "fit_ena",
    "read_table",
    "as_input",
    "connection_labels",
]
