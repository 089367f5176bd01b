"""Step one of the analysis: :class:`Networks`, one network per unit of a table of coded lines.

The networks are made from a table by :func:`pyliborvik.ena.tables.accumulate_networks`;
:func:`accumulate_lines`, its last step, makes them from validated lines.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Sequence, Union

import numpy as np

from .._deprecate import keyword_options
from .._equality import same_fields
from .._optional import require_pandas
from ..report.summary import describe_networks
from .accumulate import Progress, unit_sums
from .contributions import unit_lines
from .groups import Groups, UnitAttributes
from .layout import connection_labels
from .lines import CodedLines
from .model import EnaModel, fit_networks
from .options import AccumulationOptions, FitOptions, LineColumns
from .slices import sliced_columns

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = ["Networks", "Source", "accumulate_lines"]

#: The table networks were accumulated from: the caller's DataFrame or CSV path.
Source = Union["pd.DataFrame", str, "os.PathLike[str]"]


@dataclass(frozen=True, eq=False)
class Networks:
    """Accumulated unit networks, ready to fit (see :meth:`fit`).

    Networks compare by identity (``==``) and are hashable; ``equals()``
    compares their contents.

    Attributes
    ----------
    connections : pandas.DataFrame
        One row per unit (index: the unit columns), one column per connection
        ("A & B", or "A -> B" when directed): the summed line networks.
    codes : list of str
        The code columns.
    units : list of str
        The unit columns.
    conversation : list of str
        The conversation columns.
    window, directed, binary
        The accumulation settings (window None: the whole conversation).
    n_lines, n_conversations : int
        Size of the accumulated table.
    lines_per_unit : pandas.Series
        Number of lines each unit spoke.
    time : str or None
        The column that ordered the lines within conversations.
    attributes : UnitAttributes
        The columns of the table that are constant within each unit, with their
        value per unit (see :meth:`unit_values`).
    source : pandas.DataFrame or str or os.PathLike or None
        The table as the caller gave it (the DataFrame itself, not a copy, or
        the CSV path), for :meth:`lines`.
    slices : str or None
        With networks per slice: the slice column, the last level of the index
        of :attr:`connections` (one row per unit and slice it has lines in).
    slice_order : tuple
        The slice values in order.
    cumulative : bool
        Each unit–slice network sums the unit's networks of that slice and
        every earlier one.
    filled_codes : int
        Missing code values counted as 0 (``missing_codes="zero"``).
    time_ties : int
        Lines whose time equals that of the line before them in their
        conversation; they kept their order in the table.
    sep, missing_codes : str
        How the source was read, to read it again the same way.

    See Also
    --------
    pyliborvik.accumulate_networks : Accumulate networks from a table.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> networks = model.networks
    >>> networks
    <Networks: 144 units, 28 connections, 8 codes, 2450 lines, window 4>
    >>> networks.connections.shape, networks.connections.columns[0]
    ((144, 28), 'Data & Technical.Constraints')
    """

    connections: pd.DataFrame
    codes: list[str]
    units: list[str]
    conversation: list[str]
    window: int | None
    directed: bool
    binary: bool
    n_lines: int
    n_conversations: int
    lines_per_unit: pd.Series
    time: str | None = None
    attributes: UnitAttributes = None  # type: ignore[assignment]  # filled in by __post_init__
    source: Source | None = field(default=None, repr=False, compare=False)
    slices: str | None = None
    slice_order: tuple[Any, ...] = ()
    cumulative: bool = False
    filled_codes: int = 0
    time_ties: int = 0
    sep: str = ","
    missing_codes: str = "refuse"

    def __post_init__(self) -> None:
        # Networks built from their sums alone know only their units.
        if self.attributes is None:
            object.__setattr__(self, "attributes", UnitAttributes(self.connections.index))

    def equals(self, other: Any) -> bool:
        """Whether `other` holds the same networks, settings and unit attributes.

        Tables compare exactly, as ``DataFrame.equals``; the source table is
        not compared. ``==`` compares identity.

        Parameters
        ----------
        other : object

        Returns
        -------
        bool

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> networks = model.networks
        >>> again = orv.accumulate_networks(orv.load_example(), units=["Condition", "Speaker"],
        ...                                 conversation=["Team", "Activity"], codes=EXAMPLE_CODES)
        >>> networks.equals(again), networks == again
        (True, False)
        """
        return same_fields(self, other)

    def __repr__(self) -> str:
        return describe_networks(self)

    @property
    def n_units(self) -> int:
        """The number of rows of :attr:`connections`: units, or unit–slice pairs with slices.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> networks = model.networks
        >>> networks.n_units
        144
        """
        return len(self.connections)

    def distinct_units(self, rows: np.ndarray | None = None) -> int:
        """The number of units among these rows of :attr:`connections` (all rows by default).

        Without slices every row is a unit; with slices a unit has a row per
        slice it has lines in, and counts once.

        Parameters
        ----------
        rows : numpy.ndarray, optional
            Row numbers or a boolean mask of :attr:`connections`.

        Returns
        -------
        int

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"), slices="Activity")
        >>> networks = model.networks
        >>> networks.n_units, networks.distinct_units()
        (432, 144)
        """
        index = self.connections.index if rows is None else self.connections.index[rows]
        return len(index) if self.slices is None else len(index.droplevel(self.slices).unique())

    @property
    def line_columns(self) -> LineColumns:
        """The columns the lines were labelled by (the slice column ends the units, if any).

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> networks = model.networks
        >>> columns = networks.line_columns
        >>> columns.units, columns.conversation, columns.time
        (['Condition', 'Speaker'], ['Team', 'Activity'], None)
        """
        columns = LineColumns(self.units, self.conversation, self.codes, self.time)
        return columns if self.slices is None else sliced_columns(columns, self.slices)

    def lines(self, unit: Any, connection: str | Sequence[str], data: Any = None) -> pd.DataFrame:
        """The lines behind one connection of one unit's network, and what each line gave it.

        Parameters
        ----------
        unit : label
            A row of :attr:`connections`: the value of the unit column, or a
            tuple of values for several (with slices, the slice value last).
        connection : str or (str, str)
            Two code names (ground first when directed), or the connection's
            name ("A & B", "A -> B").
        data : pandas.DataFrame or dask.dataframe.DataFrame or str or os.PathLike, optional
            The table the networks were accumulated from, in place of
            :attr:`source`.

        Returns
        -------
        pandas.DataFrame
            The table's columns for each line that gave the connection,
            indexed by ``row`` (the line's position in the table, from 0,
            whether it came from a file, a DataFrame or a Dask frame), then
            ``line`` (for a CSV file: its physical line), ``conversation``,
            ``position`` and ``contribution``; see
            :func:`pyliborvik.ena.contributions.unit_lines`.

        Raises
        ------
        InputError
            Naming ``data`` (no table, or not the one accumulated), ``unit``
            or ``connection``.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> networks = orv.accumulate_networks(orv.load_example(), ["Condition", "Speaker"],
        ...                                    ["Team", "Activity"], EXAMPLE_CODES)
        >>> unit = networks.connections.index[0]
        >>> found = networks.lines(unit, ("Data", "Planning"))
        >>> found.index.name
        'row'
        >>> bool(found["contribution"].sum() == networks.connections.loc[unit, "Data & Planning"])
        True
        """
        return unit_lines(self, unit, connection, data)

    def unit_values(self, column: str, option: str = "groups") -> pd.Series:
        """The value of `column` for every unit (it must not vary within a unit).

        Parameters
        ----------
        column : str
            A unit column or any other non-code column of the accumulated table
            that is constant within each unit (e.g. a condition).
        option : str
            The option named in errors.

        Returns
        -------
        pandas.Series
            Indexed like :attr:`connections`.

        Raises
        ------
        InputError
            Naming `option` when the column is missing, is a code column or
            varies within a unit.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> networks = model.networks
        >>> networks.unit_values("Condition").value_counts().to_dict()
        {'Mentored': 75, 'Control': 69}
        >>> networks.unit_values("Line")
        Traceback (most recent call last):
        ...
        pyliborvik.errors.InputError: groups: column 'Line' takes more than one value within unit ...
        """
        return self.attributes.values(column, option)

    def resolve_groups(self, groups: str | Sequence[Any]) -> Groups:
        """Groups checked against the units, as ``(column, value, ...)`` with every value listed.

        See :meth:`pyliborvik.ena.groups.UnitAttributes.resolve_groups`.

        Parameters
        ----------
        groups : str or (str, value, value, ...)
            A column constant within units (every value it takes, in the order
            of first appearance) or the column and two or more of its values.

        Returns
        -------
        (column, value, value, ...)

        Raises
        ------
        InputError
            Naming ``groups``: an unknown column, one that varies within a
            unit, or a value no unit has.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> networks = model.networks
        >>> networks.resolve_groups("Condition")
        ('Condition', 'Control', 'Mentored')
        >>> networks.resolve_groups(("Condition", "Mentored", "Control"))
        ('Condition', 'Mentored', 'Control')
        """
        return self.attributes.resolve_groups(groups)

    def group_rows(self, groups: str | Sequence[Any]) -> tuple[np.ndarray, ...]:
        """Row numbers of the units of each group, in the order of the groups' values.

        Parameters
        ----------
        groups : str or (str, value, value, ...)
            As for :meth:`resolve_groups`.

        Returns
        -------
        tuple of numpy.ndarray
            One array of row numbers of :attr:`connections` per group.

        Raises
        ------
        InputError
            As :meth:`resolve_groups`.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> networks = model.networks
        >>> mentored, control = networks.group_rows(("Condition", "Mentored", "Control"))
        >>> len(mentored), len(control)
        (75, 69)
        """
        return self.attributes.group_rows(groups)

    @keyword_options
    def fit(self, groups: str | Sequence[Any] | None = None, *, rotation: str | None = None,
            dims: int | None = None, conf_level: float = 0.95, target: str | None = None,
            covariates: Sequence[str] = ()) -> EnaModel:
        """Fit an ENA space to these networks.

        The networks are normalized, centred and rotated; the units are
        projected, the code nodes placed by least squares and the fit measured
        on every kept dimension. The networks are not changed, so one set may
        be fitted several times (e.g. with an SVD and with a means rotation).
        The options after `groups` are keyword-only.

        Parameters
        ----------
        groups : str or (str, value, value, ...), optional
            A column constant within units, alone (every value it takes, in
            the order of first appearance) or followed by two or more of its
            values. The default comparison of the result; with the means
            rotation, also the groups the first axis separates.
        rotation : {"svd", "means", "target"}, optional
            "means": two groups without covariates put the difference between
            their mean networks on the first axis (MR1); three or more groups,
            or any covariates, the generalized means rotation with the groups
            as a categorical target (GMR1: the axis along which the group means
            spread most). "target": the generalized means rotation towards
            larger values of `target` (GMR1). "svd": the axes of largest
            variance. Default: "target" with a target, else "means" with
            groups, else "svd".
        dims : int, optional
            Number of dimensions to keep (points, nodes, fit), 1 … connections.
            Default: 2, or 1 when the space has one dimension only (a single
            connection).
        conf_level : float
            Confidence level of the goodness-of-fit intervals.
        target : str, optional
            A numeric column constant within units: the continuous target of
            the generalized means rotation.
        covariates : sequence of str
            Numeric columns constant within units to adjust the generalized
            means rotation for (a cross-validated Lasso removes what they
            explain before the target's or the groups' axis is taken).

        Returns
        -------
        EnaModel

        Raises
        ------
        pyliborvik.errors.InputError
            An option is refused: e.g. ``dims`` larger than the number of
            connections, groups the units do not have, a rotation that needs
            groups or a target without them.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> networks = model.networks
        >>> svd = networks.fit(rotation="svd", dims=3)
        >>> svd.dimensions
        ['SVD1', 'SVD2', 'SVD3']
        >>> means = networks.fit(("Condition", "Mentored", "Control"))
        >>> means.dimensions, means.points.equals(model.points)
        (['MR1', 'SVD2'], True)
        """
        return fit_networks(self, FitOptions.checked(groups, rotation, dims, conf_level, target, covariates))


def accumulate_lines(lines: CodedLines, options: AccumulationOptions,
                     progress: Progress | None = None, source: Source | None = None) -> Networks:
    """Accumulate one network per unit from validated lines (see :func:`pyliborvik.ena.lines.coded_lines`).

    Parameters
    ----------
    lines : CodedLines
    options : AccumulationOptions
    progress : callable(lines_done, lines_total), optional
        Called as the accumulation advances.
    source : pandas.DataFrame or str or os.PathLike, optional
        The table the lines came from, kept for :meth:`Networks.lines`.

    Returns
    -------
    Networks
    """
    columns = lines.columns
    index = lines.attributes.index
    sums, n_conversations = unit_sums(lines, options, progress)
    names = connection_labels(columns.codes, options.directed)
    connections = pd.DataFrame(sums, index=index, columns=pd.Index(names, name="connection"))
    lines_per_unit = pd.Series(np.bincount(lines.unit_of_line, minlength=len(index)), index=index,
                               name="lines")
    return Networks(
        connections=connections, codes=columns.codes, units=columns.units,
        conversation=columns.conversation, window=options.window, directed=options.directed,
        binary=options.binary, n_lines=lines.n_lines, n_conversations=n_conversations,
        lines_per_unit=lines_per_unit, time=columns.time, attributes=lines.attributes, source=source,
        filled_codes=lines.filled_codes, time_ties=lines.time_ties,
    )
