"""What a fitted model draws and writes: the methods of :class:`~pyliborvik.EnaModel` that make
its plots, interactive figures, summary, report and model file.

They are the methods of the mixin :class:`ModelOutputs`, as the model's other
results are those of :class:`~pyliborvik.ena.results.ModelResults`. The drawing
itself is done in :mod:`pyliborvik.viz` (which loads matplotlib and plotly, both
optional, when it first draws), the file in :mod:`pyliborvik.io.modelfile`.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence

from ..errors import InputError
from ..io import modelfile
from ..report.narrative import trajectory_section
from ..report.sections import report_blocks
from ..report.summary import Summary, model_summary
from ..viz import interactive, paths, static
from .results import model_of

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from plotly.graph_objects import Figure as PlotlyFigure

__all__ = ["ModelOutputs"]

class ModelOutputs:
    """The plots, figures, summary, report and file of :class:`~pyliborvik.ena.model.EnaModel`, one method each."""

    def summary(self) -> Summary:
        """The settings, the variance of each kept dimension, the fit and, with groups, their tests.

        Returns
        -------
        Summary
            ``print()`` shows text tables; a notebook shows them as HTML.

        See Also
        --------
        pyliborvik.EnaModel.compare : The group comparison the summary shows.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> text = str(model.summary())
        >>> text.split()[:4]
        ['ENA', 'model', '===...', 'Units']
        >>> "Group comparison" in text
        True
        """
        model = model_of(self)
        return model_summary(model, model.compare() if model.groups is not None else None)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the model to one file, to read again with :func:`~pyliborvik.load_model`.

        The file is a zip archive of JSON metadata and NumPy arrays (see
        :mod:`pyliborvik.io.modelfile`); it holds every table, setting and
        network of the model, not the table the networks came from.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write (replaced if it exists).

        Raises
        ------
        OSError
            When the file cannot be written.

        See Also
        --------
        pyliborvik.load_model : Read the file back.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> model.save("design_teams.orvik")
        >>> orv.load_model("design_teams.orvik").equals(model)
        True
        """
        modelfile.save_model(model_of(self), path)

    def plot_network(self, weights: Any = None, *, unit: Any = None, group: Any = None,
                     difference: Sequence[Any] | bool | None = None, dims: Sequence[int | str] = (0, 1),
                     show_means: bool = True, title: str | None = None, edge_width: float = 7.0,
                     ax: Axes | None = None) -> Axes:
        """Draw the code nodes and the edges of a network (:func:`~pyliborvik.plot_network` of this model).

        Parameters
        ----------
        weights, unit, group, difference : optional
            What to draw, at most one of them: "mean" or a vector of
            connection weights, a unit's network, a group's mean network, or
            the difference of two groups' mean networks. Default: the
            difference of the model's two groups, else the mean network.
        dims : two ints or names
            The dimensions on the x and y axes.
        show_means : bool
            Draw the groups' means with their confidence intervals.
        title : str, optional
            Overrides the automatic title.
        edge_width : float
            Width in points of the strongest edge.
        ax : matplotlib.axes.Axes, optional
            Draw here (default: a new figure).

        Returns
        -------
        matplotlib.axes.Axes

        Raises
        ------
        ValueError
            Naming the option: more than one selector, an unknown unit,
            group or dimension.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> ax = model.plot_network()
        >>> ax.get_title()
        'Mentored − Control: difference of mean networks (Condition)'
        >>> model.plot_network(group="Control").get_title()
        'Mean network of Condition = Control (69 units)'
        >>> ax.figure.savefig("network.png", dpi=100)
        """
        return static.plot_network(model_of(self), weights, unit=unit, group=group, difference=difference, dims=dims,
                            show_means=show_means, title=title, edge_width=edge_width, ax=ax)

    def plot_points(self, groups: str | Sequence[Any] | None = None, *,
                    dims: Sequence[int | str] = (0, 1), title: str | None = None, show_means: bool = True,
                    ax: Axes | None = None) -> Axes:
        """Draw the unit points coloured by group (:func:`~pyliborvik.plot_points` of this model).

        Parameters
        ----------
        groups : str or (column, value, value, ...), optional
            The groups to colour; default: the model's groups.
        dims : two ints or names
            The dimensions on the x and y axes.
        title : str, optional
            Overrides the automatic title.
        show_means : bool
            Draw each group's mean with its confidence interval.
        ax : matplotlib.axes.Axes, optional
            Draw here (default: a new figure).

        Returns
        -------
        matplotlib.axes.Axes

        Raises
        ------
        ValueError
            Naming the option: unknown groups or dimensions.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> ax = model.plot_points()
        >>> ax.get_title(), ax.get_xlabel()
        ('Unit points by Condition', 'MR1 (...% of variance)')
        """
        return static.plot_points(model_of(self), groups, dims=dims, title=title, show_means=show_means, ax=ax)

    def plot_trajectories(self, groups: str | Sequence[Any] | None = None, *,
                          dims: Sequence[int | str] = (0, 1), title: str | None = None,
                          show_curves: bool = True, ax: Axes | None = None) -> Axes:
        """Draw the groups' mean points per slice as paths with arrows and intervals.

        See :func:`pyliborvik.viz.paths.plot_trajectories`.

        Parameters
        ----------
        groups : str or (column, value, ...), optional
            The groups whose paths are drawn; default: the model's groups.
        dims : two ints or names
            The dimensions on the x and y axes.
        title : str, optional
            Overrides the automatic title.
        show_curves : bool
            For paths of five slices or more, also draw their fitted curves.
        ax : matplotlib.axes.Axes, optional
            Draw here (default: a new figure).

        Returns
        -------
        matplotlib.axes.Axes

        Raises
        ------
        InputError
            Naming ``slices`` when the model was fitted without slices.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"), slices="Activity")
        >>> model.plot_trajectories().get_title()
        'Mean trajectories over Activity'
        """
        return paths.plot_trajectories(model_of(self), groups, dims=dims, title=title, show_curves=show_curves, ax=ax)

    def figure_points(self, dims: Sequence[int | str] = (0, 1)) -> PlotlyFigure:
        """The unit points as an interactive plotly Figure, as in the HTML report. Needs plotly.

        Parameters
        ----------
        dims : two ints or names
            The dimensions on the x and y axes.

        Returns
        -------
        plotly.graph_objects.Figure
            A trace of points per group and one per group mean.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> [trace.name for trace in model.figure_points().data]
        ['Mentored (n = 75)', 'Control (n = 69)', 'Mentored mean, 95% CI', 'Control mean, 95% CI']
        """
        return interactive.plotly_figure(interactive.points_figure(model_of(self), dims))

    def figure_network(self, dims: Sequence[int | str] = (0, 1)) -> PlotlyFigure:
        """The network as an interactive plotly Figure: the report's first network view. Needs plotly.

        Parameters
        ----------
        dims : two ints or names
            The dimensions on the x and y axes.

        Returns
        -------
        plotly.graph_objects.Figure

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> figure = model.figure_network()
        >>> figure.layout.xaxis.title.text
        'MR1 (...% of variance)'
        """
        return interactive.plotly_figure(interactive.network_figure(model_of(self), dims))

    def figure_trajectories(self, dims: Sequence[int | str] = (0, 1)) -> PlotlyFigure:
        """The groups' paths over the slices as an interactive plotly Figure. Needs plotly.

        Parameters
        ----------
        dims : two ints or names
            The dimensions on the x and y axes.

        Returns
        -------
        plotly.graph_objects.Figure

        Raises
        ------
        InputError
            Naming ``slices`` when the model was fitted without slices.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"), slices="Activity")
        >>> figure = model.figure_trajectories()
        >>> figure.layout.xaxis.title.text
        'MR1 (...% of variance)'
        """
        figure = interactive.trajectories_figure(model_of(self), dims)
        if figure is None:
            raise InputError("slices", "the model was fitted without slices; it has no trajectories")
        return interactive.plotly_figure(figure)

    def to_html(self, path: str | os.PathLike[str], *, data_name: str = "the table",
                dims: Sequence[int | str] = (0, 1)) -> Path:
        """Write the interactive report: the plots to explore in a browser, and the report's sections.

        One self-contained HTML file (plotly.js inside; it opens without a
        network), as the command line's ``report.html``; a model fitted with
        slices adds its trajectories (plot and tables). See
        :mod:`pyliborvik.viz.interactive`. Needs plotly.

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
            The file written.

        Examples
        --------
        >>> import pyliborvik as orv
        >>> from pyliborvik.datasets import EXAMPLE_CODES
        >>> model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
        ...                     conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
        ...                     groups=("Condition", "Mentored", "Control"))
        >>> path = model.to_html("report.html", data_name="design_teams.csv")
        >>> path.name, "design_teams.csv" in path.read_text(encoding="utf-8")
        ('report.html', True)
        """
        model = model_of(self)
        comparison = model.compare() if model.groups is not None else None
        sections = trajectory_section(model) if model.networks.slices is not None else []
        blocks = report_blocks(model, comparison, data_name=data_name, sections=sections)
        return interactive.write_html(model, path, blocks, dims=dims)

    def _repr_html_(self) -> str:
        """The summary in a notebook (the plots: :meth:`figure_points`, :meth:`figure_network`)."""
        return self.summary()._repr_html_()
