"""The report of a fitted model: blocks (:mod:`.blocks`) rendered as Markdown or HTML, the
sections of a model (:mod:`.sections`), the text that interprets it (:mod:`.narrative`)
and the wording of numbers and settings (:mod:`.format`).
"""

from __future__ import annotations

from .blocks import Block, Code, Heading, Paragraph, Table, html, markdown
from .narrative import command_line, methods_paragraph
from .sections import build_report, report_blocks

__all__ = ["Block", "Code", "Heading", "Paragraph", "Table", "html", "markdown", "build_report",
           "report_blocks", "methods_paragraph", "command_line"]
