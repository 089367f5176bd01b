"""The interactive report in a real browser: headless Chromium with no network.

One browser for the module. Chromium and its driver come from Debian
(``chromium``, ``chromium-driver``; scripts/setup.sh installs them when run as
root) and Selenium from PyPI. Screenshots are kept in build/test-artifacts/.
"""

import io
import json
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from pyliborvik import analysis, datasets, report
from pyliborvik.viz import interactive

ARTIFACTS = Path(__file__).resolve().parents[2] / "build" / "test-artifacts"
XSS_UNIT = '<img src=x onerror="window.__orvikXss=1">'
XSS_CLOSE = "</script><script>window.__orvikXss=2</script>"
XSS_GROUP = "<i>Control</i> & $x$"
XSS_CODE = '<b onmouseover="window.__orvikXss=3">Data</b>'


@pytest.fixture(scope="module")
def browser(chromium):
    # No network: every request goes to a proxy that does not exist.
    return chromium(["--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
                     "--host-resolver-rules=MAP * ~NOTFOUND"])


def open_page(browser, path):
    """Load the file; return the console errors and the URLs it requested."""
    browser.get_log("browser")
    browser.get_log("performance")
    browser.get(path.resolve().as_uri())
    browser.execute_script("return new Promise(r => requestAnimationFrame(() => setTimeout(r, 50)))")
    errors = [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    requested = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requested.append(message["params"]["request"]["url"])
    return errors, requested


def pixel_of(browser, plot, curve, point):
    """Viewport coordinates of a plotted point (plotly's own axis mapping)."""
    return browser.execute_script("""
        const [sel, curve, point] = arguments;
        const gd = document.querySelector(sel), trace = gd._fullData[curve];
        const xa = gd._fullLayout.xaxis, ya = gd._fullLayout.yaxis, box = gd.getBoundingClientRect();
        return [box.left + xa._offset + xa.l2p(trace.x[point]), box.top + ya._offset + ya.l2p(trace.y[point])];
    """, plot, curve, point)


def hover_at(browser, plot, curve, point):
    """Move the mouse onto a point and return the hover label's text."""
    x, y = pixel_of(browser, plot, curve, point)
    actions = ActionBuilder(browser)
    actions.pointer_action.move_to_location(int(round(x)), int(round(y)))
    actions.perform()
    return browser.execute_script("""
        return new Promise(done => setTimeout(() => done(
            document.querySelector(arguments[0] + ' .hoverlayer').textContent), 150));""", plot)


def fx_hover(browser, plot, curve, point):
    """Hover a point through plotly's own hover call; return the hover label's text."""
    return browser.execute_script("""
        const [sel, curve, point] = arguments, gd = document.querySelector(sel);
        Plotly.Fx.unhover(gd);
        // plotly ignores a hover that follows the last one too closely.
        return new Promise(done => setTimeout(() => {
            Plotly.Fx.hover(gd, [{curveNumber: curve, pointNumber: point}]);
            done(gd.querySelector('.hoverlayer').textContent);
        }, 120));""", plot, curve, point)


def trace_index(browser, plot, name):
    names = browser.execute_script(
        "return document.querySelector(arguments[0]).data.map(t => t.name || '')", plot)
    return names.index(name)


def shown_points(browser):
    return browser.execute_script("return document.querySelectorAll('.orvik-points .scatterlayer .point').length")


def save_screenshot(browser, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / name
    browser.save_screenshot(str(path))
    print(f"screenshot: {path}")


def isolated_unit(points):
    """Row of the unit farthest from every other unit, so that the mouse finds only it."""
    from scipy.spatial import cKDTree

    xy = points.to_numpy()
    distance, _ = cKDTree(xy).query(xy, k=2)
    return int(distance[:, 1].argmax())


def coloured_share(png):
    """Share of pixels that are not (near) white in a PNG screenshot."""
    import matplotlib.image

    pixels = matplotlib.image.imread(io.BytesIO(png), format="png")[..., :3]
    return float((pixels.min(axis=2) < 0.9).mean())


@pytest.fixture(scope="module")
def example_report(tmp_path_factory):
    table = datasets.load_example()
    model = analysis.fit_ena(table, ["Condition", "Speaker"], ["Team", "Activity"],
                             datasets.EXAMPLE_CODES, groups=("Condition", "Mentored", "Control"))
    path = model.to_html(tmp_path_factory.mktemp("report") / "report.html", data_name="design_teams.csv")
    return model, path


def test_report_opens_offline_and_draws_both_plots(browser, example_report):
    model, path = example_report
    errors, requested = open_page(browser, path)
    assert errors == []
    assert requested and all(url.startswith("file:") for url in requested)
    n_edges = model.line_weights.shape[1]
    assert browser.execute_script(
        "return document.querySelectorAll('.orvik-network .scatterlayer .trace .js-line').length") >= n_edges
    assert shown_points(browser) == len(model.points) + 2  # the units and two group means
    for plot in (".orvik-network", ".orvik-points"):
        assert coloured_share(browser.find_element(By.CSS_SELECTOR, plot).screenshot_as_png) > 0.02
    assert "Goodness of fit" in browser.find_element(By.TAG_NAME, "body").text
    save_screenshot(browser, "report.png")


def test_hovering_a_point_shows_its_unit(browser, example_report):
    model, path = example_report
    open_page(browser, path)
    row = isolated_unit(model.points)
    condition, speaker = model.points.index[row]
    column = model.points.index.get_level_values("Condition")
    curve = trace_index(browser, ".orvik-points", f"{condition} (n = {int((column == condition).sum())})")
    point = int((np.flatnonzero(column == condition) == row).nonzero()[0][0])
    text = hover_at(browser, ".orvik-points", curve, point)
    x, y = model.points.iloc[row]
    assert f"{condition} · {speaker}" in text
    assert f"Condition: {condition}" in text
    assert f"MR1: {x:.4f}" in text and f"SVD2: {y:.4f}" in text
    save_screenshot(browser, "report-hover.png")


def test_hovering_a_connection_shows_its_weight(browser, example_report):
    model, path = example_report
    open_page(browser, path)
    weights = model.line_weights
    mentored = (model.points.index.get_level_values("Condition") == "Mentored")
    difference = weights[mentored].mean() - weights[~mentored].mean()
    strongest = int(np.abs(difference.to_numpy()).argmax())
    text = fx_hover(browser, ".orvik-network", strongest, 8)
    stronger = "Mentored" if difference.iloc[strongest] > 0 else "Control"
    assert difference.index[strongest] in text
    assert f"weight: {difference.iloc[strongest]:.4f} (stronger in {stronger})" in text


def test_slider_hides_weak_connections_and_chooser_changes_network(browser, example_report):
    model, path = example_report
    open_page(browser, path)
    weights = model.line_weights
    chooser = browser.find_element(By.CSS_SELECTOR, ".orvik-view")
    chooser.find_element(By.XPATH, "option[. = 'Mean network of all units']").click()
    mean = weights.mean().to_numpy()
    limit = float(np.sort(np.abs(mean))[len(mean) // 2])
    visible = browser.execute_script("""
        const slider = document.querySelector('.orvik-threshold');
        slider.value = String(arguments[0]);
        slider.dispatchEvent(new Event('input'));
        const gd = document.querySelector('.orvik-network');
        return gd.data.slice(0, arguments[1]).map(t => t.visible !== false);""",
        limit, weights.shape[1])
    # The slider's step rounds the limit; count against the value it took.
    taken = float(browser.find_element(By.CSS_SELECTOR, ".orvik-threshold").get_attribute("value"))
    assert visible == list(np.abs(mean) >= taken)
    assert 0 < sum(visible) < len(visible)
    shown = browser.find_element(By.CSS_SELECTOR, ".orvik-threshold-text").text
    assert f"({sum(visible)} of {len(visible)} shown)" in shown
    text = fx_hover(browser, ".orvik-network", int(np.abs(mean).argmax()), 8)
    assert f"weight: {mean.max():.4f}" in text


def test_clicking_a_legend_entry_hides_and_shows_a_group(browser, example_report):
    model, path = example_report
    open_page(browser, path)
    n_control = int((model.points.index.get_level_values("Condition") == "Control").sum())
    before = shown_points(browser)
    entry = (f"//*[contains(@class,'orvik-points')]//*[contains(@class,'legend')]"
             f"//*[contains(@class,'traces')][.//*[text()='Control (n = {n_control})']]//*[@class='legendtoggle']")
    # plotly acts on a legend click once the double-click delay has passed.
    browser.find_element(By.XPATH, entry).click()
    hidden = before - n_control - 1  # its units and its mean
    WebDriverWait(browser, 5).until(lambda _: shown_points(browser) == hidden)
    browser.find_element(By.XPATH, entry).click()
    WebDriverWait(browser, 5).until(lambda _: shown_points(browser) == before)


def test_names_from_the_data_run_nothing_and_show_literally(browser, tmp_path):
    table = datasets.load_example()
    speakers = table["Speaker"].unique()
    table["Speaker"] = table["Speaker"].replace({speakers[0]: XSS_UNIT, speakers[1]: XSS_CLOSE})
    table["Condition"] = table["Condition"].replace({"Control": XSS_GROUP})
    table = table.rename(columns={"Data": XSS_CODE})
    codes = [XSS_CODE] + datasets.EXAMPLE_CODES[1:]
    model = analysis.fit_ena(table, ["Condition", "Speaker"], ["Team", "Activity"], codes,
                             groups=("Condition", "Mentored", XSS_GROUP))
    path = model.to_html(tmp_path / "report.html", data_name=XSS_UNIT)
    errors, requested = open_page(browser, path)
    assert errors == []
    assert all(url.startswith("file:") for url in requested)  # the <img> asked for nothing
    assert browser.execute_script("return window.__orvikXss === undefined")
    assert browser.title == f"Epistemic network analysis of {XSS_UNIT}"

    units = model.points.index
    for name in (XSS_UNIT, XSS_CLOSE):
        row = [k for k, (_, speaker) in enumerate(units) if speaker == name][0]
        condition = units[row][0]
        column = units.get_level_values("Condition")
        curve = trace_index(browser, ".orvik-points",
                            interactive.plot_text(f"{condition} (n = {int((column == condition).sum())})"))
        point = int((np.flatnonzero(column == condition) == row).nonzero()[0][0])
        text = fx_hover(browser, ".orvik-points", curve, point)
        assert f"{condition} · {name}" in text
    legend = browser.find_element(By.CSS_SELECTOR, ".orvik-points .legend").text
    assert XSS_GROUP in legend
    labels = [element.text for element in browser.find_elements(By.CSS_SELECTOR, ".orvik-network .textpoint")]
    assert XSS_CODE in labels
    body = browser.find_element(By.TAG_NAME, "body").text
    assert f"units with Condition = {XSS_GROUP}" in body
    options = [o.text for o in browser.find_elements(By.CSS_SELECTOR, ".orvik-view option")]
    assert f"Mean network of Condition = {XSS_GROUP}" in options
    assert browser.execute_script("return document.querySelectorAll('img, i, b').length") == 0


def test_ten_thousand_units_open_and_answer(browser, tmp_path):
    rng = np.random.default_rng(5)
    n_units, per_unit = 10_000, 6
    codes = [f"C{k}" for k in range(8)]
    unit = np.repeat(np.arange(n_units), per_unit)
    table = pd.DataFrame((rng.random((unit.size, len(codes))) < 0.25).astype(int), columns=codes)
    table["unit"] = [f"unit{k:05d}" for k in unit]
    table["arm"] = np.where(unit % 2 == 0, "A", "B")
    table["conv"] = unit // 2
    model = analysis.fit_ena(table, ["arm", "unit"], "conv", codes, groups=("arm", "A", "B"))
    path = model.to_html(tmp_path / "report.html")
    # Beyond plotly.js, about a hundred bytes per unit.
    assert path.stat().st_size - len(interactive.plotly_js()) < 150 * n_units
    errors, _ = open_page(browser, path)
    assert errors == []
    assert browser.execute_script("return document.querySelector('.orvik-points').data[0].type") == "scattergl"
    assert coloured_share(browser.find_element(By.CSS_SELECTOR, ".orvik-points").screenshot_as_png) > 0.05
    row = isolated_unit(model.points)
    arm, name = model.points.index[row]
    curve = trace_index(browser, ".orvik-points", f"{arm} (n = {n_units // 2:,})")
    point = int((np.flatnonzero(model.points.index.get_level_values("arm") == arm) == row).nonzero()[0][0])
    assert f"{arm} · {name}" in hover_at(browser, ".orvik-points", curve, point)


def test_notebook_display_draws_each_model_once_plotly_is_loaded(browser, example_report, tmp_path):
    model, _ = example_report
    svd = model.networks.fit(dims=2)
    # Two models shown in one notebook: plotly.js arrives with the first output only once it is needed.
    page = tmp_path / "notebook.html"
    page.write_text(f"<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>"
                    f"{interactive.notebook_html(model)}{interactive.notebook_html(svd)}</body></html>", encoding="utf-8")
    errors, requested = open_page(browser, page)
    assert errors == []
    assert all(url.startswith("file:") for url in requested)
    counts = browser.execute_script(
        "return [...document.querySelectorAll('.orvik-points')].map(gd => gd.querySelectorAll('.point').length)")
    assert counts == [len(model.points) + 2, len(svd.points)]


def test_trajectories_show_each_groups_path_with_its_slices(browser, tmp_path):
    table = datasets.load_example()
    model = analysis.fit_ena(table, ["Condition", "Speaker"], ["Team", "Activity"], datasets.EXAMPLE_CODES,
                             groups=("Condition", "Mentored", "Control"), slices="Activity")
    path = model.to_html(tmp_path / "report.html", data_name="design_teams.csv")
    errors, requested = open_page(browser, path)
    assert errors == []
    assert all(url.startswith("file:") for url in requested)
    # Each group's mean per activity, by a plain group-by of the unit–slice points.
    means = model.points.groupby(["Condition", "Activity"]).agg(["mean", "size"])
    order = ["Brainstorm", "Prototype", "Review"]
    for condition in ("Mentored", "Control"):
        n = int(means.loc[(condition, order[0]), ("MR1", "size")])
        curve = trace_index(browser, ".orvik-trajectories", f"{condition} (n = {n})")
        drawn = browser.execute_script(
            "const t = document.querySelector('.orvik-trajectories').data[arguments[0]]; return [t.x, t.y];",
            curve)
        expected = means.loc[[(condition, a) for a in order]]
        np.testing.assert_allclose(drawn[0], expected[("MR1", "mean")], rtol=1e-12)
        np.testing.assert_allclose(drawn[1], expected[("SVD2", "mean")], rtol=1e-12)
        text = fx_hover(browser, ".orvik-trajectories", curve, 2)
        review = expected.loc[(condition, "Review")]
        assert "Activity: Review" in text and f"n = {int(review[('MR1', 'size')])}" in text
        assert f"MR1: {review[('MR1', 'mean')]:.4f}" in text
    paths = browser.find_element(By.CSS_SELECTOR, ".orvik-trajectories")
    assert coloured_share(paths.screenshot_as_png) > 0.02
    body = browser.find_element(By.TAG_NAME, "body").text
    assert "Trajectories over Activity" in body and "Epistemic network analysis was applied to" in body
    browser.execute_script("arguments[0].scrollIntoView()", paths)
    save_screenshot(browser, "report-trajectories.png")
