"""The interactive report's page and plot data: values from the model, data shown as text."""

import json
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from pyliborvik import analysis, datasets, report
from pyliborvik.viz import interactive

HOSTILE = ['<img src=x onerror="window.__orvikXss=1">', "</script><script>window.__orvikXss=2</script>",
           "a & b <!-- \u2028\u2029 $x$ <br> &amp;"]


@pytest.fixture(scope="module")
def example_model():
    table = datasets.load_example()
    return analysis.fit_ena(table, ["Condition", "Speaker"], ["Team", "Activity"],
                            datasets.EXAMPLE_CODES, groups=("Condition", "Mentored", "Control"))


def hostile_table():
    """The example data with script-like unit, group and code names."""
    table = datasets.load_example()
    speakers = table["Speaker"].unique()
    table["Speaker"] = table["Speaker"].replace({speakers[0]: HOSTILE[0], speakers[1]: HOSTILE[1],
                                                 speakers[2]: HOSTILE[2]})
    table["Condition"] = table["Condition"].replace({"Control": "<i>Control</i> & $x$"})
    return table.rename(columns={"Data": "<b onmouseover=\"window.__orvikXss=3\">Data</b>"})


@pytest.fixture(scope="module")
def hostile_model():
    codes = ["<b onmouseover=\"window.__orvikXss=3\">Data</b>"] + datasets.EXAMPLE_CODES[1:]
    return analysis.fit_ena(hostile_table(), ["Condition", "Speaker"], ["Team", "Activity"], codes,
                            groups=("Condition", "Mentored", "<i>Control</i> & $x$"))


@pytest.mark.parametrize("value", HOSTILE + [{"k": ["</SCRIPT>", 1.5, None]}])
def test_script_json_round_trips_without_closing_the_element(value):
    text = interactive.script_json(value)
    for forbidden in ("<", ">", "&", "\u2028", "\u2029"):
        assert forbidden not in text
    assert json.loads(text) == value


@pytest.mark.parametrize("value, shown", [
    ("<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"),
    ("a & b", "a &amp; b"),
    ("&amp;", "&amp;amp;"),
    ("$x^2$", "&#36;x^2&#36;"),
    ('say "hi"', 'say "hi"'),
    (("Mentored", 3), "('Mentored', 3)"),
])
def test_plot_text_keeps_every_character(value, shown):
    assert interactive.plot_text(value) == shown


