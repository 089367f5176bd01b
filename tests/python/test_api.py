"""The habits of the public API: plots on Axes, reprs and summaries, equality, errors and
warnings, axis orientation and the namespace."""

import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import pyliborvik
from pyliborvik import analysis, datasets
from pyliborvik.errors import DegenerateFitWarning, OrvikWarning, TiedTimesWarning

ARGS = (["Condition", "Speaker"], ["Team", "Activity"], datasets.EXAMPLE_CODES)
GROUPS = ("Condition", "Mentored", "Control")


@pytest.fixture(scope="module")
def table():
    table = datasets.load_example()
    table["t"] = np.arange(len(table))
    return table


@pytest.fixture(scope="module")
def model(table):
    return analysis.fit_ena(table, *ARGS, groups=GROUPS)


# ------------------------------------------------------------------ plots


def test_two_plots_compose_into_one_figure(model):
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 6))
    assert model.plot_network(ax=left) is left
    assert model.plot_points(ax=right) is right
    assert fig.axes == [left, right]
    assert sorted(t.get_text() for t in left.texts) == sorted(datasets.EXAMPLE_CODES)
    scattered = sum(len(c.get_offsets()) for c in right.collections if len(c.get_offsets()) > 1)
    assert scattered == len(model.points)
    # Each plot keeps its legend on its own axes, not one over the other on the figure.
    assert fig.legends == [] and left.get_legend() is not None and right.get_legend() is not None
    fig.canvas.draw()


@pytest.mark.parametrize("draw", [
    lambda m: m.plot_network(), lambda m: m.plot_points(),
    lambda m: pyliborvik.viz.static.plot_projection(m, m.project(m.networks))])
def test_a_plot_without_axes_makes_a_pyplot_figure(model, draw):
    import matplotlib.pyplot as plt
    from matplotlib.axes import Axes

    ax = draw(model)
    assert isinstance(ax, Axes)
    assert ax.figure.number in plt.get_fignums()
    assert ax.figure.legends  # a plot alone puts its legend below, on the figure


def test_method_signatures_mirror_the_functions():
    import inspect

    from pyliborvik.viz import paths, static

    for method, function in [(analysis.EnaModel.plot_network, static.plot_network),
                             (analysis.EnaModel.plot_points, static.plot_points),
                             (analysis.EnaModel.plot_trajectories, paths.plot_trajectories)]:
        ours = inspect.signature(method).parameters
        theirs = inspect.signature(function).parameters
        assert list(ours)[1:] == list(theirs)[1:]
        assert [p.default for p in ours.values()][1:] == [p.default for p in theirs.values()][1:]
        assert not any(p.kind is p.VAR_KEYWORD for p in ours.values())


def test_plotly_figures_hold_the_points_and_the_network(model, table):
    import plotly.graph_objects as go

    points = model.figure_points()
    assert isinstance(points, go.Figure)
    units = [t for t in points.data if t.name and "(n = " in t.name]
    assert sum(len(t.x) for t in units) == len(model.points)
    np.testing.assert_allclose(sorted(x for t in units for x in t.x), np.sort(model.points["MR1"]))

    network = model.figure_network()
    assert isinstance(network, go.Figure)
    nodes = next(t for t in network.data if t.name == "code nodes")
    assert list(nodes.text) == datasets.EXAMPLE_CODES
    np.testing.assert_allclose(nodes.x, model.nodes["MR1"])
    # One line per connection whose difference of group means is not negligible.
    mentored = (model.unit_values("Condition") == "Mentored").to_numpy()
    weights = model.line_weights.to_numpy()
    difference = np.abs(weights[mentored].mean(axis=0) - weights[~mentored].mean(axis=0))
    edges = [t for t in network.data if t.mode == "lines"]
    assert len(edges) == int((difference / difference.max() > 1e-3).sum())

    with pytest.raises(ValueError, match="^slices: the model was fitted without slices"):
        model.figure_trajectories()
    sliced = analysis.fit_ena(table, *ARGS, groups=GROUPS, slices="Activity")
    paths = sliced.figure_trajectories()
    assert isinstance(paths, go.Figure)
    assert [t.name.split(" (")[0] for t in paths.data] == ["Mentored", "Control"]


# ------------------------------------------------------------------ display


def test_repr_is_one_line_with_the_model_in_numbers(model):
    shown = repr(model)
    kept = model.variance["share"].to_numpy()[:2].sum()
    assert shown == (f"<EnaModel: {len(model.points)} units, {model.line_weights.shape[1]} connections, "
                     f"rotation means (Condition: Mentored vs Control), 2 of {len(model.variance)} "
                     f"dimensions, {100 * kept:.1f}% of variance>")
    assert "\n" not in repr(model.networks)
    assert repr(model.networks).startswith(f"<Networks: {len(model.points)} units, 28 connections, 8 codes, "
                                           f"{len(datasets.load_example())} lines, window 4")


