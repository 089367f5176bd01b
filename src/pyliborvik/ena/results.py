"""What a fitted model tells: its groups compared, its trajectories, its tables in long form and
the lines behind a connection, as methods of :class:`~pyliborvik.ena.model.EnaModel`.

Each method documents its result and hands the work to the module that does
it (:mod:`pyliborvik.stats.compare`, :mod:`pyliborvik.stats.trajectories`,
:mod:`pyliborvik.ena.longform`, :mod:`pyliborvik.ena.contributions`).

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence, cast

from .._deprecate import keyword_options
from ..stats import trajectories as _paths
from ..stats.compare import compare_groups, group_points, omnibus_tests
from .contributions import unit_lines
from .longform import long_table

if TYPE_CHECKING:
    import pandas as pd

    from .model import EnaModel
    from .outputs import ModelOutputs

__all__ = ["ModelResults", "model_of"]


def model_of(part: ModelResults | ModelOutputs) -> EnaModel:
    """The model a mixin's method is called on: EnaModel is the one class the mixins are part of."""
    return cast("EnaModel", part)


class ModelResults:
    """The results of :class:`~pyliborvik.ena.model.EnaModel` beyond its tables, one method each."""

    def group_points(self, groups: str | Sequence[Any] | None = None) -> pd.DataFrame:
        """The points of each group's units, in one table led by the group.

        Parameters
        ----------
        groups : str or (str, value, value, ...), optional
            A column constant within units (every value) or the column and two
            or more of its values; default: the groups of the fit.

        Returns
        -------
        pandas.DataFrame
            The rows of :attr:`points` of each group's units, groups in the
            order of their values, indexed by ``group`` (the group's value;
            ``group_`` if a unit column is named ``group``) then the unit's levels.
            ``frame.loc[value]`` holds one group's points.

        Raises
        ------
        InputError
            Naming ``groups``: none given to a model fitted without them, a
            column that varies within a unit, or a value no unit has.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> points = model.group_points()
        >>> points.index.names
        FrozenList(['group', 'Condition', 'Speaker'])
        >>> list(points.index.unique("group"))
        ['Mentored', 'Control']
        >>> points.loc["Control"].shape == (len(model.points.loc["Control"]), 2)
        True
        """
        return group_points(model_of(self), groups)

    @keyword_options
    def compare(self, groups: str | Sequence[Any] | None = None, *,
                conf_level: float | None = None) -> pd.DataFrame:
        """Compare every pair of groups dimension by dimension (Welch's t and the rank-sum test).

        Parameters
        ----------
        groups : str or (str, value, value, ...), optional
            A column constant within units (every value) or the column and two
            or more of its values; default: the groups of the fit.
        conf_level : float, optional
            Confidence level of the mean intervals; default: the model's.

        Returns
        -------
        pandas.DataFrame
            One row per dimension and pair of groups (a, b), indexed by
            ``dimension``, ``group_a`` and ``group_b`` (led by ``slice`` for a
            model fitted with slices, compared slice by slice): sizes, means
            with intervals, Welch's t test with Cohen's d, the Wilcoxon
            rank-sum test with the rank-biserial r, Holm-adjusted p-values;
            every effect is a minus b. See
            :func:`pyliborvik.stats.compare.compare_groups` for every column.

        Raises
        ------
        InputError
            Naming ``groups`` (see ``model.resolve_groups()``).

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> pairs = model.compare()
        >>> pairs.index.names
        FrozenList(['dimension', 'group_a', 'group_b'])
        >>> pairs.index.tolist()
        [('MR1', 'Mentored', 'Control'), ('SVD2', 'Mentored', 'Control')]
        >>> row = pairs.loc[("MR1", "Mentored", "Control")]
        >>> bool(row["mean_a_minus_b"] < 0)  # the first group lies on the negative side of MR1
        True
        """
        return compare_groups(model_of(self), groups, conf_level)

    def omnibus(self, groups: str | Sequence[Any] | None = None) -> pd.DataFrame:
        """Test all groups at once, dimension by dimension (Kruskal–Wallis and Welch's ANOVA).

        Parameters
        ----------
        groups : str or (str, value, value, ...), optional
            A column constant within units (every value) or the column and two
            or more of its values; default: the groups of the fit.

        Returns
        -------
        pandas.DataFrame
            One row per dimension, indexed by ``dimension`` (led by ``slice``
            for a model fitted with slices): ``k`` groups, ``n`` units,
            ``H``, ``df_H``, ``p_H``, ``F``, ``df1_F``, ``df2_F``, ``p_F``; see
            :func:`pyliborvik.stats.compare.omnibus_tests`.

        Raises
        ------
        InputError
            Naming ``groups`` (see ``model.resolve_groups()``).

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> tests = model.omnibus()
        >>> tests.index.name, tests.index.tolist()
        ('dimension', ['MR1', 'SVD2'])
        >>> tests.loc["MR1", ["k", "n"]].tolist()
        [2, 144]
        """
        return omnibus_tests(model_of(self), groups)

    def to_long(self) -> pd.DataFrame:
        """The points, the nodes and the connection weights in one long table, one number a row.

        Returns
        -------
        pandas.DataFrame
            Columns ``kind`` ("point", "node" or "weight": a row of
            :attr:`points`, :attr:`nodes` or :attr:`line_weights`), the unit
            columns (with the slice column for a model fitted with slices;
            empty on node rows), ``code`` (empty on point and weight rows),
            ``variable`` (the dimension, or the connection of a weight) and
            ``value``. Rows: every point, then every node, then every weight,
            each table row by row. A unit column named like one of these
            columns gets a trailing "_". Pivoting a kind back by its labels
            and ``variable`` gives the table again.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> long = model.to_long()
        >>> long.columns.tolist()
        ['kind', 'Condition', 'Speaker', 'code', 'variable', 'value']
        >>> long["kind"].value_counts().to_dict()
        {'weight': 4032, 'point': 288, 'node': 16}
        >>> nodes = long[long["kind"] == "node"].pivot(index="code", columns="variable", values="value")
        >>> bool((nodes.loc[model.nodes.index, model.dimensions] == model.nodes).all().all())
        True
        """
        return long_table(model_of(self))

    def lines(self, unit: Any, connection: str | Sequence[str], data: Any = None) -> pd.DataFrame:
        """The lines behind one connection of one unit's network, and what each line gave it.

        Parameters
        ----------
        unit : label
            A row of :attr:`points`: the value of the unit column, or a tuple
            of values for several (with slices, the slice value last).
        connection : str or (str, str)
            Two code names (ground first when directed), or the connection's
            name ("A & B", "A -> B").
        data : pandas.DataFrame or dask.dataframe.DataFrame or str or os.PathLike, optional
            The table the model was fitted to. Needed for a loaded model,
            which keeps no table; otherwise the fit's own table is used.

        Returns
        -------
        pandas.DataFrame
            The table's columns for each line that gave the connection,
            indexed by ``row`` (the line's position in the table, from 0),
            then ``line`` (for a CSV file: its physical line), ``conversation``,
            ``position`` and ``contribution``, which add up to the unit's
            unnormalized weight; see :meth:`Networks.lines`.

        Raises
        ------
        InputError
            Naming ``data`` when there is no table, when it lacks a column
            the model was fitted with or does not hold the unit's lines as
            they were; ``unit`` or ``connection`` when the model has no such
            unit or connection.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> found = model.lines(("Control", "Ada1"), ("Data", "Planning"))
        >>> found.index.name, found.columns[-3:].tolist()
        ('row', ['conversation', 'position', 'contribution'])
        >>> bool(found["contribution"].sum() == model.networks.connections.loc[("Control", "Ada1"),
        ...                                                                "Data & Planning"])
        True
        """
        return unit_lines(model_of(self).networks, unit, connection, data)

    # Models fitted with slices.
    @keyword_options
    def trajectories(self, groups: str | Sequence[Any] | None = None, *,
                     conf_level: float | None = None) -> pd.DataFrame:
        """Each group's mean point per slice, with its t interval, in every kept dimension.

        Parameters
        ----------
        groups : str or (column, value, ...), optional
            A column constant within units (every value) or a column and some
            of its values. Default: the model's groups, or all units as one
            group.
        conf_level : float, optional
            Confidence level of the intervals; default: the model's.

        Returns
        -------
        pandas.DataFrame
            Indexed by the group column (or "group") and the slice column,
            slices in order: ``t`` (the slice's time on [0, 1]), ``n`` units,
            and per dimension its mean with ``<dim>_ci_lower`` and
            ``<dim>_ci_upper``; see
            :func:`pyliborvik.stats.trajectories.trajectories`.

        Raises
        ------
        InputError
            Naming ``slices`` for a model fitted without them, or ``groups``.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"), slices="Activity")
        >>> means = model.trajectories()
        >>> means.index.names
        FrozenList(['Condition', 'Activity'])
        >>> means.index.get_level_values("Activity").unique().tolist()
        ['Brainstorm', 'Prototype', 'Review']
        >>> means.columns.tolist()[:5]
        ['t', 'n', 'MR1', 'MR1_ci_lower', 'MR1_ci_upper']
        """
        return _paths.trajectories(model_of(self), groups, conf_level)

    @keyword_options
    def trajectory_curves(self, groups: str | Sequence[Any] | None = None, *,
                          dims: Sequence[int | str] = (0, 1)) -> pd.DataFrame:
        """A polynomial curve through each group's mean points, in two dimensions, as a long table.

        Parameters
        ----------
        groups : str or (column, value, ...), optional
            As for :meth:`trajectories`.
        dims : two ints or names
            The dimensions giving x and y.

        Returns
        -------
        pandas.DataFrame
            One row per group, slice and dimension, indexed by the group
            column, the slice column and ``dimension``: ``t``, ``mean``,
            ``ci_lower``, ``ci_upper``, ``fitted`` (the curve at ``t``),
            ``degree`` and ``cv_error``; see
            :func:`pyliborvik.stats.trajectories.trajectory_curves`.

        Raises
        ------
        InputError
            Naming ``slices`` for a model fitted without them, ``groups`` or
            ``dims``.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"), slices="Activity")
        >>> curves = model.trajectory_curves()
        >>> curves.index.names
        FrozenList(['Condition', 'Activity', 'dimension'])
        >>> curves.shape
        (12, 7)
        >>> mean = model.trajectories().loc[("Control", "Review"), "MR1"]
        >>> bool(curves.loc[("Control", "Review", "MR1"), "mean"] == mean)
        True
        """
        return _paths.trajectory_curves(model_of(self), groups, dims)

    @keyword_options
    def trajectory_distance(self, groups: Sequence[Any] | None = None, *,
                            dims: Sequence[int | str] = (0, 1)) -> float:
        """The integrated distance between two groups' fitted curves.

        Parameters
        ----------
        groups : (column, value_a, value_b), optional
            Two groups; default: the model's.
        dims : two ints or names
            The dimensions giving x and y.

        Returns
        -------
        float
            The integral over the slices' common span of the distance between
            the curves of :meth:`trajectory_curves`; NaN when a group has
            fewer than two slices.

        Raises
        ------
        InputError
            Naming ``groups`` when they are not two, ``slices`` for a model
            fitted without them, or ``dims``.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"), slices="Activity")
        >>> distance = model.trajectory_distance()
        >>> bool(distance > 0)
        True
        """
        return _paths.trajectory_distance(model_of(self), groups, dims)

    def trajectory_tests(self, groups: str | Sequence[Any] | None = None) -> pd.DataFrame:
        """Each unit's change from the first to the last slice: paired tests per group and dimension.

        Parameters
        ----------
        groups : str or (column, value, ...), optional
            As for :meth:`trajectories`.

        Returns
        -------
        pandas.DataFrame
            Indexed by the group column and ``dimension``: ``first`` and
            ``last`` slice, ``n`` units with both, the means and their change,
            the paired t test and the Wilcoxon signed-rank test; see
            :func:`pyliborvik.stats.trajectories.trajectory_tests`.

        Raises
        ------
        InputError
            Naming ``slices`` for a model fitted without them, or ``groups``.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"), slices="Activity")
        >>> tests = model.trajectory_tests()
        >>> tests.index.tolist()
        [('Mentored', 'MR1'), ('Mentored', 'SVD2'), ('Control', 'MR1'), ('Control', 'SVD2')]
        >>> tests[["first", "last"]].iloc[0].tolist()
        ['Brainstorm', 'Review']
        """
        return _paths.trajectory_tests(model_of(self), groups)
