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
from .compare import compare_groups, group_points
from .errors import InputError
from .table import Groups, check_groups, check_int

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

    from .accumulate import Networks
else:
    pd = require_pandas("pyliborvik.model")

__all__ = ["EnaModel", "FitOptions", "fit_networks"]

_ROTATIONS = ("svd", "means")
# Largest unit count whose unit-pair count n(n-1)/2 the goodness of fit can form.
_MAX_FIT_UNITS = 46341
# A kept dimension whose variance is below this share of the total has no
# variance (rounding noise only): its goodness of fit is undefined.
_FLAT_SHARE = 1e-20
# What the linear-algebra library prints when a node-position system is singular.
_SINGULAR = "solve(): system is singular"


@dataclass(frozen=True)
class FitOptions:
    """How a space is fitted: groups, rotation, kept dimensions, confidence level.

    Build it with :meth:`checked`, which validates the values and resolves the
    default rotation.
    """

    groups: Groups | None
    rotation: str
    dims: int
    conf_level: float

    @classmethod
    def checked(cls, groups: Sequence[Any] | None = None, rotation: str | None = None, dims: Any = 2,
                conf_level: Any = 0.95) -> FitOptions:
        """Validate the fit's options and hold them.

        Parameters are those of :meth:`pyliborvik.accumulate.Networks.fit`; the
        dimensions are checked against the connections by :func:`fit_networks`.
        """
        chosen = check_groups(groups)
        if rotation is None:
            rotation = "means" if chosen is not None else "svd"
        if rotation not in _ROTATIONS:
            raise InputError("rotation", f"must be 'svd' or 'means', got {rotation!r}")
        kept = check_int(dims, "dims", 1)
        if isinstance(conf_level, bool) or not isinstance(conf_level, (int, float)) or not 0 < conf_level < 1:
            raise InputError("conf_level", f"must be a number between 0 and 1, got {conf_level!r}")
        if rotation == "means" and chosen is None:
            raise InputError("groups", "the means rotation needs groups (column, value_a, value_b)")
        return cls(chosen, rotation, kept, float(conf_level))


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
        Correlation between point differences and centroid differences, with
        its Fisher z interval (``r``, ``ci_lower``, ``ci_upper``).
    networks : Networks
        The networks the space was fitted to.
    rotation_kind : str
        "svd" or "means".
    groups : (column, value_a, value_b) or None
        With a means rotation, the first axis points from group a's mean
        towards group b's: group a lies on its negative side.
    conf_level : float
    notes : tuple of str
        What the fit could not do as usual (a dimension without variance, a
        singular node-position system), also given as warnings.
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

    def group_points(self, groups: Sequence[Any] | None = None) -> tuple[pd.DataFrame, pd.DataFrame]:
        """Points of the two groups' units: (points_a, points_b) DataFrames."""
        return group_points(self, groups)

    def compare(self, groups: Sequence[Any] | None = None, conf_level: float | None = None) -> pd.DataFrame:
        """Compare two groups of units dimension by dimension.

        See :func:`pyliborvik.compare.compare_groups`.
        """
        return compare_groups(self, groups, conf_level)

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

    With a means rotation, the first axis points from group a's mean network
    towards group b's. A kept dimension along which the points do not vary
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
    groups = options.groups
    group_rows = networks.group_rows(groups) if groups is not None else None

    counts = as_input(networks.connections.to_numpy())
    line_weights = _ext.normalization.normalize_networks(counts)
    centred = _ext.modeling.center_points(line_weights)
    if options.rotation == "svd" or group_rows is None:
        rotated = _ext.rotation.ena_svd(centred)
    else:
        rows_a, rows_b = group_rows
        try:
            rotated = _ext.rotation.means_rotation(
                line_weights, [[rows_a.tolist(), rows_b.tolist()]])
        except ValueError as error:
            raise InputError(
                "groups", f"the means rotation failed ({error}); the two groups' mean networks "
                "probably coincide"
            ) from error
    axes = np.array(rotated.rotation)
    if options.rotation == "means" and group_rows is not None:
        # The rotation's own sign of the first axis follows its QR step, not
        # the groups; turn it to point from group a towards group b.
        rows_a, rows_b = group_rows
        towards_b = centred[rows_b].mean(axis=0) - centred[rows_a].mean(axis=0)
        if towards_b @ axes[:, 0] < 0:
            axes[:, 0] = -axes[:, 0]
    axis_names = list(rotated.column_names)
    # Projection onto the rotation: a plain product, done here as in any ENA host.
    scores = centred @ axes
    points = as_input(scores[:, :dims])
    placed, singular = _place_nodes(networks, line_weights, points, dims)
    notes = [singular] if singular else []
    centroids = as_input(placed.centroids)
    if len(points) > _MAX_FIT_UNITS:
        # The goodness of fit counts unit pairs in 32 bits; a larger model is
        # still worth having, so its fit is reported as unknown, not refused.
        warnings.warn(
            f"goodness of fit is not computed for {len(points):,} units (at most "
            f"{_MAX_FIT_UNITS:,}: the unit-pair count must fit a 32-bit integer); "
            "it is reported as NaN",
            RuntimeWarning,
            stacklevel=3,
        )
        fit = np.full((dims, 3), np.nan)
    else:
        fit = _ext.modeling.ena_correlation(points, centroids, conf_level=options.conf_level)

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
            "eigenvalue": np.asarray(rotated.eigenvalues),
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
        goodness_of_fit=pd.DataFrame(fit, index=pd.Index(kept, name="dimension"),
                                     columns=["r", "ci_lower", "ci_upper"]),
        networks=networks,
        rotation_kind=options.rotation,
        groups=groups,
        conf_level=options.conf_level,
        notes=tuple(notes),
    )
