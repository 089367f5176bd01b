"""The building blocks of a report and their renderers: Markdown and HTML.

A report is built once as a list of blocks (headings, paragraphs, tables,
code); :func:`markdown` and :func:`html` render it. Text in blocks is data
(labels from the table among it): each renderer escapes it for its format.
"""

from __future__ import annotations

import html as _html
import math
import re
from dataclasses import dataclass
from typing import Any, Sequence, Union

__all__ = ["Heading", "Paragraph", "Table", "Code", "Block", "shown", "markdown_text", "markdown_table",
           "markdown", "html"]


@dataclass(frozen=True)
class Heading:
    """A section title.

    Parameters
    ----------
    text : str
    level : int
        1 is the report's title, 2 a section, and so on.

    Examples
    --------
    >>> from pyliborvik.report import Heading, html, markdown
    >>> print(markdown([Heading("Results")]))
    ## Results
    <BLANKLINE>
    >>> html([Heading("Results", 1)])
    '<h1>Results</h1>'
    """

    text: str
    level: int = 2


@dataclass(frozen=True)
class Paragraph:
    """Plain text: nothing in it is read as markup.

    Parameters
    ----------
    text : str

    Examples
    --------
    >>> from pyliborvik.report import Paragraph, html, markdown
    >>> print(markdown([Paragraph("*as typed*")]))
    \\*as typed\\*
    <BLANKLINE>
    >>> html([Paragraph("A < B")])
    '<p>A &lt; B</p>'
    """

    text: str


@dataclass(frozen=True)
class Table:
    """Rows of cells under a header; missing values (None, NaN) show empty.

    Parameters
    ----------
    header : sequence of str
    rows : sequence of sequences
        One cell per column.
    align : str, optional
        One "l" or "r" per column; default: the first column left, the
        others right.

    Examples
    --------
    >>> from pyliborvik.report import Table, markdown
    >>> print(markdown([Table(["dimension", "r"], [["MR1", "0.99"], ["SVD2", None]])]))
    | dimension | r |
    | --- | ---: |
    | MR1 | 0\\.99 |
    | SVD2 |  |
    <BLANKLINE>
    """

    header: Sequence[str]
    rows: Sequence[Sequence[str]]
    align: str | None = None


@dataclass(frozen=True)
class Code:
    """Text shown as it is, in a fixed-width font (a command to run again).

    Parameters
    ----------
    text : str
    language : str
        Named after the opening fence in Markdown (e.g. "sh").

    Examples
    --------
    >>> from pyliborvik.report import Code, markdown
    >>> print(markdown([Code("pyliborvik fit data.csv", "sh")]))
    ```sh
    pyliborvik fit data.csv
    ```
    <BLANKLINE>
    """

    text: str
    language: str = ""


Block = Union[Heading, Paragraph, Table, Code]


def shown(value: Any) -> str:
    """A cell's text: a missing value (None, NaN, pandas' NA) is shown empty, not as "nan"."""
    if value is None or (isinstance(value, float) and math.isnan(value)) \
            or type(value).__name__ in ("NAType", "NaTType"):
        return ""
    return str(value)


# Characters that change the meaning of Markdown text anywhere in a line.
_MARKDOWN_SPECIALS = re.compile(r"([\\`*_\[\]~|])")
_LINE_BREAK = re.compile(r"\r\n|\r|\n")
_ENTITY = re.compile(r"&(?=#?[A-Za-z0-9]+;)")


def markdown_text(value: Any, breaks: str = "<br>") -> str:
    """`value` as literal text in Markdown (and the HTML it may hold): nothing in it formats, links or
    opens a tag; a line break becomes `breaks`."""
    # An ampersand is escaped where it would start a character reference ("&lt;"); "A & B" stays.
    text = _ENTITY.sub("&amp;", shown(value)).replace("<", "&lt;").replace(">", "&gt;")
    text = _MARKDOWN_SPECIALS.sub(r"\\\1", text)
    # What would open a block at the start: a heading, list item, or setext underline.
    text = re.sub(r"^([#+=-])", r"\\\1", text)
    text = re.sub(r"^(\d+)([.)])", r"\1\\\2", text)
    return _LINE_BREAK.sub(breaks, text)