def test_points_figure_has_each_groups_units_and_mean_interval(example_model):
    figure = interactive.points_figure(example_model)
    points = example_model.points
    condition = example_model.unit_values("Condition").to_numpy()
    traces = {trace["name"]: trace for trace in figure["data"]}
    level = example_model.conf_level
    for value in ("Mentored", "Control"):
        mine = points[condition == value]
        units = traces[f"{value} (n = {len(mine)})"]
        assert units["type"] == "scatter"
        np.testing.assert_allclose(units["x"], mine["MR1"], rtol=1e-15)
        np.testing.assert_allclose(units["y"], mine["SVD2"], rtol=1e-15)
        assert units["text"] == [f"{a} · {b}" for a, b in mine.index]
        assert f"Condition: {value}" in units["hovertemplate"]

        mean = traces[f"{value} mean, 95% CI"]
        half = stats.t.ppf(0.5 + level / 2, len(mine) - 1) * mine.std(ddof=1) / np.sqrt(len(mine))
        np.testing.assert_allclose([mean["x"][0], mean["y"][0]], mine.mean(), rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose([mean["error_x"]["array"][0], mean["error_y"]["arrayminus"][0]],
                                   half, rtol=1e-9)
        assert units["legendgroup"] == mean["legendgroup"]  # one legend click hides both


def test_network_views_weigh_connections_by_group_means(example_model):
    weights = example_model.line_weights
    condition = example_model.unit_values("Condition").to_numpy()
    mentored = weights[condition == "Mentored"].mean()
    control = weights[condition == "Control"].mean()
    views = {view["label"]: view for view in interactive.network_views(example_model)}
    assert list(views) == ["Mentored − Control: difference of mean networks (Condition)",
                           "Mean network of Condition = Mentored", "Mean network of Condition = Control",
                           "Mean network of all units"]
    difference = views["Mentored − Control: difference of mean networks (Condition)"]
    np.testing.assert_allclose(difference["weights"], mentored - control, atol=1e-15)
    blue, vermillion = "#0072B2", "#D55E00"
    assert difference["color"] == [blue if d >= 0 else vermillion for d in mentored - control]
    np.testing.assert_allclose(views["Mean network of all units"]["weights"], weights.mean(), atol=1e-15)

    data = interactive.network_data(example_model)
    labels = [label.replace("&amp;", "&") for label in data["edges"]["label"]]
    assert labels == list(weights.columns)
    codes = list(example_model.nodes.index)
    for label, a, b in zip(labels, data["edges"]["from"], data["edges"]["to"]):
        assert label == f"{codes[a]} & {codes[b]}"
    np.testing.assert_allclose(data["nodes"]["x"], example_model.nodes["MR1"], rtol=1e-15)


def test_svd_model_without_groups_shows_all_units(example_model):
    model = example_model.networks.fit(dims=3)
    figure = interactive.points_figure(model, dims=("SVD3", "SVD1"))
    assert [trace["name"] for trace in figure["data"]] == [f"units (n = {len(model.points)})"]
    np.testing.assert_allclose(figure["data"][0]["x"], model.points["SVD3"], rtol=1e-15)
    assert [view["label"] for view in interactive.network_views(model)] == ["Mean network of all units"]
    with pytest.raises(ValueError, match="dims"):
        interactive.points_figure(model, dims=(0, 0))


def test_many_units_draw_with_webgl():
    n = interactive.GL_POINTS + 1
    rng = np.random.default_rng(3)
    table = pd.DataFrame((rng.random((3 * n, 4)) < 0.4).astype(int), columns=list("ABCD"))
    table["unit"] = np.repeat(np.arange(n), 3).astype(str)
    table["conv"] = np.arange(3 * n) // 6
    model = analysis.fit_ena(table, "unit", "conv", list("ABCD"))
    (trace,) = interactive.points_figure(model)["data"]
    assert trace["type"] == "scattergl" and len(trace["x"]) == n


def test_page_shows_hostile_names_only_as_escaped_text(hostile_model):
    blocks = report.report_blocks(hostile_model, hostile_model.compare(), data_name=HOSTILE[0])
    page = interactive.report_html(hostile_model, blocks)
    own = page.replace(interactive.plotly_js(), "")
    assert own.count("<script") == 3  # plotly.js, the data, the drawing code
    for name in HOSTILE + ["<i>Control</i>", "<b onmouseover"]:
        assert name not in own
    data = json.loads(re.search(r'<script type="application/json" class="orvik-data">(.*?)</script>',
                                own, re.S).group(1))
    names = [text for trace in data["points"]["data"] for text in trace.get("text", [])]
    speakers = [name.split(" · ")[1] for name in names]
    for shown in ('&lt;img src=x onerror="window.__orvikXss=1"&gt;',
                  "&lt;/script&gt;&lt;script&gt;window.__orvikXss=2&lt;/script&gt;",
                  "a &amp; b &lt;!-- \u2028\u2029 &#36;x&#36; &lt;br&gt; &amp;amp;"):
        assert speakers.count(shown) == 1
    table = hostile_table()
    n_control = table.loc[table["Condition"] == "<i>Control</i> & $x$", "Speaker"].nunique()
    assert sum(name.startswith("&lt;i&gt;Control&lt;/i&gt; &amp; &#36;x&#36; · ") for name in names) == n_control
    assert "&lt;b onmouseover" in data["network"]["nodes"]["label"][0]
    # The report's own title and cells, escaped for HTML.
    assert "<title>Epistemic network analysis of &lt;img src=x onerror=&quot;" in own
    assert "<td>units with Condition = &lt;i&gt;Control&lt;/i&gt; &amp; $x$</td>" in own
    assert "Comparison of Condition = Mentored (a) and &lt;i&gt;Control&lt;/i&gt; &amp; $x$ (b)" in own


def test_blocks_render_as_markdown_and_html():
    blocks = [report.Heading("Title <x>", 1), report.Paragraph("a & b"),
              report.Table(["name", "n"], [("x|y", "1"), ("<td>", "22")])]
    assert report.markdown(blocks) == ("# Title &lt;x&gt;\n\na & b\n\n| name | n |\n| --- | ---: |\n"
                                       "| x\\|y | 1 |\n| &lt;td&gt; | 22 |\n")
    assert report.html(blocks) == (
        "<h1>Title &lt;x&gt;</h1>\n<p>a &amp; b</p>\n<table><thead><tr><th>name</th><th>n</th></tr>"
        "</thead><tbody><tr><td>x|y</td><td class=\"num\">1</td></tr><tr><td>&lt;td&gt;</td>"
        "<td class=\"num\">22</td></tr></tbody></table>")
    with pytest.raises(TypeError, match="blocks"):
        report.html(["text"])
    command = [report.Code("pyliborvik fit 'a <b>.csv' --out x", "sh")]
    assert report.markdown(command) == "```sh\npyliborvik fit 'a <b>.csv' --out x\n```\n"
    assert report.html(command) == (
        "<pre><code>pyliborvik fit &#x27;a &lt;b&gt;.csv&#x27; --out x</code></pre>")


def test_written_file_is_the_page(example_model, tmp_path):
    path = interactive.write_html(example_model, tmp_path / "report.html")
    page = path.read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and page.rstrip().endswith("</html>")
    own = page.replace(interactive.plotly_js(), "")
    assert not re.search(r"<(script|link|img|iframe)[^>]+(src|href)=", own)  # nothing loaded from elsewhere
    assert "Unit points by Condition" in page
