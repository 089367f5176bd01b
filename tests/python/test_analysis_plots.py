"""Plots render headless without warnings and keep their labels apart; the example data."""

import itertools
import logging
import warnings

import numpy as np
import pandas as pd
import pytest

from pyliborvik import analysis, datasets
from pyliborvik.viz import static as plots
from pyliborvik.viz import style



def crowded_table(n_codes, seed=0):
    """Many codes with long names, several speakers per conversation."""
    rng = np.random.default_rng(seed)
    codes = [f"Code.Name.{k:02d}" for k in range(n_codes)]
    n = 1500
    table = pd.DataFrame((rng.random((n, n_codes)) < 0.2).astype(int), columns=codes)
    table["arm"] = np.where(np.arange(n) < n // 2, "left", "right")
    table["conv"] = np.arange(n) // 25
    table["who"] = [f"{arm}{k}" for arm, k in zip(table["arm"], rng.integers(0, 12, n))]
    return table, codes


@pytest.fixture(scope="module")
def example_model():
    table = datasets.load_example()
    return analysis.fit_ena(table, ["Condition", "Speaker"], ["Team", "Activity"],
                            datasets.EXAMPLE_CODES, groups=("Condition", "Mentored", "Control"))


def render_quietly(make_figure, caplog):
    """Draw the figure to PNG bytes; fail on any Python warning or matplotlib log warning."""
    import io

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with caplog.at_level(logging.WARNING, logger="matplotlib"):
            figure = make_figure().figure
            buffer = io.BytesIO()
            figure.savefig(buffer, format="png", dpi=100)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert buffer.getvalue()[:4] == b"\x89PNG"
    return figure


def overlapping_label_pairs(figure):
    figure.canvas.draw()
    renderer = figure.canvas.get_renderer()
    ax = figure.axes[0]
    boxes = [(t.get_text(), t.get_window_extent(renderer)) for t in ax.texts]
    return [(a, b) for (a, box_a), (b, box_b) in itertools.combinations(boxes, 2)
            if box_a.overlaps(box_b)], boxes


@pytest.mark.parametrize("selector", [
    {}, {"weights": "mean"}, {"group": ("Condition", "Control")}, {"unit": ("Mentored", "Ada1")},
    {"difference": True, "show_means": False}, {"dims": ("SVD2", "MR1")}])
def test_network_plot_renders_without_warnings(example_model, caplog, selector):
    if "unit" in selector:
        selector = {"unit": example_model.points.index[0]}
    figure = render_quietly(lambda: example_model.plot_network(**selector), caplog)
    ax = figure.axes[0]
    assert sorted(t.get_text() for t in ax.texts) == sorted(datasets.EXAMPLE_CODES)
    assert "% of variance" in ax.get_xlabel() and "% of variance" in ax.get_ylabel()
    assert figure.legends and figure.legends[0].get_texts()
    pairs, _ = overlapping_label_pairs(figure)
    assert pairs == []


def test_difference_network_colours_edges_by_the_stronger_group(example_model):
    from matplotlib.colors import to_rgb

    ax = example_model.plot_network()
    figure = ax.figure
    (edges,) = ax.collections[:1]
    colours = {tuple(np.round(c[:3], 6)) for c in edges.get_colors()}
    assert colours == {tuple(np.round(to_rgb(style.COLOR_A), 6)), tuple(np.round(to_rgb(style.COLOR_B), 6))}
    # The widest edge is the connection with the largest absolute mean difference.
    in_a = (example_model.unit_values("Condition") == "Mentored").to_numpy()
    weights = example_model.line_weights.to_numpy()
    difference = weights[in_a].mean(axis=0) - weights[~in_a].mean(axis=0)
    widths = edges.get_linewidths()
    colour_of_widest = edges.get_colors()[int(np.argmax(widths))][:3]
    expected = style.COLOR_A if difference[np.argmax(np.abs(difference))] > 0 else style.COLOR_B
    np.testing.assert_allclose(colour_of_widest, to_rgb(expected), atol=1e-6)
    legend = [t.get_text() for t in figure.legends[0].get_texts()]
    assert "stronger in Mentored" in legend and "stronger in Control" in legend


def test_points_plot_shows_groups_and_means(example_model, caplog):
    figure = render_quietly(example_model.plot_points, caplog)
    ax = figure.axes[0]
    legend = [t.get_text() for t in figure.legends[0].get_texts()]
    n_m = int((example_model.unit_values("Condition") == "Mentored").sum())
    assert f"Mentored (n = {n_m})" in legend and "Control mean, 95% CI" in legend
    scattered = sum(len(c.get_offsets()) for c in ax.collections if len(c.get_offsets()) > 1)
    assert scattered == len(example_model.points)
    assert ax.get_xlabel() == example_model.axis_label("MR1")


@pytest.mark.parametrize("n_codes, directed", [(20, False), (12, True)])
def test_crowded_networks_keep_labels_apart(caplog, n_codes, directed):
    table, codes = crowded_table(n_codes)
    model = analysis.fit_ena(table, "who", "conv", codes, directed=directed,
                             groups=("arm", "left", "right"), rotation="svd")
    figure = render_quietly(lambda: model.plot_network(), caplog)
    pairs, boxes = overlapping_label_pairs(figure)
    assert len(boxes) == n_codes and pairs == []
    frame = figure.axes[0].get_window_extent()
    for _, box in boxes:
        assert frame.x0 - 1 <= box.x0 and box.x1 <= frame.x1 + 1
        assert frame.y0 - 1 <= box.y0 and box.y1 <= frame.y1 + 1
    render_quietly(lambda: model.plot_points(groups=None), caplog)


def test_plot_selector_errors(example_model):
    with pytest.raises(ValueError, match="at most one"):
        example_model.plot_network(unit=example_model.points.index[0], group=("Condition", "Control"))
    with pytest.raises(ValueError, match="^weights: expected 28"):
        example_model.plot_network(weights=np.ones(5))
    with pytest.raises(ValueError, match="^dims: no dimension named 'SVD9'"):
        example_model.plot_points(dims=("MR1", "SVD9"))
    with pytest.raises(ValueError, match="^group: no unit has Condition = 'Placebo'"):
        example_model.plot_network(group=("Condition", "Placebo"))


def test_shipped_data_is_reproduced_by_its_generator():
    shipped = datasets.example_path().read_text(encoding="utf-8")
    assert datasets.example_csv_text() == shipped
    assert len(shipped.encode()) < 300_000


def test_shipped_data_design():
    table = datasets.load_example()
    assert list(table.columns) == ["Condition", "Team", "Activity", "Line", "Speaker",
                                   *datasets.EXAMPLE_CODES, "Text"]
    assert table["Text"].notna().all() and table["Text"].str.len().min() > 3
    assert set(table["Condition"]) == {"Control", "Mentored"}
    assert table[datasets.EXAMPLE_CODES].isin([0, 1]).all().all()
    # Several speakers per conversation, each speaker in one team and condition.
    speakers = table.groupby(["Team", "Activity"])["Speaker"].nunique()
    assert speakers.min() >= 3
    assert (table.groupby("Speaker")[["Team", "Condition"]].nunique() == 1).all().all()
    # Lines are numbered 1..n in file order inside each conversation.
    numbered = table.groupby(["Team", "Activity"])["Line"].apply(lambda s: list(s) == list(range(1, len(s) + 1)))
    assert numbered.all()
    # The planted pairs co-occur (on a line, or a line and the reply to it) more
    # often in their condition.
    same_conversation = (table[["Team", "Activity"]].shift(-1) == table[["Team", "Activity"]]).all(axis=1)
    for condition, pairs in datasets.PLANTED_PAIRS.items():
        other = table["Condition"] != condition
        for a, b in pairs:
            reply = table[b].shift(-1, fill_value=0) * same_conversation
            together = table[a] * np.maximum(table[b], reply)
            assert together[~other].mean() > 1.5 * together[other].mean()
    # The planted change: Mentored teams' pairs grow from Brainstorm to Review,
    # Control's rate stays where it was.
    for condition, pairs in datasets.PLANTED_PAIRS.items():
        rows = table[table["Condition"] == condition]
        rate = {activity: sum((lines[a] * lines[b]).mean() for a, b in pairs)
                for activity, lines in rows.groupby("Activity")}
        if condition == "Mentored":
            assert rate["Brainstorm"] < rate["Prototype"] < rate["Review"]
            assert rate["Review"] > 1.8 * rate["Brainstorm"]
        else:
            assert max(rate.values()) < 1.8 * min(rate.values())


def test_single_unit_group_draws_its_mean_without_an_interval(caplog):
    table, codes = crowded_table(6, seed=2)
    table.loc[table["who"] == table["who"].iloc[0], "arm"] = "solo"
    model = analysis.fit_ena(table, "who", "conv", codes, rotation="svd")
    figure = render_quietly(lambda: model.plot_points(groups=("arm", "left", "solo")), caplog)
    legend = [t.get_text() for t in figure.legends[0].get_texts()]
    assert "solo (n = 1)" in legend
    render_quietly(lambda: model.plot_network(difference=("arm", "solo", "left")), caplog)


def test_many_units_are_drawn_as_a_density_under_the_group_means(caplog):
    rng = np.random.default_rng(3)
    n_units, per_unit = plots.DENSE_UNITS + 1_000, 3
    unit = np.repeat(np.arange(n_units), per_unit)
    codes = [f"c{k}" for k in range(4)]
    table = pd.DataFrame((rng.random((len(unit), 4)) < 0.4).astype(int), columns=codes)
    table["who"] = [f"u{k}" for k in unit]
    table["conv"] = unit // 2
    table["arm"] = np.where(unit < 2_500, "left", "right")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # no rank correlation at this size
        model = analysis.fit_ena(table, "who", "conv", codes, rotation="svd")
    figure = render_quietly(lambda: model.plot_points(groups=("arm", "left", "right")), caplog)
    ax = figure.axes[0]
    # No marker per unit: one image of densities, the means drawn over it.
    assert all(len(collection.get_offsets()) < 10 for collection in ax.collections)
    (image,) = ax.get_images()
    x0, x1, y0, y1 = image.get_extent()
    xy = model.points.iloc[:, :2].to_numpy()
    assert x0 <= xy[:, 0].min() and xy[:, 0].max() <= x1 and y0 <= xy[:, 1].min() and xy[:, 1].max() <= y1
    covered = int((np.asarray(image.get_array())[..., 3] > 0).sum())
    assert 0 < covered <= n_units
    legend = [t.get_text() for t in figure.legends[0].get_texts()]
    assert {"left (n = 2,500)", "right (n = 3,500)", "left mean, 95% CI"} <= set(legend)
