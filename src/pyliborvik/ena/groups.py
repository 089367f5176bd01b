"""Units' attributes and groups of units: the one resolver of groups.

:class:`UnitAttributes` holds the columns constant within each unit;
:meth:`UnitAttributes.resolve_groups` turns a group option into the column
and its values in one order everywhere — as given, else a Categorical's
categories, else the order of first appearance in the table — with and
without slices, in every table, plot and report.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .._optional import require_pandas
from ..errors import InputError

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = ["Groups", "check_groups", "rows_with_value", "UnitAttributes", "varies_within_unit"]

#: Groups of units: a column constant within units, then two or more of its
#: values (``(column,)`` alone, before it is resolved, stands for every value).
Groups = tuple[Any, ...]


def check_groups(groups: str | Sequence[Any] | None, option: str = "groups") -> Groups | None:
    """Groups as ``(column, value, value, ...)``, or ``(column,)`` for every value of the column.

    Parameters
    ----------
    groups : str or sequence, optional
        A column name (every value it takes), or the column followed by two
        or more different values.
    option : str
        The option named in errors.

    Returns
    -------
    tuple or None
    """
    if groups is None:
        return None
    if isinstance(groups, str):
        return (groups,)
    try:
        column, *values = tuple(groups)
    except (TypeError, ValueError):
        raise InputError(option, f"expected a column or (column, value, value, ...), got {groups!r}") from None
    if not isinstance(column, str):
        raise InputError(option, f"the group column must be a column name, got {column!r}")
    if len(values) == 1:
        raise InputError(option, f"give at least two values of '{column}', or the column alone for "
                                 f"all of them; got only {values[0]!r}")
    for k, value in enumerate(values):
        if any(_same_value(value, other) for other in values[:k]):
            if len(values) == 2:
                raise InputError(option, f"the two group values are the same ({value!r})")
            raise InputError(option, f"the group value {value!r} is given twice")
    return (column, *values)




def _same_value(a: Any, b: Any) -> bool:
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False




def rows_with_value(values: pd.Series, column: str, value: Any, option: str = "groups") -> np.ndarray:
    """Row numbers of the units whose `values` equal `value`; refused when there are none.

    Parameters
    ----------
    values : pandas.Series
        The value of `column` for every unit.
    column : str
        The column's name, for the message.
    value
        The wanted value.
    option : str
        The option named in the error.

    Returns
    -------
    numpy.ndarray of int
    """
    rows = np.flatnonzero((values == value).to_numpy())
    if rows.size == 0:
        present = pd.unique(values)
        shown = ", ".join(repr(v) for v in present[:10]) + (", ..." if len(present) > 10 else "")
        raise InputError(option, f"no unit has {column} = {value!r} (values: {shown})")
    return rows




@dataclass(frozen=True)
class UnitAttributes:
    """Per-unit values of the columns that do not vary within a unit.

    Attributes
    ----------
    index : pandas.Index
        The units (one level per unit column).
    columns : dict of column -> numpy.ndarray
        The value of each unit attribute for every unit, in index order.
    refused : dict of column -> str
        Why each other non-code column is no unit attribute (it varies within
        a unit, or has a missing value).
    first_seen : numpy.ndarray of int, optional
        The units (rows of `index`) in the order they first appear in the
        table; group values are listed in this order. Default: index order.
    categories : dict of column -> list, optional
        The categories of the columns that were pandas Categoricals, in their
        order: the groups of such a column come in this order.
    """

    index: pd.Index
    columns: dict[str, np.ndarray] = field(default_factory=dict)
    refused: dict[str, str] = field(default_factory=dict)
    first_seen: np.ndarray | None = None
    categories: dict[str, list[Any]] = field(default_factory=dict)

    @property
    def table(self) -> pd.DataFrame:
        """The unit attributes as a DataFrame indexed like the units."""
        return pd.DataFrame({name: pd.Series(values, index=self.index, name=name)
                             for name, values in self.columns.items()}, index=self.index)

    def values(self, column: str, option: str = "groups") -> pd.Series:
        """The value of `column` for every unit: a unit column or a unit attribute.

        Parameters
        ----------
        column : str
        option : str
            The option named in errors.

        Returns
        -------
        pandas.Series indexed like the units.
        """
        if column in self.index.names:
            values = self.index.get_level_values(column)
            return pd.Series(np.asarray(values), index=self.index, name=column)
        if column in self.columns:
            return pd.Series(self.columns[column], index=self.index, name=column)
        if column in self.refused:
            raise InputError(option, self.refused[column])
        raise InputError(option, f"column '{column}' is not in the table")

    def resolve_groups(self, groups: str | Sequence[Any], option: str = "groups") -> Groups:
        """Groups with their values listed: a column alone stands for every value it takes.

        Parameters
        ----------
        groups : str or (column,) or (column, value, value, ...)
        option : str
            The option named in errors.

        Returns
        -------
        (column, value, value, ...)
            The values given (in that order), each checked to belong to some
            unit; or every value of the column: a Categorical's in the order
            of its categories, any other's in the order of first appearance in
            the table.
        """
        checked = check_groups(groups, option)
        assert checked is not None
        column = checked[0]
        values = self.values(column, option)
        if len(checked) > 1:
            for value in checked[1:]:
                rows_with_value(values, column, value, option)
            return checked
        present = self._ordered_values(column, values)
        if len(present) < 2:
            raise InputError(option, f"column '{column}' takes one value ({present[0]!r}); at least "
                                     "two groups are needed")
        return (column, *present)

    def _ordered_values(self, column: str, values: pd.Series) -> list[Any]:
        taken = values.to_numpy() if self.first_seen is None else values.to_numpy()[self.first_seen]
        present = list(pd.unique(taken))
        categories = self.categories.get(column)
        if categories is None and column in self.index.names:
            level = self.index.get_level_values(column)
            if isinstance(level.dtype, pd.CategoricalDtype):
                categories = list(level.dtype.categories)
        if categories is None:
            return present
        seen = set(present)
        return [value for value in categories if value in seen]

    def group_rows(self, groups: str | Sequence[Any], option: str = "groups") -> tuple[np.ndarray, ...]:
        """Row numbers of the units of each group, in the order of the groups' values."""
        resolved = self.resolve_groups(groups, option)
        column = resolved[0]
        values = self.values(column, option)
        return tuple(rows_with_value(values, column, value, option) for value in resolved[1:])




def varies_within_unit(column: str, unit: Any) -> str:
    """Why `column`, which takes two values within `unit`, is no unit attribute."""
    return (f"column '{column}' takes more than one value within unit {unit!r}; group, target and covariate "
            "columns must be constant within each unit (a group column may be added to the unit columns)")


