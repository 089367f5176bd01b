"""Every part of pyliborvik the app uses beyond the public names, imported here and nowhere else in the app.

The package's internals may move; re-pointing these imports is then the
app's whole share of the change.
"""

from __future__ import annotations

from ..cli.commands import output_tables as table_texts
from ..io.csvout import csv_text
from ..report.blocks import markdown
from ..report.format import number as number_text
from ..report.narrative import command_line, trajectory_section
from ..report.sections import report_blocks
from ..viz.interactive import SCRIPT as REPORT_SCRIPT
from ..viz.interactive import STYLE as REPORT_STYLE
from ..viz.interactive import (network_data, plot_text, plotly_js, points_figure, report_html,
                               trajectories_figure, unit_names)

__all__ = ["REPORT_SCRIPT", "REPORT_STYLE", "command_line", "csv_text", "markdown", "network_data",
           "number_text", "plot_text", "plotly_js", "points_figure", "report_blocks", "report_html", "table_texts",
           "trajectories_figure", "trajectory_section", "unit_names"]
