"""Step one of the analysis: one network per unit from a table of coded lines.

:func:`accumulate_networks` validates a table (see :mod:`pyliborvik.ena.lines`)
and accumulates it into :class:`Networks`; :func:`accumulate_lines`
accumulates lines already validated (the sums themselves are
:func:`pyliborvik.ena.accumulate.unit_sums`).

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Sequence, Union

import numpy as np

from .._deprecate import keyword_options
from .._equality import same_fields
from .._optional import is_dask_frame, require_pandas
from ..report.summary import describe_networks
from .accumulate import Progress, progress_of, unit_sums
from .contributions import unit_lines
from .groups import Groups, UnitAttributes
from .layout import connection_labels
from .lines import CodedLines, coded_lines
from .model import EnaModel, fit_networks
from .options import AccumulationOptions, FitOptions, LineColumns
from .slices import check_slices, order_slices, sliced_columns, sliced_lines

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = [
    "Networks",
    "Progress",
    "accumulate_lines",
    "accumulate_networks",
    "accumulate_table",
]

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
        """Whether `other` holds the same networks, settings and unit attributes (tables exactly, as
        ``DataFrame.equals``); the source table is not compared."""
        return same_fields(self, other)

    def __repr__(self) -> str:
        return describe_networks(self)

    @property
    def n_units(self) -> int:
        return len(self.connections)

    def distinct_units(self, rows: np.ndarray | None = None) -> int:
        """The number of units among these rows of :attr:`connections` (all rows by default).

        Without slices every row is a unit; with slices a unit has a row per
        slice it has lines in, and counts once.
        """
        index = self.connections.index if rows is None else self.connections.index[rows]
        return len(index) if self.slices is None else len(index.droplevel(self.slices).unique())

    @property
    def line_columns(self) -> LineColumns:
        """The columns the lines were labelled by (with the slice column, if any)."""
        columns = LineColumns(self.units, self.conversation, self.codes, self.time)
        return columns if self.slices is None else sliced_columns(columns, self.slices)

    def lines(self, unit: Any, connection: str | Sequence[str]) -> pd.DataFrame:
        """The lines behind one connection of one unit's network.

        See :func:`pyliborvik.ena.contributions.unit_lines`.
        """
        return unit_lines(self, unit, connection)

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
        pandas.Series indexed like :attr:`connections`.
        """
        return self.attributes.values(column, option)

    def resolve_groups(self, groups: str | Sequence[Any]) -> Groups:
        """``(column, value, ...)`` with every value listed (see :meth:`UnitAttributes.resolve_groups`)."""
        return self.attributes.resolve_groups(groups)

    def group_rows(self, groups: str | Sequence[Any]) -> tuple[np.ndarray, ...]:
        """Row numbers of the units of each group, in the order of the groups' values."""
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


