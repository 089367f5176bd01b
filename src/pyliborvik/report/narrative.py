"""Report text that interprets a model: the methods paragraph, example lines, trajectories.

The sections are report blocks for :func:`pyliborvik.report.report_blocks`,
shown both in ``report.md`` and ``report.html``.
"""

from __future__ import annotations

import shlex
from typing import TYPE_CHECKING, Sequence

from .. import __version__
from ..ena.rotations import ROTATIONS
from .blocks import Block, Heading, Paragraph, Table
from .._text import count, series
from .format import level, method_wording, number, p_value, percent, window_phrase

if TYPE_CHECKING:
    import pandas as pd

    from ..ena.model import EnaModel

__all__ = ["methods_paragraph", "command_line", "example_lines_section", "trajectory_section"]


def methods_paragraph(model: EnaModel) -> str:
    """A paragraph describing the analysis, to paste into a methods section.

    Parameters
    ----------
    model : EnaModel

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
    >>> from pyliborvik.report import methods_paragraph
    >>> print(methods_paragraph(model))
    Epistemic network analysis was applied to 2,450 coded lines in 96 conversations (defined by Team
    and Activity), with 144 units identified by Condition and Speaker. ...
    """
    networks = model.networks
    index = networks.connections.index
    n_units = networks.distinct_units()
    unit_text = f"{count(n_units, 'unit', 'units')} identified by {series(networks.units)}"
    if networks.slices:
        kind = "cumulative networks, each including every earlier slice" if networks.cumulative \
            else "networks from each slice's lines alone"
        unit_text += (f"; each unit was accumulated separately per value of {networks.slices} "
                      f"({count(len(networks.slice_order), 'slice', 'slices')}: "
                      f"{series(networks.slice_order)}; {kind}), giving "
                      f"{count(len(index), 'unit–slice network', 'unit–slice networks')} fitted in "
                      "one space")
    window_text = window_phrase(networks.window)
    order = f", ordered by {networks.time}" if networks.time else ""
    kind = ("directed connections from the codes of earlier lines in the window (ground) to those "
            "of the line (response)" if networks.directed else "undirected co-occurrences of codes")
    counting = ("each connection counted at most once per line" if networks.binary
                else "connections weighted by the products of code counts")
    rotation = ROTATIONS[model.rotation_kind].method(model.groups, model.target, model.covariates)
    dims = model.dimensions
    shares = ", ".join(f"{name} {percent(model.variance.loc[name, 'share'])}" for name in dims)
    fit = ", ".join(f"{name} {number(model.goodness_of_fit.loc[name, 'r'], 3)}" for name in dims)
    return (
        f"Epistemic network analysis was applied to {count(networks.n_lines, 'coded line', 'coded lines')} "
        f"in {count(networks.n_conversations, 'conversation', 'conversations')} (defined by "
        f"{series(networks.conversation)}), with {unit_text}. "
        f"{count(len(networks.codes), 'code was', 'codes were')} modelled: {series(networks.codes)}. "
        f"Connections were accumulated as {kind} {window_text}{order}, {counting}; a unit's network "
        "is the sum of the networks of its own lines. Each network was normalized to unit length "
        f"and the networks were centred, then rotated by {rotation}. "
        f"{count(len(dims), 'dimension was', 'dimensions were')} kept (share of variance: {shares}); "
        "goodness of fit, the correlation between the differences of unit points and of their "
        f"centroids from the code nodes, was {fit}. The analysis was run with pyliborvik "
        f"{__version__}."
    )


def command_line(argv: Sequence[str], program: str = "pyliborvik") -> str:
    """The command that ran, quoted so that a shell runs it again as it was.

    Parameters
    ----------
    argv : sequence of str
        The arguments after the program's name.
    program : str
        The program's name.

    Returns
    -------
    str

    Examples
    --------
    >>> from pyliborvik.report import command_line
    >>> print(command_line(["fit", "my data.csv", "--units", "Speaker"]))
    pyliborvik fit 'my data.csv' --units Speaker
    """
    return shlex.join([program, *argv])


def example_lines_section(examples: pd.DataFrame, text: str, dimension: str) -> list[Block]:
    """The example lines of :func:`pyliborvik.contributions.example_lines` as report blocks."""
    out: list[Block] = [
        Heading("Example lines"),
        Paragraph(f"For the connections that weigh most on {dimension}, the lines of each group that "
                  "gave the connection most (one line per unit; contribution = the line's weight on "
                  "the connection).")]
    for name, lines in examples.groupby("connection", sort=False):
        out.append(Heading(f"{name} (weight on {dimension}: {number(lines['weight'].iloc[0])})", 3))
        rows = [(group, str(unit if not isinstance(unit, tuple) else ", ".join(map(str, unit))),
                 f"{conversation}:{position}", number(contribution), said)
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
                  f"the mean point of each group per slice ({level(means.attrs['conf_level'])} t "
                  "intervals in trajectories.csv).")]
    rows = [(str(group), str(name), number(int(row.n)),
             *(number(row[dim]) for dim in dims[:2])) for (group, name), row in means.iterrows()]
    out.append(Table([str(means.index.names[0]), str(slices), "n", *dims[:2]], rows,
                     "llrrr"[:3 + len(dims[:2])]))
    # One degree per group with a curve; curves run through the plane of the first two dimensions.
    degrees = (dict(model.trajectory_curves()["degree"].groupby(level=0, sort=False).first())
               if len(dims) >= 2 else {})
    if len(degrees):
        listed = ", ".join(f"{group}: degree {value}" for group, value in degrees.items())
        out.append(Paragraph(f"Curves through the means in ({dims[0]}, {dims[1]}), polynomial in the "
                             f"slices' times on [0, 1], degree chosen by leave-one-out cross-validation "
                             f"({listed})."))
    if len(degrees) == 2:
        distance = model.trajectory_distance()
        out.append(Paragraph(f"Integrated distance between the two groups' curves: {number(distance)}."))
    first, last = tests["first"].iloc[0], tests["last"].iloc[0]
    method, per_row = method_wording(tests["V_method"], "there are fewer than 50 pairs and no zero or "
                                     "tied changes", "V method")
    rows = [(str(group), dim, number(int(row.n)), number(row.mean_change), number(row.t),
             number(row.df), p_value(row.p_t), number(row.V), p_value(row.p_V),
             *((row.V_method if isinstance(row.V_method, str) else "",) if per_row else ()))
            for (group, dim), row in tests.iterrows()]
    out += [Paragraph(f"Change of each unit from {first} to {last} (units with both): paired t test and "
                      f"Wilcoxon signed-rank test (V = sum of the ranks of the positive changes; {method})."),
            Table([str(tests.index.names[0]), "dimension", "n", "mean change", "t", "df", "p (t)",
                   "V", "p (V)", *(("V method",) if per_row else ())], rows,
                  "llrrrrrrr" + ("l" if per_row else ""))]
    return out