def markdown(blocks: Sequence[Block]) -> str:
    """The blocks as Markdown, each followed by an empty line; their text is escaped as data.

    Parameters
    ----------
    blocks : sequence of Heading, Paragraph, Table and Code

    Returns
    -------
    str

    Raises
    ------
    TypeError
        When a block is of another type.

    See Also
    --------
    html : The same blocks as HTML.

    Examples
    --------
    >>> from pyliborvik.report import Code, Heading, Paragraph, Table, html, markdown
    >>> blocks = [Heading("Results"), Paragraph("A & B < C"),
    ...           Table(["dimension", "r"], [["MR1", "0.99"]]), Code("pyliborvik fit data.csv", "sh")]
    >>> print(markdown(blocks))
    ## Results
    <BLANKLINE>
    A & B &lt; C
    <BLANKLINE>
    | dimension | r |
    | --- | ---: |
    | MR1 | 0\\.99 |
    <BLANKLINE>
    ```sh
    pyliborvik fit data.csv
    ```
    <BLANKLINE>
    """
    out: list[str] = []
    for block in blocks:
        if isinstance(block, Heading):
            out.append("#" * block.level + " " + markdown_text(block.text, " "))
        elif isinstance(block, Paragraph):
            out.append(markdown_text(block.text))
        elif isinstance(block, Table):
            out.append(markdown_table(block.header, block.rows, block.align))
        elif isinstance(block, Code):
            # A fence longer than any run of backticks in the text, which is shown as it is.
            fence = "`" * max(3, 1 + max((len(run) for run in re.findall("`+", block.text)), default=0))
            out.append(f"{fence}{block.language}\n{block.text}\n{fence}")
        else:
            raise TypeError(f"blocks: cannot render {type(block).__name__}")
        out.append("")
    return "\n".join(out)


def markdown_table(header: Sequence[Any], rows: Sequence[Sequence[Any]], align: str | None = None) -> str:
    """A GitHub-flavoured Markdown table of escaped cells; `align` is one 'l' or 'r' per column."""
    align = align or "l" + "r" * (len(header) - 1)
    rule = ["---:" if a == "r" else "---" for a in align]
    lines = ["| " + " | ".join(markdown_text(h) for h in header) + " |", "| " + " | ".join(rule) + " |"]
    lines += ["| " + " | ".join(markdown_text(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def _cell(text: Any, numeric: bool) -> str:
    escaped = _html.escape(shown(text)).replace("\n", "<br>")
    return f'<td class="num">{escaped}</td>' if numeric else f"<td>{escaped}</td>"


def html(blocks: Sequence[Block]) -> str:
    """The blocks (headings, paragraphs, tables, code) as escaped HTML.

    Parameters
    ----------
    blocks : sequence of Heading, Paragraph, Table and Code

    Returns
    -------
    str
        One element per block, one per line.

    Raises
    ------
    TypeError
        When a block is of another type.

    See Also
    --------
    markdown : The same blocks as Markdown.

    Examples
    --------
    >>> from pyliborvik.report import Code, Heading, Paragraph, Table, html, markdown
    >>> blocks = [Heading("Results"), Paragraph("A & B < C"),
    ...           Table(["dimension", "r"], [["MR1", "0.99"]]), Code("pyliborvik fit data.csv", "sh")]
    >>> lines = html(blocks).splitlines()
    >>> lines[:2]
    ['<h2>Results</h2>', '<p>A &amp; B &lt; C</p>']
    >>> lines[2].startswith("<table><thead><tr><th>dimension</th>"), lines[3]
    (True, '<pre><code>pyliborvik fit data.csv</code></pre>')
    """
    out = []
    for block in blocks:
        if isinstance(block, Heading):
            level = min(max(block.level, 1), 6)
            out.append(f"<h{level}>{_html.escape(block.text)}</h{level}>")
        elif isinstance(block, Paragraph):
            out.append(f"<p>{_html.escape(block.text)}</p>")
        elif isinstance(block, Table):
            align = block.align or "l" + "r" * (len(block.header) - 1)
            head = "".join(f"<th>{_html.escape(shown(h))}</th>" for h in block.header)
            rows = "".join("<tr>" + "".join(_cell(c, a == "r") for c, a in zip(row, align)) + "</tr>"
                           for row in block.rows)
            out.append(f"<table><thead><tr>{head}</tr></thead><tbody>{rows}</tbody></table>")
        elif isinstance(block, Code):
            out.append(f"<pre><code>{_html.escape(block.text)}</code></pre>")
        else:
            raise TypeError(f"blocks: cannot render {type(block).__name__}")
    return "\n".join(out)
