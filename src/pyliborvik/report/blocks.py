"""The building blocks of a report and their renderers: Markdown and HTML.

A report is built once as a list of blocks (headings, paragraphs, tables,
code); :func:`markdown` and :func:`html` render it. Text in blocks is data
(labels from the table among it): each renderer escapes it for its format.
"""

from __future__ import annotations

import html as _html
from dataclasses import dataclass
from typing import Any, Sequence, Union

__all__ = ["Heading", "Paragraph", "Table", "Code", "Block", "markdown_table", "markdown", "html"]


@dataclass(frozen=True)
class Heading:
    """A section title; level 1 is the report's title."""

    text: str
    level: int = 2


@dataclass(frozen=True)
class Paragraph:
    """Plain text."""

    text: str


@dataclass(frozen=True)
class Table:
    """Rows of text cells under a header; `align` is one 'l' or 'r' per column."""

    header: Sequence[str]
    rows: Sequence[Sequence[str]]
    align: str | None = None


@dataclass(frozen=True)
class Code:
    """Text shown as it is, in a fixed-width font (a command to run again)."""

    text: str
    language: str = ""


Block = Union[Heading, Paragraph, Table, Code]


def markdown(blocks: Sequence[Block]) -> str:
    """The blocks as Markdown, each followed by an empty line."""
    out: list[str] = []
    for block in blocks:
        if isinstance(block, Heading):
            out.append("#" * block.level + " " + block.text)
        elif isinstance(block, Paragraph):
            out.append(block.text)
        elif isinstance(block, Table):
            out.append(markdown_table(block.header, block.rows, block.align))
        elif isinstance(block, Code):
            out.append(f"```{block.language}\n{block.text}\n```")
        else:
            raise TypeError(f"blocks: cannot render {type(block).__name__}")
        out.append("")
    return "\n".join(out)


def markdown_table(header: Sequence[str], rows: Sequence[Sequence[str]], align: str | None = None) -> str:
    """A GitHub-flavoured Markdown table; `align` is one 'l' or 'r' per column."""
    align = align or "l" + "r" * (len(header) - 1)
    rule = ["---:" if a == "r" else "---" for a in align]
    escape = lambda text: str(text).replace("|", "\\|")  # noqa: E731
    lines = ["| " + " | ".join(escape(h) for h in header) + " |", "| " + " | ".join(rule) + " |"]
    lines += ["| " + " | ".join(escape(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def _cell(text: Any, numeric: bool) -> str:
    escaped = _html.escape(str(text))
    return f'<td class="num">{escaped}</td>' if numeric else f"<td>{escaped}</td>"


def html(blocks: Sequence[Block]) -> str:
    """The blocks (headings, paragraphs, tables, code) as escaped HTML."""
    out = []
    for block in blocks:
        if isinstance(block, Heading):
            level = min(max(block.level, 1), 6)
            out.append(f"<h{level}>{_html.escape(block.text)}</h{level}>")
        elif isinstance(block, Paragraph):
            out.append(f"<p>{_html.escape(block.text)}</p>")
        elif isinstance(block, Table):
            align = block.align or "l" + "r" * (len(block.header) - 1)
            head = "".join(f"<th>{_html.escape(str(h))}</th>" for h in block.header)
            rows = "".join("<tr>" + "".join(_cell(c, a == "r") for c, a in zip(row, align)) + "</tr>"
                           for row in block.rows)
            out.append(f"<table><thead><tr>{head}</tr></thead><tbody>{rows}</tbody></table>")
        elif isinstance(block, Code):
            out.append(f"<pre><code>{_html.escape(block.text)}</code></pre>")
        else:
            raise TypeError(f"blocks: cannot render {type(block).__name__}")
    return "\n".join(out)
