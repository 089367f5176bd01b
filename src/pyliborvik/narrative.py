"""Report text that interprets a model: the methods paragraph, example lines, trajectories.

The sections are report blocks for :func:`pyliborvik.report.report_blocks`,
shown both in ``report.md`` and ``report.html``.
"""

from __future__ import annotations

import shlex
from typing import TYPE_CHECKING, Any, Sequence

from . import __version__
from .report import Block, Heading, Paragraph, Table, _level, _number, _p_value, _percent

if TYPE_CHECKING:
    import pandas as pd

    from .model import EnaModel

__all__ = ["methods_paragraph", "command_line", "example_lines_section", "trajectory_section"]


def _series(items: Sequence[Any]) -> str:
    names = [str(item) for item in items]
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def _count(n: int, one: str, many: str) -> str:
    return f"{n:,} {one if n == 1 else many}"


def methods_paragraph(model: EnaModel) -> str:
    """A paragraph describing the analysis, to paste into a methods section.

    Parameters
    ----------
    model : EnaModel

    Returns
    -------
    str
    """
    networks = model.networks
    index = networks.connections.index
    n_units = len(index.droplevel(networks.slices).unique()) if networks.slices else len(index)
    unit_text = f"{_count(n_units, 'unit', 'units')} identified by {_series(networks.units)}"
    if networks.slices:
        kind = "cumulative networks, each including every earlier slice" if networks.cumulative \
            else "networks from each slice's lines alone"
        unit_text += (f"; each unit was accumulated separately per value of {networks.slices} "
                      f"({_count(len(networks.slice_order), 'slice', 'slices')}: "
                      f"{_series(networks.slice_order)}; {kind}), giving "
                      f"{_count(len(index), 'unit–slice network', 'unit–slice networks')} fitted in "
                      "one space")
    window = networks.window
    if window is None:
        window_text = "within whole conversations (each line with every line before it in its conversation)"
    else:
        window_text = ("within single lines" if window == 1 else
                       f"within a moving window of {window} lines (each line with the {window - 1} "
                       f"line{'s' if window > 2 else ''} before it in its conversation)")
    order = f", ordered by {networks.time}" if networks.time else ""
    kind = ("directed connections from the codes of earlier lines in the window (ground) to those "
            "of the line (response)" if networks.directed else "undirected co-occurrences of codes")
    counting = ("each connection counted at most once per line" if networks.binary
                else "connections weighted by the products of code counts")
    adjusted = f", adjusted for {_series(list(model.covariates))} by a cross-validated Lasso" \
        if model.covariates else ""
    if model.rotation_kind == "target":
        rotation = (f"a generalized means rotation placing the direction of larger {model.target} on the "
                    f"first axis{adjusted}, followed by singular value decomposition")
    elif model.rotation_kind == "means" and model.groups is not None and (len(model.groups) > 3
                                                                          or model.covariates):
        rotation = (f"a generalized means rotation with the groups of {model.groups[0]} "
                    f"({_series([str(v) for v in model.groups[1:]])}) as a categorical target, the first "
                    f"axis spreading their means most{adjusted}, followed by singular value decomposition")
    elif model.rotation_kind == "means" and model.groups is not None:
        column, value_a, value_b = model.groups[:3]
        rotation = (f"a means rotation placing the difference between the mean networks of "
                    f"{column} = {value_a} and {column} = {value_b} on the first axis (oriented "
                    f"from {value_a} towards {value_b}), followed by singular value decomposition")
    else:
        rotation = "singular value decomposition"
    dims = model.dimensions
    shares = ", ".join(f"{name} {_percent(model.variance.loc[name, 'share'])}" for name in dims)
    fit = ", ".join(f"{name} {_number(model.goodness_of_fit.loc[name, 'r'], 3)}" for name in dims)
    return (
        f"Epistemic network analysis was applied to {_count(networks.n_lines, 'coded line', 'coded lines')} "
        f"in {_count(networks.n_conversations, 'conversation', 'conversations')} (defined by "
        f"{_series(networks.conversation)}), with {unit_text}. "
        f"{_count(len(networks.codes), 'code was', 'codes were')} modelled: {_series(networks.codes)}. "
        f"Connections were accumulated as {kind} {window_text}{order}, {counting}; a unit's network "
        "is the sum of the networks of its own lines. Each network was normalized to unit length "
        f"and the networks were centred, then rotated by {rotation}. "
        f"{_count(len(dims), 'dimension was', 'dimensions were')} kept (share of variance: {shares}); "
        "goodness of fit, the correlation between the differences of unit points and of their "
        f"centroids from the code nodes, was {fit}. The analysis was run with pyliborvik "
        f"{__version__}."
    )


