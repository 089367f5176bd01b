"""A fitted model at a glance: the one-line description and the summary tables.

:func:`describe` is the one line of ``repr(model)``; :func:`model_summary`
the text tables of :meth:`pyliborvik.EnaModel.summary` (settings, variance kept
per dimension, fit, group tests when there are groups), shown as plain text or
as light HTML in a notebook.
"""

from __future__ import annotations

import html
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Sequence

from .format import level, number, p_value, percent

if TYPE_CHECKING:
    from ..ena.model import EnaModel
    from ..ena.networks import Networks

__all__ = ["Summary", "describe", "describe_networks", "model_summary", "groups_text"]

_WIDTH = 78


def groups_text(groups: Sequence[Any]) -> str:
    """'Condition: Mentored vs Control', or the values listed when there are three or more."""
    column, values = groups[0], [str(v) for v in groups[1:]]
    return f"{column}: {' vs '.join(values) if len(values) == 2 else ', '.join(values)}"


def _rotation_text(model: EnaModel) -> str:
    if model.target is not None:
        return f"rotation {model.rotation_kind} (towards {model.target})"
    if model.groups is not None:
        return f"rotation {model.rotation_kind} ({groups_text(model.groups)})"
    return f"rotation {model.rotation_kind}"


def describe(model: EnaModel) -> str:
    """The one-line ``repr`` of a model."""
    kept = model.dimensions
    share = float(model.variance.loc[kept, "share"].sum())
    return (f"<EnaModel: {model.networks.n_units} units, {model.line_weights.shape[1]} connections, "
            f"{_rotation_text(model)}, {len(kept)} of {len(model.variance)} dimensions, "
            f"{percent(share)} of variance>")


def describe_networks(networks: Networks) -> str:
    """The one-line ``repr`` of accumulated networks."""
    window = "whole conversations" if networks.window is None else f"window {networks.window}"
    slices = f", per {networks.slices}" if networks.slices is not None else ""
    return (f"<Networks: {networks.n_units} units, {networks.connections.shape[1]} connections, "
            f"{len(networks.codes)} codes, {networks.n_lines} lines, {window}"
            f"{', directed' if networks.directed else ''}{slices}>")


@dataclass(frozen=True)
class Table:
    """One section of the summary: a title, column headers and rows of text."""

    title: str
    header: tuple[str, ...]
    rows: tuple[tuple[str, ...], ...]

    def text(self) -> str:
        cells = [self.header, *self.rows] if self.header else list(self.rows)
        widths = [max(len(row[k]) for row in cells) for k in range(len(cells[0]))]

        def line(row: Sequence[str]) -> str:
            first, rest = row[0].ljust(widths[0]), [c.rjust(w) for c, w in zip(row[1:], widths[1:])]
            return "  ".join([first, *rest]).rstrip()

        parts = [self.title.center(_WIDTH).rstrip(), "=" * _WIDTH]
        if self.header:
            parts += [line(self.header), "-" * _WIDTH]
        parts += [line(row) for row in self.rows]
        return "\n".join(parts)

    def html(self) -> str:
        head = "".join(f"<th>{html.escape(c)}</th>" for c in self.header)
        body = "".join("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in row) + "</tr>"
                       for row in self.rows)
        return (f"<table><caption>{html.escape(self.title)}</caption>"
                f"{f'<thead><tr>{head}</tr></thead>' if self.header else ''}<tbody>{body}</tbody></table>")


@dataclass(frozen=True)
class Summary:
    """The summary of a model: ``print()`` it for the text tables; a notebook shows them as HTML."""

    tables: tuple[Table, ...]
    notes: tuple[str, ...] = ()

    def __str__(self) -> str:
        notes = [f"Note: {note}" for note in self.notes]
        return "\n\n".join([table.text() for table in self.tables] + (["\n".join(notes)] if notes else []))

    def __repr__(self) -> str:
        return str(self)

    def _repr_html_(self) -> str:
        notes = "".join(f"<p>Note: {html.escape(note)}</p>" for note in self.notes)
        return f'<div class="orvik-summary">{"".join(t.html() for t in self.tables)}{notes}</div>'


def _settings(model: EnaModel) -> Table:
    networks = model.networks
    window = "whole conversation" if networks.window is None else f"{networks.window} lines"
    rows = [("Units", number(networks.n_units)), ("Codes", number(len(networks.codes))),
            ("Connections", number(model.line_weights.shape[1])), ("Lines", number(networks.n_lines)),
            ("Conversations", number(networks.n_conversations)), ("Window", window),
            ("Directed", "yes" if networks.directed else "no"), ("Binary", "yes" if networks.binary else "no"),
            ("Rotation", model.rotation_kind)]
    if model.groups is not None:
        rows.append(("Groups", groups_text(model.groups)))
    if model.target is not None:
        rows.append(("Target", model.target))
    if model.covariates:
        rows.append(("Covariates", ", ".join(model.covariates)))
    if networks.slices is not None:
        rows.append(("Slices", f"{networks.slices}{' (cumulative)' if networks.cumulative else ''}"))
    rows += [("Dimensions kept", f"{len(model.dimensions)} of {len(model.variance)}"),
             ("Confidence level", level(model.conf_level))]
    return Table("ENA model", (), tuple(rows))


def _variance(model: EnaModel) -> Table:
    kept = model.variance.loc[model.dimensions]
    cumulative = kept["share"].cumsum()
    rows = tuple((str(name), number(row["eigenvalue"]), number(row["variance"]), percent(row["share"]),
                  percent(total)) for (name, row), total in zip(kept.iterrows(), cumulative))
    return Table("Variance of the kept dimensions", ("dimension", "eigenvalue", "variance", "share",
                                                      "cumulative"), rows)


def _fit(model: EnaModel) -> Table:
    fit = model.goodness_of_fit
    interval = level(model.conf_level)
    rows = tuple((str(name), number(row["r"]), f"[{number(row['ci_lower'])}, {number(row['ci_upper'])}]",
                  number(row["rho"]), f"[{number(row['rho_ci_lower'])}, {number(row['rho_ci_upper'])}]")
                 for name, row in fit.iterrows())
    return Table("Goodness of fit (points against centroids)",
                 ("dimension", "Pearson r", f"{interval} CI", "Spearman rho", f"{interval} CI"), rows)


def _pair_rows(comparison: Any) -> Any:
    """Each comparison with what names it: the dimension, after the slice for a sliced model."""
    keys = comparison.index.droplevel(["group_a", "group_b"])
    flat = comparison.reset_index(["group_a", "group_b"])
    return zip(keys, (row for _, row in flat.iterrows()))


def _groups(comparison: Any) -> Table:
    rows = tuple((str(name), f"{row['group_a']} − {row['group_b']}", f"{row['n_a']}, {row['n_b']}",
                  number(row["mean_a_minus_b"]), number(row["t"]), p_value(row["p_t_holm"]),
                  number(row["cohens_d"]), p_value(row["p_U_holm"]), number(row["effect_r"]))
                 for name, row in _pair_rows(comparison))
    return Table("Group comparison (Welch t and Wilcoxon rank-sum, Holm-adjusted)",
                 ("dimension", "groups", "n", "a − b", "t", "p (t)", "d", "p (U)", "r"), rows)


def model_summary(model: EnaModel, comparison: Any = None) -> Summary:
    """The summary tables of `model`; `comparison`: its group comparison, when it has groups."""
    tables = [_settings(model), _variance(model), _fit(model)]
    if comparison is not None:
        tables.append(_groups(comparison))
    return Summary(tuple(tables), tuple(model.notes))
