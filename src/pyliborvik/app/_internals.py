"""Every non-public part of pyliborvik the app uses, imported here and nowhere else in the app.

The package's internals may move; re-pointing these imports is then the
app's whole share of the change.
"""

from __future__ import annotations

from ..cli import _tables as table_texts
from ..compare import comparison_table
from ..interactive import _SCRIPT as REPORT_SCRIPT
from ..interactive import _STYLE as REPORT_STYLE
from ..interactive import _plotly_js as plotly_js
from ..interactive import _unit_names as unit_names
from ..interactive import network_data, plot_text, points_figure, report_html, trajectories_figure
from ..narrative import command_line, trajectory_section
from ..report import _number as number_text
from ..report import markdown, report_blocks

__all__ = ["REPORT_SCRIPT", "REPORT_STYLE", "command_line", "comparison_table", "markdown", "network_data", "number_text",
           "plot_text", "plotly_js", "points_figure", "report_blocks", "report_html", "table_texts",
           "trajectories_figure", "trajectory_section", "unit_names"]