def command_line(argv: Sequence[str], program: str = "pyliborvik") -> str:
    """The command that ran, quoted so that a shell runs it again as it was."""
    return shlex.join([program, *argv])


def example_lines_section(examples: pd.DataFrame, text: str, dimension: str) -> list[Block]:
    """The example lines of :func:`pyliborvik.contributions.example_lines` as report blocks."""
    out: list[Block] = [
        Heading("Example lines"),
        Paragraph(f"For the connections that weigh most on {dimension}, the lines of each group that "
                  "gave the connection most (one line per unit; contribution = the line's weight on "
                  "the connection).")]
    for name, lines in examples.groupby("connection", sort=False):
        out.append(Heading(f"{name} (weight on {dimension}: {_number(lines['weight'].iloc[0])})", 3))
        rows = [(group, str(unit if not isinstance(unit, tuple) else ", ".join(map(str, unit))),
                 f"{conversation}:{position}", _number(contribution), str(said))
                for group, unit, conversation, position, contribution, said in
                lines[["group", "unit", "conversation", "position", "contribution", text]].itertuples(
                    index=False)]
        out.append(Table(["group", "unit", "conversation:line", "contribution", text], rows, "lllrl"))
    return out


def trajectory_section(model: EnaModel) -> list[Block]:
    """Report blocks on the model's trajectories: means per slice, the curves' distance, paired tests."""
    networks = model.networks
    means = model.trajectories()
    tests = model.trajectory_tests()
    dims = model.dimensions
    slices = networks.slices
    kind = "cumulative networks" if networks.cumulative else "each slice's lines alone"
    out: list[Block] = [
        Heading(f"Trajectories over {slices}"),
        Paragraph(f"Each unit's network per value of {slices} ({kind}), all fitted in this one space; "
                  f"the mean point of each group per slice ({_level(means.attrs['conf_level'])} t "
                  "intervals in trajectories.csv).")]
    rows = [(str(group), str(name), _number(int(row.n)),
             *(_number(row[dim]) for dim in dims[:2])) for (group, name), row in means.iterrows()]
    out.append(Table([str(means.index.names[0]), str(slices), "n", *dims[:2]], rows,
                     "llrrr"[:3 + len(dims[:2])]))
    curves = model.trajectory_curves()
    if curves:
        degrees = ", ".join(f"{group}: degree {curve['degree']}" for group, curve in curves.items())
        out.append(Paragraph(f"Curves through the means in ({dims[0]}, {dims[1]}), polynomial in the "
                             f"slices' times on [0, 1], degree chosen by leave-one-out cross-validation "
                             f"({degrees})."))
    if len(curves) == 2:
        distance = model.trajectory_distance()
        out.append(Paragraph(f"Integrated distance between the two groups' curves: {_number(distance)}."))
    first, last = tests["first"].iloc[0], tests["last"].iloc[0]
    rows = [(str(group), dim, _number(int(row.n)), _number(row.mean_change), _number(row.t),
             _number(row.df), _p_value(row.p_t), _number(row.V), _p_value(row.p_V))
            for (group, dim), row in tests.iterrows()]
    out += [Paragraph(f"Change of each unit from {first} to {last} (units with both): paired t test and "
                      "Wilcoxon signed-rank test (V = sum of the ranks of the positive changes)."),
            Table([str(tests.index.names[0]), "dimension", "n", "mean change", "t", "df", "p (t)",
                   "V", "p (V)"], rows, "llrrrrrrr")]
    return out
