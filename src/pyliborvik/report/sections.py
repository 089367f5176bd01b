"""The report of a fitted ENA space: ``report.md`` of the command line, and the
tables of ``report.html``.

The report is built once as a list of blocks (see :mod:`pyliborvik.report.blocks`),
rendered as Markdown or HTML.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from ..ena.rotations import ROTATIONS
from .blocks import Block, Code, Heading, Paragraph, Table, markdown
from .format import level, method_wording, number, p_value, percent, window_text
from .narrative import methods_paragraph
from .._text import count

if TYPE_CHECKING:
    import pandas as pd

    from ..ena.model import EnaModel

__all__ = ["build_report", "report_blocks", "rotation_summary"]


def rotation_summary(model: EnaModel) -> str:
    """The model's rotation in one line, as the report's settings give it."""
    return ROTATIONS[model.rotation_kind].summary(model.groups, model.target, model.covariates)


def _t_verdict(name: str, row: Any) -> str:
    """One sentence on the t test of the first dimension, or why there is none."""
    if not math.isnan(float(row.t)):
        verdict = "apart" if float(row.p_t) < 0.05 else "not clearly apart"
        p_text = p_value(row.p_t)
        return (f"On {name} the groups are {verdict}: Welch t({number(row.df)}) = {number(row.t)}, "
                f"p {p_text if p_text.startswith('<') else '= ' + p_text}, d = {number(row.cohens_d)}.")
    if min(int(row.n_a), int(row.n_b)) < 2:
        return f"On {name} there is no t test: each group needs at least two units."
    return (f"On {name} there is no t test: the points vary within neither group "
            f"(d = {number(row.cohens_d)}).")


def _notes(model: EnaModel, tables: Sequence[pd.DataFrame | None]) -> list[str]:
    """What the reader must know beyond the tables: filled values, ties, degenerate cases."""
    networks = model.networks
    notes = []
    if networks.filled_codes:
        notes.append(f"{networks.filled_codes:,} missing code values were counted as 0.")
    if networks.time_ties:
        notes.append(f"{networks.time_ties:,} lines have the same {networks.time} as the line before "
                     "them in their conversation; they keep their order in the table.")
    notes += [note[0].upper() + note[1:] + "." for note in model.notes]
    said = [table.attrs["note"] for table in tables if table is not None and "note" in table.attrs]
    if said:
        text = "; ".join(said)
        notes.append(text[0].upper() + text[1:] + ".")
    return notes


def build_report(model: EnaModel, comparison: pd.DataFrame | None = None, data_name: str = "the table",
                 files: Sequence[tuple[str, str]] = (), top_connections: int = 8,
                 sections: Sequence[Block] = (), command: str | None = None, *,
                 omnibus: pd.DataFrame | None = None) -> str:
    """Render a methods paragraph, the settings, sizes, variance, fit and comparison of `model` as Markdown.

    The command line's ``report.md``: :func:`markdown` of :func:`report_blocks`.

    Parameters
    ----------
    model, comparison, data_name, files, top_connections, sections, command, omnibus
        As for :func:`report_blocks`.

    Returns
    -------
    str

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> from pyliborvik.report import build_report
    >>> text = build_report(model, model.compare(), data_name="design_teams.csv")
    >>> print(text.splitlines()[0])
    # Epistemic network analysis of design\\_teams.csv
    """
    return markdown(report_blocks(model, comparison, data_name, files, top_connections, sections, command,
                                  omnibus=omnibus))


def report_blocks(model: EnaModel, comparison: pd.DataFrame | None = None, data_name: str = "the table",
                  files: Sequence[tuple[str, str]] = (), top_connections: int = 8,
                  sections: Sequence[Block] = (), command: str | None = None, *,
                  omnibus: pd.DataFrame | None = None) -> list[Block]:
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
        Further sections (see :mod:`pyliborvik.report.narrative`), put before the files.
    command : str, optional
        The command line that made the report, shown at its end.
    omnibus : pandas.DataFrame, optional
        Result of ``model.omnibus()``, shown after the comparison.

    Returns
    -------
    list of Heading, Paragraph, Table and Code

    See Also
    --------
    markdown, html : Render the blocks.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> from pyliborvik.report import Heading, report_blocks
    >>> blocks = report_blocks(model, model.compare())
    >>> blocks[0]
    Heading(text='Epistemic network analysis of the table', level=1)
    >>> [block.text for block in blocks if isinstance(block, Heading)][1:3]
    ['Settings', 'Sizes']
    """
    networks = model.networks
    dims = model.dimensions
    out: list[Block] = [Heading(f"Epistemic network analysis of {data_name}", 1),
                        Paragraph(methods_paragraph(model))]

    rotation = rotation_summary(model)
    settings = [
        ("data", data_name),
        ("units", ", ".join(networks.units)),
        ("conversation", ", ".join(networks.conversation)),
        ("codes", f"{len(networks.codes)}: " + ", ".join(networks.codes)),
        ("window", window_text(networks.window)),
        ("line order", f"by the value of {networks.time} within each conversation (ties in table "
         "order)" if networks.time else "table order within each conversation"),
        ("networks", ("directed (earlier lines → line)" if networks.directed else "undirected")
         + (", each connection counted at most once per line" if networks.binary
            else ", products of code counts")),
        ("normalization", "each unit's network scaled to length 1, then centred"),
        ("rotation", rotation),
        ("dimensions kept", str(len(dims))),
        ("confidence level", level(model.conf_level)),
    ]
    out += [Heading("Settings"), Table(["setting", "value"], settings, "ll")]

    sizes = [
        ("lines", number(networks.n_lines)),
        ("conversations", number(networks.n_conversations)),
        ("units", number(networks.distinct_units())),
        *([("unit–slice networks", number(networks.n_units))] if networks.slices else []),
        ("codes", number(len(networks.codes))),
        ("connections", number(networks.connections.shape[1])),
        ("lines per unit (min / median / max)",
         f"{networks.lines_per_unit.min()} / {networks.lines_per_unit.median():g} / "
         f"{networks.lines_per_unit.max()}"),
    ]
    if model.groups is not None:
        column = model.groups[0]
        for value, members in zip(model.groups[1:], networks.group_rows(model.groups)):
            sizes.append((f"units with {column} = {value}", number(networks.distinct_units(members))))
    empty = int((np.abs(model.line_weights.to_numpy()).sum(axis=1) == 0).sum())
    sizes.append(("unit–slice networks without any connection" if networks.slices
                  else "units without any connection", number(empty)))
    if networks.filled_codes:
        sizes.append(("missing code values counted as 0", number(networks.filled_codes)))
    if networks.time:
        sizes.append((f"lines tied in {networks.time} with the line before them", number(networks.time_ties)))
    out += [Heading("Sizes"), Table(["", "count"], sizes)]

    shown = max(len(dims), min(5, len(model.variance)))
    variance = model.variance.iloc[:shown]
    cumulative = model.variance["share"].cumsum()
    rows: list[tuple[Any, ...]] = [(name + (" (kept)" if name in dims else ""), number(row.eigenvalue), number(row.variance),
             percent(row.share), percent(cumulative[name]))
            for name, row in variance.iterrows()]
    out += [Heading("Variance per dimension"),
            Paragraph("Variance of the unit points along each axis and its share of the total variance "
                      "of the centred networks. The rotation's own eigenvalue is 0 for axes it places "
                      "by a group difference (MR)."),
            Table(["dimension", "eigenvalue", "variance", "share", "cumulative"], rows)]

    fit = model.goodness_of_fit
    rows = [(name, number(row.r), f"[{number(row.ci_lower)}, {number(row.ci_upper)}]",
             number(row.get("rho")), f"[{number(row.get('rho_ci_lower'))}, {number(row.get('rho_ci_upper'))}]")
            for name, row in fit.iterrows()]
    out += [Heading("Goodness of fit"),
            Paragraph("Correlation between the differences of the points of every pair of units and the "
                      "differences of their centroids from the code nodes: Pearson's r with its "
                      f"{level(model.conf_level)} Fisher z interval, and Spearman's ρ (Pearson's r of the "
                      "ranks of the same differences) with a Fisher z interval of variance 1.06/(m − 3). "
                      "Both intervals count the m unit pairs as independent observations, so they are "
                      "narrow."),
            Table(["dimension", "Pearson r", "interval", "Spearman ρ", "interval"], rows)]

    first = dims[0]
    loadings = model.rotation[first]
    strongest = loadings.abs().sort_values(ascending=False).index[:top_connections]
    rows = [(name, number(loadings[name])) for name in strongest]
    out += [Heading(f"Connections weighing most on {first}"),
            Table(["connection", f"weight on {first}"], rows)]

    if comparison is not None:
        out += _comparison_section(model, comparison, omnibus)

    notes = _notes(model, [comparison, omnibus])
    if notes:
        out += [Heading("Notes"), *[Paragraph(note) for note in notes]]

    out += list(sections)
    if files:
        out += [Heading("Files"), Table(["file", "contents"], list(files), "ll")]
    if command is not None:
        out += [Heading("Command"), Code(command, "sh")]
    return out


