"""Step two of the analysis: the fitted ENA space.

:func:`fit_networks` normalizes, centres and rotates accumulated networks,
projects the units, places the code nodes and measures the fit, giving an
:class:`EnaModel`; it may be run several times on the same networks (for
example with an SVD and with a means rotation). Every numerical step runs in
the extension module.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from . import _pyliborvik as _ext
from ._convert import as_input
from ._native_stderr import captured_stderr, pass_on
from ._optional import require_pandas
from .compare import compare_groups, group_points, omnibus_tests
from .errors import InputError
from .goodness import fit_correlations_noted
from .rotations import rotate
from .table import Groups, check_groups, check_int, column_list

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

    from .accumulate import Networks
else:
    pd = require_pandas("pyliborvik.model")

__all__ = ["EnaModel", "FitOptions", "fit_networks"]

_ROTATIONS = ("svd", "means", "target")
#: Columns of :attr:`EnaModel.goodness_of_fit`.
FIT_COLUMNS = ["r", "ci_lower", "ci_upper", "rho", "rho_ci_lower", "rho_ci_upper"]
# A kept dimension whose variance is below this share of the total has no
# variance (rounding noise only): its goodness of fit is undefined.
_FLAT_SHARE = 1e-20
# What the linear-algebra library prints when a node-position system is singular.
_SINGULAR = "solve(): system is singular"


@dataclass(frozen=True)
class FitOptions:
    """How a space is fitted: groups, rotation, kept dimensions, confidence level, target, covariates.

    Build it with :meth:`checked`, which validates the values and resolves the
    default rotation.
    """

    groups: Groups | None
    rotation: str
    dims: int
    conf_level: float
    target: str | None = None
    covariates: tuple[str, ...] = ()

    @classmethod
    def checked(cls, groups: str | Sequence[Any] | None = None, rotation: str | None = None, dims: Any = 2,
                conf_level: Any = 0.95, target: str | None = None,
                covariates: str | Sequence[str] = ()) -> FitOptions:
        """Validate the fit's options and hold them.

        Parameters are those of :meth:`pyliborvik.accumulate.Networks.fit`; the
        dimensions are checked against the connections by :func:`fit_networks`.
        """
        chosen = check_groups(groups)
        if target is not None and (not isinstance(target, str) or not target):
            raise InputError("target", f"must be a column name, got {target!r}")
        no_covariates = covariates is None or (not isinstance(covariates, str) and len(covariates) == 0)
        adjusted = () if no_covariates else tuple(column_list(covariates, "covariates"))
        if rotation is None:
            rotation = "target" if target is not None else "means" if chosen is not None else "svd"
        if rotation not in _ROTATIONS:
            raise InputError("rotation", f"must be 'svd', 'means' or 'target', got {rotation!r}")
        kept = check_int(dims, "dims", 1)
        if isinstance(conf_level, bool) or not isinstance(conf_level, (int, float)) or not 0 < conf_level < 1:
            raise InputError("conf_level", f"must be a number between 0 and 1, got {conf_level!r}")
        if rotation == "means" and chosen is None:
            raise InputError("groups", "the means rotation needs groups (a column, or the column and "
                                       "two or more of its values)")
        if rotation == "target" and target is None:
            raise InputError("target", "the target rotation needs a target column")
        if target is not None and rotation != "target":
            raise InputError("rotation", f"a target rotates the space towards it; rotation "
                                         f"{rotation!r} takes no target")
        if adjusted and rotation == "svd":
            raise InputError("covariates", "covariates adjust the means or target rotation; the SVD "
                                           "rotation takes none")
        for name in adjusted:
            if name == target or (chosen is not None and rotation == "means" and name == chosen[0]):
                raise InputError("covariates", f"column '{name}' is also the "
                                               f"{'target' if name == target else 'group column'}")
        return cls(chosen, rotation, kept, float(conf_level), target, adjusted)


def _frame(values: Any, index: Any, columns: Any, columns_name: str | None = None) -> pd.DataFrame:
    return pd.DataFrame(values, index=index, columns=pd.Index(columns, name=columns_name))


@dataclass(frozen=True)
class EnaModel:
    """A fitted ENA space.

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
        :mod:`pyliborvik.goodness`.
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
    centre : pandas.Series (connections), optional
        The mean of the training line weights, subtracted from every network
        before rotation (also from projected ones); None: the mean of
        :attr:`line_weights`.
    notes : tuple of str
        What the fit could not do as usual (a dimension without variance, a
        singular node-position system, no rank correlation for many units),
        also given as warnings.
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
    target: str | None = None
    covariates: tuple[str, ...] = ()
    centre: pd.Series | None = None
    notes: tuple[str, ...] = ()

    @property
    def dimensions(self) -> list[str]:
        """Names of the kept dimensions ("SVD1", "MR1", ...)."""
        return list(self.points.columns)

    def axis_label(self, dim: int | str) -> str:
        """Axis title for a dimension: its name and share of variance."""
        name = self.dimensions[dim] if isinstance(dim, (int, np.integer)) else dim
        return f"{name} ({100 * self.variance.loc[name, 'share']:.1f}% of variance)"

    def unit_values(self, column: str) -> pd.Series:
        """Value of `column` per unit (see :meth:`Networks.unit_values`)."""
        return self.networks.unit_values(column)

    def group_points(self, groups: str | Sequence[Any] | None = None) -> tuple[pd.DataFrame, ...]:
        """Points of each group's units, one DataFrame per group."""
        return group_points(self, groups)

    def compare(self, groups: str | Sequence[Any] | None = None,
                conf_level: float | None = None) -> pd.DataFrame:
        """Compare every pair of groups dimension by dimension.

        See :func:`pyliborvik.compare.compare_groups`.
        """
        return compare_groups(self, groups, conf_level)

    def omnibus(self, groups: str | Sequence[Any] | None = None) -> pd.DataFrame:
        """Test all groups at once, dimension by dimension.

        See :func:`pyliborvik.compare.omnibus_tests`.
        """
        return omnibus_tests(self, groups)

    def project(self, data: Any, progress: Any = None) -> pd.DataFrame:
        """Place new units in this space.

        See :func:`pyliborvik.project.project`.
        """
        from .project import project

        return project(self, data, progress)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the model to one file; see :func:`pyliborvik.saved.save_model`."""
        from .saved import save_model

        save_model(self, path)

    def plot_network(self, **options: Any) -> Figure:
        """Draw the network; see :func:`pyliborvik.plots.plot_network`."""
        from .plots import plot_network  # matplotlib is optional

        return plot_network(self, **options)

    def plot_points(self, **options: Any) -> Figure:
        """Draw the unit points; see :func:`pyliborvik.plots.plot_points`."""
        from .plots import plot_points  # matplotlib is optional

        return plot_points(self, **options)

    def to_html(self, path: str | os.PathLike[str], *, data_name: str = "the table",
                dims: Sequence[int | str] = (0, 1)) -> Path:
        """Write the interactive report: the plots to explore in a browser, and the report's sections.

        One self-contained HTML file (plotly.js inside; it opens without a
        network), as the command line's ``report.html``; a model fitted with
        slices adds its trajectories (plot and tables). See
        :mod:`pyliborvik.interactive`. Needs plotly.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write (UTF-8).
        data_name : str
            How to name the data in the title and settings.
        dims : two ints or names
            The dimensions on the x and y axes.

        Returns
        -------
        pathlib.Path
        """
        from .interactive import write_html
        from .narrative import trajectory_section
        from .report import report_blocks

        comparison = self.compare() if self.groups is not None else None
        sections = trajectory_section(self) if self.networks.slices is not None else []
        return write_html(self, path, report_blocks(self, comparison, data_name=data_name,
                                                    sections=sections), dims=dims)

    def _repr_html_(self) -> str | None:
        """The interactive plots in a notebook; nothing (the plain repr) without plotly or two dimensions.

        The output holds plotly.js (about 5 MB) unless the page has it already.
        """
        if len(self.dimensions) < 2:
            return None
        try:
            from .interactive import notebook_html

            return notebook_html(self)
        except ImportError:
            return None

    # Models fitted with slices: see pyliborvik.trajectories.
    def trajectories(self, groups: str | Sequence[Any] | None = None,
                     conf_level: float | None = None) -> pd.DataFrame:
        """Each group's mean point per slice; see :func:`pyliborvik.trajectories.trajectories`."""
        from .trajectories import trajectories

        return trajectories(self, groups, conf_level)

    def trajectory_curves(self, groups: str | Sequence[Any] | None = None,
                          dims: Sequence[int | str] = (0, 1)) -> dict[Any, dict[str, Any]]:
        """Curves through the groups' mean points; see :func:`pyliborvik.trajectories.trajectory_curves`."""
        from .trajectories import trajectory_curves

        return trajectory_curves(self, groups, dims)

    def trajectory_distance(self, groups: Sequence[Any] | None = None,
                            dims: Sequence[int | str] = (0, 1)) -> float:
        """Distance between two groups' curves; see :func:`pyliborvik.trajectories.trajectory_distance`."""
        from .trajectories import trajectory_distance

        return trajectory_distance(self, groups, dims)

    def trajectory_tests(self, groups: str | Sequence[Any] | None = None) -> pd.DataFrame:
        """First against last slice per unit; see :func:`pyliborvik.trajectories.trajectory_tests`."""
        from .trajectories import trajectory_tests

        return trajectory_tests(self, groups)

    def plot_trajectories(self, **options: Any) -> Figure:
        """Draw the groups' paths over the slices; see :func:`pyliborvik.trajectories.plot_trajectories`."""
        from .trajectories import plot_trajectories

        return plot_trajectories(self, **options)


