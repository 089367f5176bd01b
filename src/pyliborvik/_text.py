"""Small pieces of English shared by every text the package writes."""

from __future__ import annotations

from typing import Any, Sequence

__all__ = ["series", "count", "free_name"]


def series(items: Sequence[Any]) -> str:
    """Items as a list in a sentence: "A", "A and B", "A, B and C"."""
    names = [str(item) for item in items]
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def count(n: int, one: str, many: str) -> str:
    """`n` with the noun that fits it: "1 unit", "1,200 units"."""
    return f"{n:,} {one if n == 1 else many}"


def free_name(name: str, taken: Sequence[Any]) -> str:
    """`name`, with "_" added until it is none of `taken` (a column or level name the data already uses)."""
    while name in taken:
        name += "_"
    return name
