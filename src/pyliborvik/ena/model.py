"""Step two of the analysis: the fitted ENA space.

:func:`fit_networks` normalizes, centres and rotates accumulated networks,
projects the units, places the code nodes and measures the fit, giving an
:class:`EnaModel`; it may be run several times on the same networks (for
example with an SVD and with a means rotation). Every numerical step runs in
the extension module.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from .. import _pyliborvik as _ext
from .._convert import as_input
from .._equality import same_fields
from .._native_stderr import captured_stderr, pass_on
from .._optional import require_pandas
from ..errors import DegenerateFitWarning, InputError, warn
from ..report.summary import describe
from ..stats.goodness import FIT_COLUMNS, fit_correlations_noted
from .groups import Groups
from .layout import unconnected_codes
from .options import FitOptions, kept_dimensions
from .outputs import ModelOutputs
from .project import project
from .results import ModelResults
from .rotations import rotate

if TYPE_CHECKING:
    import pandas as pd

    from .networks import Networks
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = ["EnaModel", "build_model", "fit_networks"]

# A kept dimension whose variance is below this share of the total has no
# variance (rounding noise only): its goodness of fit is undefined.
_FLAT_SHARE = 1e-20
# Units without any connection named in a note before the rest are counted.
_NAMED_UNITS = 5
# What the linear-algebra library prints when a node-position system is singular.
_SINGULAR = "solve(): system is singular"


def _frame(values: Any, index: Any, columns: Any, columns_name: str | None = None) -> pd.DataFrame:
    return pd.DataFrame(values, index=index, columns=pd.Index(columns, name=columns_name))


@dataclass(frozen=True, eq=False)
class EnaModel(ModelResults, ModelOutputs):
    """A fitted ENA space.

    Models compare by identity (``==``) and are hashable; ``equals()``
    compares their contents.

    Attributes
    ----------
    points : DataFrame (units × dims)
        Unit points in the kept dimensions.
    nodes : DataFrame (codes × dims)
        Code node positions.
    line_weights : DataFrame (units × connections)
        Normalized unit networks (each row has length 1, or is all zero).
    centroids : DataFrame (units × dims)
        The model's reconstruction of each point from the nodes.
    rotation : DataFrame (connections × all dimensions)
        Column j is axis j of the rotated space.
    variance : DataFrame (all dimensions)
        ``eigenvalue`` as the rotation reports it (0 for means-rotation axes),
        ``variance`` of the points along the axis and its ``share`` of the
        total variance of the centred networks.
    goodness_of_fit : DataFrame (dims)
        Correlation between the differences of the points of every unit pair
        and the differences of their centroids: Pearson's ``r`` with its
        Fisher z interval (``ci_lower``, ``ci_upper``) and Spearman's ``rho``
        with its interval (``rho_ci_lower``, ``rho_ci_upper``); see
        :mod:`pyliborvik.stats.goodness`.
    networks : Networks
        The networks the space was fitted to.
    rotation_kind : str
        "svd", "means" or "target".
    groups : (column, value, value, ...) or None
        The groups' column and every group's value. With a means rotation the
        first axis points from the first group's mean towards the others':
        the first group lies on its negative side.
    conf_level : float
    target : str or None
        The target column of the target rotation.
    covariates : tuple of str
        The columns the rotation was adjusted for.
    centre : pandas.Series (connections)
        The mean of the training line weights, subtracted from every network
        before rotation (also from projected ones).
    notes : tuple of str
        What the fit could not do as usual (a dimension without variance, a
        singular node-position system, no rank correlation for many units,
        units without any connection), also given as warnings.

    See Also
    --------
    pyliborvik.fit_ena : Fit a model to a table.
    pyliborvik.Networks.fit : Fit a model to accumulated networks.
    pyliborvik.load_model : Read a saved model.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                     groups=("Condition", "Mentored", "Control"))
    >>> model
    <EnaModel: 144 units, 28 connections, rotation means (Condition: Mentored vs Control), 2 of 28 dimensions, ...>
    >>> model.points.shape, list(model.points.index.names), model.points.columns.name
    ((144, 2), ['Condition', 'Speaker'], 'dimension')
    >>> model.nodes.index.name, len(model.nodes)
    ('code', 8)
    """

    points: pd.DataFrame
    nodes: pd.DataFrame
    line_weights: pd.DataFrame
    centroids: pd.DataFrame
    rotation: pd.DataFrame
    variance: pd.DataFrame
    goodness_of_fit: pd.DataFrame
    networks: Networks
    rotation_kind: str
    groups: Groups | None
    conf_level: float
    centre: pd.Series
    target: str | None = None
    covariates: tuple[str, ...] = ()
    notes: tuple[str, ...] = ()

    @property
    def dimensions(self) -> list[str]:
        """Names of the kept dimensions ("SVD1", "MR1", ...): the columns of :attr:`points`.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> model.dimensions
        ['MR1', 'SVD2']
        """
        return list(self.points.columns)

    def axis_label(self, dim: int | str) -> str:
        """Axis title for a dimension: its name and share of variance.

        Parameters
        ----------
        dim : int or str
            A kept dimension, by position or name.

        Returns
        -------
        str

        Raises
        ------
        IndexError, KeyError
            When the model keeps no such dimension.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> model.axis_label(0)
        'MR1 (...% of variance)'
        >>> model.axis_label("SVD2").startswith("SVD2 (")
        True
        """
        name = self.dimensions[dim] if isinstance(dim, (int, np.integer)) else dim
        return f"{name} ({100 * self.variance.loc[name, 'share']:.1f}% of variance)"

    def unit_values(self, column: str) -> pd.Series:
        """The value of `column` for every unit (see :meth:`Networks.unit_values`).

        Parameters
        ----------
        column : str
            A column of the accumulated table that is constant within each unit.

        Returns
        -------
        pandas.Series
            Indexed like :attr:`points`.

        Raises
        ------
        InputError
            Naming ``groups`` when the column is missing or varies within a unit.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> teams = model.unit_values("Team")
        >>> list(teams.index.names), teams.nunique()
        (['Condition', 'Speaker'], 32)
        """
        return self.networks.unit_values(column)

    def resolve_groups(self, groups: str | Sequence[Any] | None = None) -> Groups:
        """The groups given, checked and with every value listed, or else the groups of the fit.

        Parameters
        ----------
        groups : str or (str, value, value, ...), optional
            A column (every value, in the order of
            :meth:`pyliborvik.ena.groups.UnitAttributes.resolve_groups`) or the
            column and two or more of its values.

        Returns
        -------
        (column, value, value, ...)

        Raises
        ------
        InputError
            Naming ``groups``: no groups given to a model fitted without
            groups, an unknown column, a value no unit has.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> model.resolve_groups()
        ('Condition', 'Mentored', 'Control')
        >>> model.resolve_groups("Condition")
        ('Condition', 'Control', 'Mentored')
        """
        if groups is None:
            if self.groups is None:
                raise InputError("groups", "no groups given and the model was fitted without groups")
            return self.groups
        return self.networks.resolve_groups(groups)

    def project(self, data: Any, progress: Any = None, *, sep: str | None = None,
                missing_codes: str | None = None) -> pd.DataFrame:
        """Place new units in this space (one point per unit and slice for a model fitted per slice).

        New networks are normalized as the model's were, centred by the
        model's training mean and rotated by its rotation (see
        :func:`pyliborvik.ena.project.project`).

        Parameters
        ----------
        data : Networks or pandas.DataFrame or str or os.PathLike
            Networks accumulated with the model's codes and settings, or a
            table (or file) with the model's columns, accumulated with them.
        progress : bool or callable(lines_done, lines_total), optional
            Called as a table is accumulated.
        sep : str, optional
            The field separator of a CSV file; default: the model's.
        missing_codes : {"refuse", "zero"}, optional
            What a missing code value means; default: as for the model's table.

        Returns
        -------
        pandas.DataFrame (units × kept dimensions)
            Projecting the training table gives :attr:`points` again (to rounding).

        Raises
        ------
        InputError
            Naming ``data`` when the networks' codes or settings differ from
            the model's, or the option of a column the table lacks.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> table = orv.load_example()
        >>> mentored = model.project(table[table["Condition"] == "Mentored"])
        >>> mentored.shape, list(mentored.columns)
        ((75, 2), ['MR1', 'SVD2'])
        >>> bool(((mentored - model.points.loc[mentored.index]).abs() < 1e-9).all().all())
        True
        """
        return project(self, data, progress, sep=sep, missing_codes=missing_codes)

    def equals(self, other: Any) -> bool:
        """Whether `other` is a model with the same tables, settings and networks.

        Tables compare exactly, as ``DataFrame.equals``; a loaded model equals
        the one saved. ``==`` compares identity.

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
        >>> model.save("model.orvik")
        >>> loaded = orv.load_model("model.orvik")
        >>> loaded.equals(model), loaded == model
        (True, False)
        """
        return same_fields(self, other)

    def __repr__(self) -> str:
        return describe(self)


def _place_nodes(networks: Networks, line_weights: np.ndarray, points: np.ndarray,
                 dims: int) -> tuple[Any, str | None]:
    """Node positions from the extension, with a singular system reported as a warning.

    The library prints its own warning on standard error when the
    least-squares system is singular; it is caught and said again with what
    causes it, as a DegenerateFitWarning (returned too, for the report).
    """
    with captured_stderr() as caught:
        if networks.directed:
            placed = _ext.modeling.directed_node_positions(line_weights, points, dims)
        else:
            placed = _ext.modeling.node_positions(line_weights, points, dims)
    text = "".join(caught)
    if _SINGULAR not in text:
        pass_on(text)
        return placed, None
    pass_on("".join(line + "\n" for line in text.splitlines() if line.strip() and _SINGULAR not in line))
    unconnected = unconnected_codes(line_weights, networks.codes, networks.directed)
    cause = (f"no unit connects {', '.join(repr(c) for c in unconnected)}, whose node"
             f"{'s are' if len(unconnected) > 1 else ' is'} placed at 0" if unconnected else
             "the units' code weights are linearly dependent")
    note = (f"node positions: the least-squares system of the {len(networks.codes)} codes is "
            f"singular ({cause}); the nodes are its minimum-norm solution")
    warn(note, DegenerateFitWarning)
    return placed, note


def _unconnected_units(networks: Networks, line_weights: np.ndarray) -> str | None:
    """A note naming the units whose networks have no connection at all, or None."""
    empty = np.flatnonzero(~line_weights.any(axis=1))
    if empty.size == 0:
        return None
    index = networks.connections.index
    named = ", ".join(repr(unit) for unit in index[empty[:_NAMED_UNITS]].tolist())
    more = f" and {empty.size - _NAMED_UNITS:,} more" if empty.size > _NAMED_UNITS else ""
    kind = "unit–slice network" if networks.slices else "unit"
    return (f"{empty.size:,} {kind}{'s have' if empty.size > 1 else ' has'} no connection (an all-zero "
            f"network): {named}{more}")


def _flat_dimensions(kept: Sequence[str], axis_variance: np.ndarray, total_variance: float) -> list[str]:
    """The kept dimensions along which the unit points do not vary."""
    flat = ~(axis_variance[:len(kept)] > _FLAT_SHARE * total_variance)
    return [name for name, is_flat in zip(kept, flat) if is_flat]


def fit_networks(networks: Networks, options: FitOptions) -> EnaModel:
    """Fit an ENA space to accumulated networks.

    With a means rotation, the first axis points from the first group's mean
    network towards the other groups' (with two groups: from a towards b), so
    the first group lies on its negative side. A kept dimension along which the points do not vary
    gets an undefined (NaN) goodness of fit, with a warning.

    Parameters
    ----------
    networks : Networks
    options : FitOptions

    Returns
    -------
    EnaModel
    """
    dims = kept_dimensions(options.dims, networks.connections.shape[1])
    groups = networks.resolve_groups(options.groups) if options.groups is not None else None
    group_rows = networks.group_rows(groups) if groups is not None else None
    target = _numeric_unit_values(networks, [options.target], "target") if options.target else None
    covariates = _numeric_unit_values(networks, options.covariates, "covariates") \
        if options.covariates else None

    counts = as_input(networks.connections.to_numpy())
    line_weights = _ext.normalization.normalize_networks(counts)
    centred = _ext.modeling.center_points(line_weights)
    rotated = rotate(centred, line_weights, options.rotation, group_rows,
                     None if target is None else target[:, 0], covariates)
    axes = rotated.axes
    axis_names = rotated.names
    # Projection onto the rotation: a plain product, done here as in any ENA host.
    scores = centred @ axes
    points = as_input(scores[:, :dims])
    placed, singular = _place_nodes(networks, line_weights, points, dims)
    notes = [singular] if singular else []
    unconnected = _unconnected_units(networks, line_weights)
    if unconnected is not None:
        warn(unconnected, DegenerateFitWarning)
        notes.append(unconnected)
    centroids = as_input(placed.centroids)
    fit, spearman_note = fit_correlations_noted(points, centroids, options.conf_level, axis_names[:dims])
    if spearman_note is not None:
        notes.append(spearman_note)

    kept = axis_names[:dims]
    total_variance = centred.var(axis=0, ddof=1).sum() if len(centred) > 1 else np.nan
    axis_variance = scores.var(axis=0, ddof=1) if len(scores) > 1 else np.full(len(axis_names), np.nan)
    flat = _flat_dimensions(kept, axis_variance, total_variance)
    if flat:
        # Points that do not vary correlate with anything by rounding noise alone.
        fit = np.array(fit)
        fit[[kept.index(name) for name in flat]] = np.nan
        note = (f"goodness of fit is undefined (NaN) on {', '.join(flat)}: the unit points do not "
                f"vary along {'these dimensions' if len(flat) > 1 else 'this dimension'}")
        warn(note, DegenerateFitWarning)
        notes.append(note)
    variance = np.column_stack([rotated.eigenvalues, axis_variance,
                                axis_variance / total_variance if total_variance > 0
                                else np.full(len(axis_names), np.nan)])
    return build_model(
        networks, points=points, nodes=np.asarray(placed.nodes), line_weights=line_weights,
        centroids=centroids, rotation=axes, axis_names=axis_names, variance=variance,
        goodness_of_fit=np.asarray(fit), dims=dims, rotation_kind=options.rotation, groups=groups,
        conf_level=options.conf_level, centre=line_weights.mean(axis=0), target=options.target,
        covariates=options.covariates, notes=tuple(notes))


def build_model(networks: Networks, *, points: np.ndarray, nodes: np.ndarray, line_weights: np.ndarray,
                centroids: np.ndarray, rotation: np.ndarray, axis_names: Sequence[str], variance: np.ndarray,
                goodness_of_fit: np.ndarray, dims: int, rotation_kind: str, groups: Groups | None,
                conf_level: float, centre: np.ndarray, target: str | None = None,
                covariates: Sequence[str] = (), notes: Sequence[str] = ()) -> EnaModel:
    """An :class:`EnaModel` from its arrays, labelled by the networks' units, codes and connections.

    The one constructor of a fitted model: :func:`fit_networks` and
    :func:`pyliborvik.ena.saved.load_model` both build models here, so a
    loaded model is labelled exactly as a fitted one.

    Parameters
    ----------
    networks : Networks
    points, centroids : numpy.ndarray (units × dims)
    nodes : numpy.ndarray (codes × dims)
    line_weights : numpy.ndarray (units × connections)
    rotation : numpy.ndarray (connections × axes)
    axis_names : sequence of str
    variance : numpy.ndarray (axes × 3)
        Eigenvalue, variance and share of each axis.
    goodness_of_fit : numpy.ndarray (dims × 6)
    dims : int
        The kept dimensions (the first `dims` axes).
    rotation_kind, groups, conf_level, centre, target, covariates, notes
        As the attributes of :class:`EnaModel`.

    Returns
    -------
    EnaModel
    """
    units = networks.connections.index
    connections = pd.Index(networks.connections.columns, name="connection")
    kept = list(axis_names[:dims])
    return EnaModel(
        points=_frame(points, units, kept, "dimension"),
        nodes=_frame(nodes, pd.Index(networks.codes, name="code"), kept, "dimension"),
        line_weights=_frame(line_weights, units, connections, "connection"),
        centroids=_frame(centroids, units, kept, "dimension"),
        rotation=_frame(rotation, connections, list(axis_names), "dimension"),
        variance=pd.DataFrame(variance, index=pd.Index(list(axis_names), name="dimension"),
                              columns=["eigenvalue", "variance", "share"]),
        goodness_of_fit=pd.DataFrame(goodness_of_fit, index=pd.Index(kept, name="dimension"),
                                     columns=FIT_COLUMNS),
        networks=networks,
        rotation_kind=rotation_kind,
        groups=groups,
        conf_level=float(conf_level),
        centre=pd.Series(centre, index=connections, name="centre"),
        target=target,
        covariates=tuple(covariates),
        notes=tuple(notes),
    )


def _numeric_unit_values(networks: Networks, columns: Sequence[str], option: str) -> np.ndarray:
    """The unit values of numeric columns constant within units, as a (units × columns) matrix."""
    values = []
    for column in columns:
        series = networks.unit_values(column, option)
        if not (pd.api.types.is_numeric_dtype(series) or pd.api.types.is_bool_dtype(series)):
            numeric = pd.to_numeric(series, errors="coerce")
            if numeric.isna().any():
                unit = series.index[int(np.argmax(numeric.isna().to_numpy()))]
                raise InputError(option, f"column '{column}' is not numeric (unit {unit!r} has "
                                         f"{series.loc[unit]!r})")
            series = numeric
        column_values = series.to_numpy(dtype=np.float64)
        if not np.isfinite(column_values).all():
            unit = series.index[int(np.argmax(~np.isfinite(column_values)))]
            raise InputError(option, f"column '{column}' holds {series.loc[unit]} for unit {unit!r}")
        if np.ptp(column_values) == 0:
            raise InputError(option, f"column '{column}' has the same value ({column_values[0]:g}) "
                                     "for every unit")
        values.append(column_values)
    return as_input(np.column_stack(values))