def _holm_wording(pairs: pd.DataFrame, n_groups: int, sliced: bool) -> str:
    """Holm's sentence, with the number of pairs actually tested in each dimension."""
    every = n_groups * (n_groups - 1) // 2
    keys = ["slice", "dimension"] if sliced else ["dimension"]
    tested = set(pairs.groupby(keys, sort=False)["p_t"].apply(lambda p: int(p.notna().sum())))
    tested |= set(pairs.groupby(keys, sort=False)["p_U"].apply(lambda p: int(p.notna().sum())))
    scope = "dimension and slice" if sliced else "dimension"
    if len(tested) == 1:
        k = tested.pop()
        counted = f"{count(k, 'pair', 'pairs')} tested" + (f" (of {every})" if k < every else "")
    else:
        counted = f"pairs tested ({min(tested)} to {max(tested)} of {every})"
    return f"Holm's method adjusts the p-values over the {counted} in each {scope}."


def _group_sizes(rows: pd.DataFrame, groups: list[Any], two: bool) -> str:
    sizes = {**dict(zip(rows["group_a"], rows["n_a"])), **dict(zip(rows["group_b"], rows["n_b"]))}
    names = ["a", "b"] if two else [str(g) for g in groups]
    return ", ".join(f"{int(sizes[g])} in {name}" for g, name in zip(groups, names))


