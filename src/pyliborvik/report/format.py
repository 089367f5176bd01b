"""How numbers, p-values, shares and windows are written in reports and tables.

One place for every wording of a number or setting, shared by the Markdown
and HTML reports and the methods paragraph.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ..stats.ranks import EXACT, NORMAL

__all__ = ["number", "p_value", "percent", "level", "method_wording", "window_text", "window_phrase"]


def number(value: Any, digits: int = 4) -> str:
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


def p_value(value: Any) -> str:
    value = float(value)
    if math.isnan(value):
        return "NaN"
    return "< 0.001" if value < 0.001 else f"{value:.3f}"


def percent(value: Any) -> str:
    value = float(value)
    return "NaN" if math.isnan(value) else f"{100 * value:.1f}%"


def level(value: Any) -> str:
    return f"{100 * float(value):g}%"


def method_wording(methods: Any, exact_when: str, column: str) -> tuple[str, bool]:
    """How a rank test's p-values were computed, and whether the table must name it per row (in `column`).

    `methods` holds "exact" or "normal approximation" per row (or is None for
    a table without them, whose tests used the normal approximation).
    """
    known = set(methods.dropna()) if methods is not None else {NORMAL}
    if known == {EXACT}:
        return f"exact p-values, as {exact_when}", False
    if known <= {NORMAL}:
        return "normal approximation with continuity correction", False
    return (f"exact p-values where {exact_when}, otherwise the normal approximation with continuity "
            f"correction; the column \"{column}\" says which"), True


def window_text(window: int | None) -> str:
    """The window as the report's settings name it ("4 lines (each line and the 3 lines before it ...)")."""
    if window is None:
        return "the whole conversation (each line and every line before it in its conversation)"
    if window == 1:
        return "1 line (each line alone)"
    before = "line" if window == 2 else f"{window - 1} lines"
    return f"{window} lines (each line and the {before} before it in its conversation)"


def window_phrase(window: int | None) -> str:
    """The window as the methods paragraph says it ("within a moving window of 4 lines (...)")."""
    if window is None:
        return "within whole conversations (each line with every line before it in its conversation)"
    if window == 1:
        return "within single lines"
    return (f"within a moving window of {window} lines (each line with the {window - 1} "
            f"line{'s' if window > 2 else ''} before it in its conversation)")
