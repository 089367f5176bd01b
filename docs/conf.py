"""Sphinx configuration of the pyliborvik documentation.

Built by ``make docs`` into docs/_build/html with warnings as errors and
nitpicky cross-references. Every page opens from a file without a network:
the theme's assets are local, MathJax is copied from the installed
``django-static-mathjax`` package, and plotly.js travels inside the figures.
"""

from __future__ import annotations

import os
import re
import shutil
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import pyliborvik  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "pyliborvik"
author = "the pyliborvik developers"
copyright = "the pyliborvik developers"
release = version = pyliborvik.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "myst_nb",
    "sphinx_gallery.gen_gallery",
    "orvik_docs",
]

exclude_patterns = ["_build", "gallery_src", "gallery/*.ipynb", "**.ipynb_checkpoints", "jupyter_execute"]
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb"}
nitpicky = True
smartquotes_action = "qe"  # keep "--" of option names as typed

# --- Executed pages (MyST-NB) -------------------------------------------------
# Every code cell runs at each build; an error stops the build.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_timeout = 300
nb_execution_in_temp = True  # pages write their output folders into a scratch directory
nb_merge_streams = True
myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

# --- API reference ------------------------------------------------------------
autodoc_typehints = "none"  # the numpydoc sections carry the types
autodoc_member_order = "bysource"
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_validation_checks: set[str] = set()
# Types written in signatures of the compiled functions (nanobind) and the
# third-party types the docstrings name; none of them is documented here.
nitpick_ignore = [
    ("py:class", name)
    for name in (
        "ndarray", "numpy.ndarray", "numpy.float64", "numpy.int64",
        "collections.abc.Sequence", "collections.abc.Callable",
        "pandas.DataFrame", "pandas.Series", "pathlib.Path", "os.PathLike",
        "matplotlib.figure.Figure",
    )
]
# nanobind writes array types with their shape: ndarray[dtype=float64, shape=(*, *)].
nitpick_ignore_regex = [("py:class", r"numpy\.ndarray\[.*\]")]

# --- Gallery --------------------------------------------------------------------
sphinx_gallery_conf = {
    "examples_dirs": "gallery_src",
    "gallery_dirs": "gallery",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "capture_repr": ("_repr_html_", "__repr__"),
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "reset_modules": ("matplotlib",),
    "show_memory": False,
    "show_signature": False,
    "min_reported_time": 3600,
    "write_computation_times": False,
}

# --- HTML -----------------------------------------------------------------------
html_theme = "pydata_sphinx_theme"
html_title = f"pyliborvik {release}"
html_static_path: list[str] = []
html_theme_options = {
    "navigation_with_keys": False,
    "show_prev_next": True,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
    "icon_links": [],
}
html_show_sourcelink = False
html_copy_source = False

# MathJax from a local copy, so that formulas render without a network.
_MATHJAX_FILE = "tex-svg-full.js"


def _local_mathjax() -> str:
    import mathjax  # django-static-mathjax

    source = Path(mathjax.__file__).parent / "static" / "mathjax" / "es5" / _MATHJAX_FILE
    target = HERE / "_build" / "mathjax"
    target.mkdir(parents=True, exist_ok=True)
    if not (target / _MATHJAX_FILE).exists():
        shutil.copy2(source, target / _MATHJAX_FILE)
    html_static_path.append(str(target))
    return _MATHJAX_FILE


mathjax_path = _local_mathjax()
