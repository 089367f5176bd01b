"""Epistemic Network Analysis of a coded table: the public names in one place.

The work is split by job into subpackages: :mod:`pyliborvik.io` reads tables
and model files, :mod:`pyliborvik.ena` validates the lines, accumulates one
network per unit, fits, rotates, projects and saves (and chains the steps in
:func:`fit_ena`), :mod:`pyliborvik.stats` measures the fit and compares groups,
:mod:`pyliborvik.report` writes the report and :mod:`pyliborvik.viz` draws.

Needs pandas (``pip install 'pyliborvik[analysis]'``); the plots need
matplotlib, the omnibus tests SciPy.
"""

from __future__ import annotations

from ._convert import as_input
from .ena.layout import connection_labels
from .ena.model import EnaModel
from .ena.networks import Networks
from .ena.tables import accumulate_networks
from .ena.pipeline import fit_ena
from .ena.saved import load_model
from .errors import InputError
from .io.table import read_table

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