def _unconnected_codes(line_weights: np.ndarray, codes: Sequence[str], directed: bool) -> list[str]:
    """The codes that no unit's network connects."""
    p = len(codes)
    used = np.abs(line_weights).sum(axis=0) > 0
    touched = np.zeros(p, dtype=bool)
    if directed:  # entry a + b·p connects ground code a to response code b
        pairs = [(k % p, k // p) for k in range(p * p)]
    else:  # entry c·(c−1)/2 + r is the pair r < c
        pairs = [(r, c) for c in range(p) for r in range(c)]
    for k, (r, c) in enumerate(pairs):
        if used[k]:
            touched[r] = touched[c] = True
    return [code for code, hit in zip(codes, touched) if not hit]


def _place_nodes(networks: Networks, line_weights: np.ndarray, points: np.ndarray,
                 dims: int) -> tuple[Any, str | None]:
    """Node positions from the extension, with a singular system reported as a warning.

    The library prints its own warning on standard error when the
    least-squares system is singular; it is caught and said again with what
    causes it, as a RuntimeWarning (returned too, for the report).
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
    unconnected = _unconnected_codes(line_weights, networks.codes, networks.directed)
    cause = (f"no unit connects {', '.join(repr(c) for c in unconnected)}, whose node"
             f"{'s are' if len(unconnected) > 1 else ' is'} placed at 0" if unconnected else
             "the units' code weights are linearly dependent")
    note = (f"node positions: the least-squares system of the {len(networks.codes)} codes is "
            f"singular ({cause}); the nodes are its minimum-norm solution")
    warnings.warn(note, RuntimeWarning, stacklevel=4)
    return placed, note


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
    width = networks.connections.shape[1]
    dims = options.dims
    if dims > width:
        raise InputError("dims", f"at most {width} dimensions exist (one per connection), got {dims}")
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
    centroids = as_input(placed.centroids)
    fit, spearman_note = fit_correlations_noted(points, centroids, options.conf_level, axis_names[:dims])
    if spearman_note is not None:
        notes.append(spearman_note)

    units = networks.connections.index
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
        warnings.warn(note, RuntimeWarning, stacklevel=3)
        notes.append(note)
    variance = pd.DataFrame(
        {
            "eigenvalue": rotated.eigenvalues,
            "variance": axis_variance,
            "share": axis_variance / total_variance if total_variance > 0 else np.nan,
        },
        index=pd.Index(axis_names, name="dimension"),
    )
    return EnaModel(
        points=_frame(points, units, kept, "dimension"),
        nodes=_frame(np.asarray(placed.nodes), pd.Index(networks.codes, name="code"), kept, "dimension"),
        line_weights=_frame(line_weights, units, list(networks.connections.columns), "connection"),
        centroids=_frame(centroids, units, kept, "dimension"),
        rotation=_frame(axes, pd.Index(networks.connections.columns, name="connection"),
                        axis_names, "dimension"),
        variance=variance,
        goodness_of_fit=pd.DataFrame(fit, index=pd.Index(kept, name="dimension"), columns=FIT_COLUMNS),
        networks=networks,
        rotation_kind=options.rotation,
        groups=groups,
        conf_level=options.conf_level,
        target=options.target,
        covariates=options.covariates,
        centre=pd.Series(line_weights.mean(axis=0), index=pd.Index(networks.connections.columns,
                                                                   name="connection"), name="centre"),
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