def test_summary_lists_settings_variance_fit_and_group_tests(model):
    summary = model.summary()
    text = str(summary)
    assert "Rotation" in text and "Condition: Mentored vs Control" in text
    share = model.variance.loc["MR1", "share"]
    assert re.search(rf"^MR1 .* {100 * share:.1f}% +{100 * share:.1f}%$", text, re.M)
    cumulative = 100 * model.variance["share"].iloc[:2].sum()
    assert re.search(rf"^SVD2 .* {cumulative:.1f}%$", text, re.M)
    assert "Goodness of fit" in text and "Group comparison" in text
    assert "Mentored − Control" in text
    assert "<table>" in summary._repr_html_()
    svd = model.networks.fit(dims=2)
    assert "Group comparison" not in str(svd.summary())


def test_notebook_html_is_a_light_summary(model):
    shown = model._repr_html_()
    assert len(shown) < 20_000
    assert "plotly" not in shown.lower() and "<script" not in shown
    assert "Condition: Mentored vs Control" in shown


# ------------------------------------------------------------------ equality


def test_models_compare_by_identity_and_equals_compares_contents(model, tmp_path):
    path = tmp_path / "model.orvik"
    model.save(path)
    loaded = pyliborvik.load_model(path)
    assert loaded != model and model == model
    assert len({model, loaded, model}) == 2
    assert loaded.equals(model) and model.equals(loaded)
    assert loaded.networks.equals(model.networks) and loaded.networks != model.networks
    assert not model.equals(model.networks.fit(groups=GROUPS, dims=3))
    assert not model.equals(model.networks.fit(groups=GROUPS, conf_level=0.9))
    assert not model.equals("a model")


# ------------------------------------------------------------------ errors and warnings


@pytest.mark.parametrize("call", [
    lambda path: pyliborvik.read_table(path),
    lambda path: pyliborvik.load_model(path),
    lambda path: pyliborvik.fit_ena(path, *ARGS)])
def test_a_missing_file_is_file_not_found(tmp_path, call):
    path = tmp_path / "absent.csv"
    with pytest.raises(FileNotFoundError) as caught:
        call(path)
    assert caught.value.filename == str(path)
    assert str(path) in str(caught.value)


def test_the_command_line_says_a_missing_model_in_one_line(tmp_path, capsys):
    from pyliborvik.cli import main

    status = main(["project", str(tmp_path / "absent.orvik"), str(datasets.example_path()),
                   "--out", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert status == 1 and err.count("\n") == 1
    assert f"no such file: '{tmp_path / 'absent.orvik'}'" in err


def test_fit_warnings_point_at_the_callers_line(table):
    unlinked = table.assign(Data=0)  # no line holds Data: its node has no position of its own
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pyliborvik.fit_ena(unlinked, *ARGS)
    (warning,) = [w for w in caught if issubclass(w.category, OrvikWarning)]
    assert warning.category is DegenerateFitWarning and issubclass(warning.category, RuntimeWarning)
    assert warning.filename == __file__
    assert "no unit connects 'Data'" in str(warning.message)


def test_every_package_warning_is_one_class():
    assert issubclass(TiedTimesWarning, OrvikWarning) and issubclass(OrvikWarning, UserWarning)
    assert issubclass(DegenerateFitWarning, OrvikWarning)


# ------------------------------------------------------------------ orientation


def _reversed_categories(table):
    speakers = sorted(table["Speaker"].unique(), reverse=True)
    return table.assign(Speaker=pd.Categorical(table["Speaker"], categories=speakers))


@pytest.mark.parametrize("rotation", ["svd", "means"])
@pytest.mark.parametrize("reorder", [lambda t: t.sample(frac=1, random_state=7), _reversed_categories])
def test_axes_do_not_depend_on_the_order_of_the_rows(table, rotation, reorder):
    options = dict(time="t", rotation=rotation, groups=GROUPS, dims=4)
    first = analysis.fit_ena(table, *ARGS, **options)
    second = analysis.fit_ena(reorder(table), *ARGS, **options)
    points = second.points.set_axis(second.points.index.to_flat_index()).loc[first.points.index.to_flat_index()]
    np.testing.assert_allclose(points.to_numpy(), first.points.to_numpy(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(second.nodes.to_numpy(), first.nodes.to_numpy(), rtol=0, atol=1e-12)
    # The rule: each SVD axis has its largest loading positive.
    axes = first.rotation.to_numpy()[:, 0 if rotation == "svd" else 1:4]
    assert (axes[np.abs(axes).argmax(axis=0), np.arange(axes.shape[1])] > 0).all()


# ------------------------------------------------------------------ namespace


def test_the_namespace_shows_the_public_names_only():
    public = set(pyliborvik.__all__)
    assert {"fit_ena", "EnaModel", "Networks", "load_model", "read_table", "adjacency", "ccd"} <= public
    assert "_pyliborvik" not in public
    shown = dir(pyliborvik)
    assert not [name for name in shown if name in ("Any", "annotations") or
                (name.startswith("_") and not name.startswith("__"))]
    for name in pyliborvik.__all__:
        assert getattr(pyliborvik, name) is not None


def test_import_needs_numpy_only_and_submodules_load_on_use():
    code = ("import sys, pyliborvik; heavy = {'pandas', 'matplotlib', 'plotly', 'scipy'} & set(sys.modules); "
            "assert not heavy, heavy; "
            "assert pyliborvik.report.build_report and pyliborvik.viz and pyliborvik.stats; "
            "assert pyliborvik.datasets.EXAMPLE_CODES and pyliborvik.analysis.fit_ena")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code], check=True, env=env, cwd=os.path.dirname(__file__))