@keyword_options
def accumulate_networks(
    data: pd.DataFrame | str | os.PathLike[str] | Any,
    units: str | Sequence[str],
    conversation: str | Sequence[str],
    codes: Sequence[str],
    *,
    window: int | str | None = 4,
    directed: bool = False,
    binary: bool = True,
    time: str | None = None,
    progress: Progress | bool | None = None,
    label_columns: Sequence[str] = (),
    slices: str | None = None,
    cumulative: bool = False,
    sep: str = ",",
    missing_codes: str = "refuse",
) -> Networks:
    """Accumulate one network per unit from a table of coded lines.

    Lines are grouped into conversations and kept in table order inside each
    (or ordered by `time`). Each line's network links its codes with those of
    the window of lines before it in the same conversation, whoever spoke them;
    a unit's network is the sum of the networks of its own lines. The
    options after `codes` are keyword-only.

    Parameters
    ----------
    data : pandas.DataFrame or str or os.PathLike or dask.dataframe.DataFrame
        The table, or the path of a CSV file holding it. A Dask DataFrame is
        accumulated on the current Dask scheduler, partition by partition, to
        the same networks (see :mod:`pyliborvik.cluster`).
    units : str or list of str
        Column(s) naming the unit (e.g. ``["Condition", "Speaker"]``).
    conversation : str or list of str
        Column(s) naming the conversation a line belongs to.
    codes : list of str
        Code columns (at least two): 0/1 indicators or non-negative counts.
        In a CSV file an empty cell or a mark such as "NA" is a missing value
        (see `missing_codes`).
    window : int or "all" or None
        Window length in lines, counting the line itself (1 = the line alone);
        ``"all"`` (any letter case) or None: the whole conversation (each line
        connects with every earlier line of its conversation).
    directed : bool
        Directed networks: earlier lines of the window (ground) to the line
        (response), p × p connections; otherwise undirected code pairs.
    binary : bool
        Count each connection at most once per line (True): a code is present
        on a line when its value is above 0 (fractions too), and a pair of
        present codes counts 1. Or use the products of the code values (False).
    time : str, optional
        Column ordering the lines inside a conversation: numbers, or text
        holding numbers, clock times ("HH:MM:SS") or ISO 8601 date-times,
        sorted by their value, never as text. Lines of equal time keep their
        order in the table (a warning counts them).
    progress : bool or callable(lines_done, lines_total), optional
        True shows a progress bar (tqdm); a callable is called as the
        accumulation advances.
    label_columns : sequence of str
        When `data` is a path: further columns to read as text (e.g. a group
        column whose values are compared with strings).
    slices : str, optional
        Accumulate each unit separately per value of this column (e.g. an
        activity or a date), each slice from its own lines alone; the index of
        :attr:`Networks.connections` gains the slice as its last level. Slices
        are ordered by value when all are numbers (also written as text) or
        ISO 8601 date-times, otherwise by first appearance in the table.
    cumulative : bool
        With `slices`: each unit–slice network includes the unit's networks of
        every earlier slice (running sums).
    sep : str
        When `data` is a path: the field separator (default ",").
    missing_codes : {"refuse", "zero"}
        Refuse a table with missing code values (default), or count them as 0
        (:attr:`Networks.filled_codes` tells how many).

    Returns
    -------
    Networks
        One network per unit (:attr:`Networks.connections`), with the
        settings and the unit attributes; :meth:`Networks.fit` fits a space.

    Raises
    ------
    pyliborvik.errors.InputError
        An option or the table is refused; the message begins with the
        option's name (``"codes: ..."``, ``"window: ..."``).
    pyliborvik.errors.MissingFileError
        `data` is a path to no file.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> networks = orv.accumulate_networks(orv.load_example(), units=["Condition", "Speaker"],
    ...                                    conversation=["Team", "Activity"], codes=EXAMPLE_CODES)
    >>> networks.connections.index.names
    FrozenList(['Condition', 'Speaker'])
    >>> networks.connections.shape[1] == len(EXAMPLE_CODES) * (len(EXAMPLE_CODES) - 1) // 2
    True
    >>> networks.connections.columns[0]
    'Data & Technical.Constraints'
    >>> whole = orv.accumulate_networks(orv.load_example(), units=["Condition", "Speaker"],
    ...                                 conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                                 window="all")
    >>> whole.window is None, bool((whole.connections >= networks.connections).all().all())
    (True, True)
    """
    columns = LineColumns.checked(units, conversation, codes, time)
    options = AccumulationOptions.checked(window, directed, binary)
    slice_column = check_slices(slices, cumulative, columns)
    progress = progress_of(progress)
    if is_dask_frame(data):
        return accumulate_dask(data, columns, options, progress, slice_column, missing_codes)
    return accumulate_table(data, columns, options, progress, label_columns,
                            slice_column, cumulative, sep=sep,
                            missing_codes=missing_codes)


def accumulate_dask(frame: Any, columns: LineColumns, options: AccumulationOptions, progress: Progress | None,
                    slices: str | None, missing_codes: str) -> Networks:
    """Accumulate a Dask DataFrame on the current scheduler (see :mod:`pyliborvik.ena.cluster`)."""
    from .cluster import accumulate_frame  # Dask is optional: imported only for a Dask frame

    return accumulate_frame(frame, columns, options, progress, slices=slices, missing_codes=missing_codes)


def accumulate_table(data: Source, columns: LineColumns, options: AccumulationOptions,
                     progress: Progress | None = None, label_columns: Sequence[str] = (),
                     slices: str | None = None, cumulative: bool = False,
                     checks: Callable[[CodedLines], None] | None = None, sep: str = ",",
                     missing_codes: str = "refuse") -> Networks:
    """Validate a table and accumulate it, per slice if asked (options already checked).

    `checks`, if given, runs on the validated lines before the accumulation
    (e.g. that the groups exist). The networks keep `data` as their source,
    with the separator and the handling of missing codes it was read with.
    """
    if slices is None:
        lines = coded_lines(data, columns, label_columns, sep=sep, missing_codes=missing_codes)
    else:
        lines = sliced_lines(data, columns, slices, label_columns, sep=sep, missing_codes=missing_codes)
    if checks is not None:
        checks(lines)
    networks = dataclasses.replace(accumulate_lines(lines, options, progress, source=data), sep=sep,
                                   missing_codes=missing_codes)
    if slices is None:
        return networks
    return order_slices(dataclasses.replace(networks, units=columns.units,
                                            conversation=columns.conversation),
                        lines, slices, cumulative)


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