def _comparison_section(model: EnaModel, comparison: pd.DataFrame,
                        omnibus_tests: pd.DataFrame | None) -> list[Block]:
    """The pairwise comparisons of ``model.compare()`` (and the tests of ``model.omnibus()``, when given)."""
    pairs = comparison.reset_index()
    omnibus = None if omnibus_tests is None else omnibus_tests.reset_index()
    sliced = "slice" in pairs.columns
    column = comparison.attrs.get("group_column") or (model.groups[0] if model.groups else "group")
    shown_level = level(comparison.attrs.get("conf_level", model.conf_level))
    groups = list(dict.fromkeys(list(pairs["group_a"]) + list(pairs["group_b"])))
    two = len(groups) == 2
    method, per_row = method_wording(pairs.get("U_method"), "both groups have fewer than 50 units and no "
                                     "tied points", "U method")
    out: list[Block] = []
    rows = []
    for row in pairs.itertuples():
        rows.append((
            *((str(row.slice),) if sliced else ()), row.dimension,
            *(() if two else (str(row.group_a), str(row.group_b))),
            f"{number(row.mean_a)} [{number(row.ci_lower_a)}, {number(row.ci_upper_a)}]",
            f"{number(row.mean_b)} [{number(row.ci_lower_b)}, {number(row.ci_upper_b)}]",
            number(row.t), number(row.df), p_value(row.p_t),
            *(() if two else (p_value(row.p_t_holm),)), number(row.cohens_d),
            number(row.U), p_value(row.p_U), *(() if two else (p_value(row.p_U_holm),)),
            *((str(row.U_method) if isinstance(row.U_method, str) else "",) if per_row else ()),
            number(row.effect_r),
        ))
    header = [*(("slice",) if sliced else ()), "dimension", *(() if two else ("a", "b")), "mean a [CI]",
              "mean b [CI]", "t", "df", "p (t)", *(() if two else ("Holm p (t)",)), "Cohen's d", "U",
              "p (U)", *(() if two else ("Holm p (U)",)), *(("U method",) if per_row else ()), "r"]
    tests = (f"Means with {shown_level} t intervals; Welch's t test with Cohen's d; Wilcoxon rank-sum test "
             f"({method}) with the rank-biserial effect r. Every effect is a minus b: t, d "
             "and r = 2U/(n_a·n_b) − 1 are positive when a's points lie higher (U counts the pairs "
             "where a's point is the higher).")
    if sliced:
        per_slice = "; ".join(f"{name}: {_group_sizes(rows_in, groups, two)}"
                              for name, rows_in in pairs.groupby("slice", sort=False))
        units = (f"Each slice is compared on its own, so that every unit counts once in a test. Units per "
                 f"slice: {per_slice}.")
    else:
        units = f"Units: {_group_sizes(pairs, groups, two)}."
    if two:
        out += [Heading(f"Comparison of {column} = {groups[0]} (a) and {groups[1]} (b)"),
                Paragraph(f"{units} {tests}")]
    else:
        out += [Heading(f"Comparison of the groups of {column}"),
                Paragraph(f"{units} Every pair of groups (a, b): {tests} "
                          + _holm_wording(pairs, len(groups), sliced))]
    out.append(Table(header, rows))
    if omnibus is not None and len(omnibus):
        rows = [(*((str(row.slice),) if sliced else ()), row.dimension, number(row.H), number(row.df_H),
                 p_value(row.p_H), number(row.F), f"{number(row.df1_F)}, {number(row.df2_F)}",
                 p_value(row.p_F))
                for row in omnibus.itertuples()]
        out += [Heading("All groups at once", 3),
                Paragraph("Kruskal–Wallis test (ties corrected, chi-squared approximation) and Welch's "
                          "one-way ANOVA, per dimension" + (" and slice." if sliced else ".")),
                Table([*(("slice",) if sliced else ()), "dimension", "H", "df", "p (H)", "F", "df", "p (F)"],
                      rows)]
    if two:
        for name, rows_in in (pairs.groupby("slice", sort=False) if sliced else [(None, pairs)]):
            verdict = _t_verdict(str(rows_in["dimension"].iloc[0]), rows_in.iloc[0])
            out.append(Paragraph(verdict if name is None else f"In slice {name}: {verdict[0].lower()}{verdict[1:]}"))
    return out
