"""The report of a fitted ENA space: ``report.md`` of the command line, and the
tables of ``report.html``.

The report is built once as a list of blocks (headings, paragraphs, tables, code);
:func:`markdown` renders them as Markdown, :mod:`pyliborvik.interactive` as HTML.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Sequence, Union

import numpy as np

if TYPE_CHECKING:
    import pandas as pd

    from .model import EnaModel


def _number(value: Any, digits: int = 4) -> str:
    if value is None:
        return ""
    if isinstance(value, (int, np.integer)):
        return f"{int(value):,}"
    value = float(value)
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "∞" if value > 0 else "−∞"
    if abs(value) < 1e-12:
        return "0"
    if abs(value) >= 1e5 or abs(value) < 1e-4:
        return f"{value:.{digits - 1}e}"
    return f"{value:.{digits}g}" if abs(value) >= 1 else f"{value:.{digits}f}".rstrip("0").rstrip(".")


def _p_value(value: Any) -> str:
    value = float(value)
    if math.isnan(value):
        return "NaN"
    return "< 0.001" if value < 0.001 else f"{value:.3f}"


def _percent(value: Any) -> str:
    value = float(value)
    return "NaN" if math.isnan(value) else f"{100 * value:.1f}%"


def _level(value: Any) -> str:
    return f"{100 * float(value):g}%"


def markdown_table(header: Sequence[str], rows: Sequence[Sequence[str]], align: str | None = None) -> str:
    """A GitHub-flavoured Markdown table; `align` is one 'l' or 'r' per column."""
    align = align or "l" + "r" * (len(header) - 1)
    rule = ["---:" if a == "r" else "---" for a in align]
    escape = lambda text: str(text).replace("|", "\\|")  # noqa: E731
    lines = ["| " + " | ".join(escape(h) for h in header) + " |", "| " + " | ".join(rule) + " |"]
    lines += ["| " + " | ".join(escape(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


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


def _window_text(window: int) -> str:
    if window == 1:
        return "1 line (each line alone)"
    before = "line" if window == 2 else f"{window - 1} lines"
    return f"{window} lines (each line and the {before} before it in its conversation)"


def _t_verdict(name: str, row: Any) -> str:
    """One sentence on the t test of the first dimension, or why there is none."""
    if not math.isnan(float(row.t)):
        verdict = "apart" if float(row.p_t) < 0.05 else "not clearly apart"
        p_text = _p_value(row.p_t)
        return (f"On {name} the groups are {verdict}: Welch t({_number(row.df)}) = {_number(row.t)}, "
                f"p {p_text if p_text.startswith('<') else '= ' + p_text}, d = {_number(row.cohens_d)}.")
    if min(int(row.n_a), int(row.n_b)) < 2:
        return f"On {name} there is no t test: each group needs at least two units."
    return (f"On {name} there is no t test: the points vary within neither group "
            f"(d = {_number(row.cohens_d)}).")


def _notes(model: EnaModel, comparison: pd.DataFrame | None) -> list[str]:
    """What the reader must know beyond the tables: filled values, ties, degenerate cases."""
    networks = model.networks
    notes = []
    if networks.filled_codes:
        notes.append(f"{networks.filled_codes:,} missing code values were counted as 0.")
    if networks.time_ties:
        notes.append(f"{networks.time_ties:,} lines have the same {networks.time} as the line before "
                     "them in their conversation; they keep their order in the table.")
    notes += [note[0].upper() + note[1:] + "." for note in model.notes]
    if comparison is not None and "note" in comparison.attrs:
        text = comparison.attrs["note"]
        notes.append(text[0].upper() + text[1:] + ".")
    return notes


def build_report(model: EnaModel, comparison: pd.DataFrame | None = None, data_name: str = "the table",
                 files: Sequence[tuple[str, str]] = (), top_connections: int = 8,
                 sections: Sequence[Block] = (), command: str | None = None) -> str:
    """Render a methods paragraph, the settings, sizes, variance, fit and comparison of `model` as Markdown.

    The parameters are those of :func:`report_blocks`.
    """
    return markdown(report_blocks(model, comparison, data_name, files, top_connections, sections, command))


def report_blocks(model: EnaModel, comparison: pd.DataFrame | None = None, data_name: str = "the table",
                  files: Sequence[tuple[str, str]] = (), top_connections: int = 8,
                  sections: Sequence[Block] = (), command: str | None = None) -> list[Block]:
    """A methods paragraph, the settings, sizes, variance, fit and comparison of `model` as report blocks.

    Parameters
    ----------
    model : EnaModel
    comparison : pandas.DataFrame, optional
        Result of ``model.compare()``.
    data_name : str
        How to name the data in the title and settings.
    files : sequence of (file name, description)
        Listed at the end.
    top_connections : int
        Number of connections listed for the first axis.
    sections : sequence of blocks
        Further sections (see :mod:`pyliborvik.narrative`), put before the files.
    command : str, optional
        The command line that made the report, shown at its end.

    Returns
    -------
    list of Heading, Paragraph, Table and Code
    """
    from .narrative import methods_paragraph

    networks = model.networks
    dims = model.dimensions
    out: list[Block] = [Heading(f"Epistemic network analysis of {data_name}", 1),
                        Paragraph(methods_paragraph(model))]

    if model.rotation_kind == "means" and model.groups is not None:
        column, value_a, value_b = model.groups
        rotation = (f"means rotation: {column} = {value_a} against {value_b} on the first axis, "
                    f"pointing from {value_a} (negative side) towards {value_b}")
    else:
        rotation = "SVD (axes of largest variance)"
    settings = [
        ("data", data_name),
        ("units", ", ".join(networks.units)),
        ("conversation", ", ".join(networks.conversation)),
        ("codes", f"{len(networks.codes)}: " + ", ".join(networks.codes)),
        ("window", _window_text(networks.window)),
        ("line order", f"by the value of {networks.time} within each conversation (ties in table "
         "order)" if networks.time else "table order within each conversation"),
        ("networks", ("directed (earlier lines → line)" if networks.directed else "undirected")
         + (", each connection counted at most once per line" if networks.binary
            else ", products of code counts")),
        ("normalization", "each unit's network scaled to length 1, then centred"),
        ("rotation", rotation),
        ("dimensions kept", str(len(dims))),
        ("confidence level", _level(model.conf_level)),
    ]
    out += [Heading("Settings"), Table(["setting", "value"], settings, "ll")]

    sizes = [
        ("lines", _number(networks.n_lines)),
        ("conversations", _number(networks.n_conversations)),
        ("units", _number(networks.n_units)),
        ("codes", _number(len(networks.codes))),
        ("connections", _number(networks.connections.shape[1])),
        ("lines per unit (min / median / max)",
         f"{networks.lines_per_unit.min()} / {networks.lines_per_unit.median():g} / "
         f"{networks.lines_per_unit.max()}"),
    ]
    if model.groups is not None:
        column, value_a, value_b = model.groups
        values = model.unit_values(column)
        for value in (value_a, value_b):
            sizes.append((f"units with {column} = {value}", _number(int((values == value).sum()))))
    empty = int((np.abs(model.line_weights.to_numpy()).sum(axis=1) == 0).sum())
    sizes.append(("units without any connection", _number(empty)))
    if networks.filled_codes:
        sizes.append(("missing code values counted as 0", _number(networks.filled_codes)))
    if networks.time:
        sizes.append((f"lines tied in {networks.time} with the line before them", _number(networks.time_ties)))
    out += [Heading("Sizes"), Table(["", "count"], sizes)]

    shown = max(len(dims), min(5, len(model.variance)))
    variance = model.variance.iloc[:shown]
    cumulative = model.variance["share"].cumsum()
    rows: list[tuple[Any, ...]] = [(name + (" (kept)" if name in dims else ""), _number(row.eigenvalue), _number(row.variance),
             _percent(row.share), _percent(cumulative[name]))
            for name, row in variance.iterrows()]
    out += [Heading("Variance per dimension"),
            Paragraph("Variance of the unit points along each axis and its share of the total variance "
                      "of the centred networks. The rotation's own eigenvalue is 0 for axes it places "
                      "by a group difference (MR)."),
            Table(["dimension", "eigenvalue", "variance", "share", "cumulative"], rows)]

    rows = [(name, _number(row.r), _number(row.ci_lower), _number(row.ci_upper))
            for name, row in model.goodness_of_fit.iterrows()]
    out += [Heading("Goodness of fit"),
            Paragraph("Correlation between the differences of unit points and the differences of their "
                      f"centroids from the code nodes, with its {_level(model.conf_level)} Fisher z "
                      "interval."),
            Table(["dimension", "r", "lower", "upper"], rows)]

    first = dims[0]
    loadings = model.rotation[first]
    strongest = loadings.abs().sort_values(ascending=False).index[:top_connections]
    rows = [(name, _number(loadings[name])) for name in strongest]
    out += [Heading(f"Connections weighing most on {first}"),
            Table(["connection", f"weight on {first}"], rows)]

    if comparison is not None:
        value_a = comparison["group_a"].iloc[0]
        value_b = comparison["group_b"].iloc[0]
        column = comparison.attrs.get("group_column", "group")
        level = _level(comparison.attrs.get("conf_level", model.conf_level))
        rows = []  # one per dimension
        for name, row in comparison.iterrows():
            rows.append((
                name,
                f"{_number(row.mean_a)} [{_number(row.ci_lower_a)}, {_number(row.ci_upper_a)}]",
                f"{_number(row.mean_b)} [{_number(row.ci_lower_b)}, {_number(row.ci_upper_b)}]",
                _number(row.t), _number(row.df), _p_value(row.p_t), _number(row.cohens_d),
                _number(row.U), _p_value(row.p_U), _number(row.effect_r),
            ))
        out += [Heading(f"Comparison of {column} = {value_a} (a) and {value_b} (b)"),
                Paragraph(f"Units: {int(comparison['n_a'].iloc[0])} in a, "
                          f"{int(comparison['n_b'].iloc[0])} in b. Means with {level} t intervals; "
                          "Welch's t test with Cohen's d; Wilcoxon rank-sum test (normal "
                          "approximation) with the rank-biserial effect r. Every effect is a minus "
                          "b: t, d and r = 2U/(n_a·n_b) − 1 are positive when a's points lie higher "
                          "(U counts the pairs where a's point is the higher)."),
                Table(["dimension", "mean a [CI]", "mean b [CI]", "t", "df", "p (t)",
                       "Cohen's d", "U", "p (U)", "r"], rows),
                Paragraph(_t_verdict(str(comparison.index[0]), comparison.iloc[0]))]

    notes = _notes(model, comparison)
    if notes:
        out += [Heading("Notes"), *[Paragraph(note) for note in notes]]

    out += list(sections)
    if files:
        out += [Heading("Files"), Table(["file", "contents"], list(files), "ll")]
    if command is not None:
        out += [Heading("Command"), Code(command, "sh")]
    return out
