"""``pyliborvik serve`` in a real browser: headless Chromium against the real server on 127.0.0.1.

The browser reaches only the loopback address (every host name resolves to
nothing). Screenshots are kept in build/test-artifacts/.
"""

from pathlib import Path
from urllib.parse import parse_qs, urlparse

import numpy as np
import pandas as pd
import pytest
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from pyliborvik import InputError, accumulate_networks, fit_ena, read_table
from pyliborvik.datasets import EXAMPLE_CODES, example_path

ARTIFACTS = Path(__file__).resolve().parents[2] / "build" / "test-artifacts"
GROUPS = ("Condition", "Mentored", "Control")
# Every host name resolves to nothing; the server's address is an IP literal.
ONLY_LOOPBACK = "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"
XSS_UNIT = '<img src=x onerror="window.__orvikXss=1">'
XSS_GROUP = "<i>B</i> & $x$"
XSS_CODE = '<b onmouseover="window.__orvikXss=2">A</b>'
XSS_TEXT = "</script><script>window.__orvikXss=3</script>"


@pytest.fixture(scope="module")
def server(app_server):
    return app_server()


@pytest.fixture(scope="module")
def browser(chromium):
    return chromium([ONLY_LOOPBACK])


@pytest.fixture(scope="module")
def expected():
    """The same fit through the library's own call."""
    return fit_ena(example_path(), ["Condition", "Speaker"], ["Team", "Activity"], EXAMPLE_CODES, groups=GROUPS)


def wait(browser, condition, *arguments, seconds=60):
    try:
        return WebDriverWait(browser, seconds, poll_frequency=0.1).until(
            lambda _: browser.execute_script(condition, *arguments))
    except TimeoutException:
        said = browser.execute_script("return Array.from(document.querySelectorAll('.message, .status, #unit-name'))"
                                      ".map(e => e.id + ': ' + e.textContent).filter(t => !t.endsWith(': '))")
        raise AssertionError(f"not reached: {condition}; the page says {said}") from None


def upload(browser, path):
    """Open a file through the page's file chooser; wait for its preview or a refusal."""
    browser.execute_script("document.getElementById('preview').textContent = '';"
                           "document.getElementById('data-message').textContent = ''")
    browser.find_element(By.ID, "table-file").send_keys(str(path))
    wait(browser, "return document.getElementById('preview').textContent.startsWith(arguments[0] + ':')"
                  " || document.getElementById('data-message').textContent !== ''", path.name)


def check(browser, list_id, names):
    for name in names:
        box = browser.find_element(By.CSS_SELECTOR, f"#{list_id} input[value='{name}']")
        if not box.is_selected():
            box.click()


def checked(browser, list_id):
    return browser.execute_script(
        f"return Array.from(document.querySelectorAll('#{list_id} input:checked')).map(b => b.value)")


def choose_example_settings(browser):
    check(browser, "units", ["Condition", "Speaker"])
    check(browser, "conversation", ["Team", "Activity"])
    Select(browser.find_element(By.ID, "groups")).select_by_value("Condition")
    wait(browser, "return document.querySelectorAll('#group_values input').length === 2")
    check(browser, "group_values", GROUPS[1:])


def run_and_wait(browser):
    browser.find_element(By.ID, "run").click()
    wait(browser, "return document.querySelector('#plots .orvik-report[data-drawn]') !== null"
                  " || document.getElementById('model-message').textContent !== ''")
    message = browser.find_element(By.ID, "model-message").text
    assert message == ""


def table_values(browser, title):
    """The numbers of one statistics table: rows of the data-value of each numeric cell, by column."""
    return browser.execute_script("""
        const box = document.querySelector(`#tables [data-table="${arguments[0]}"]`);
        const header = Array.from(box.querySelectorAll('th')).map(th => th.textContent);
        return Array.from(box.querySelectorAll('tbody tr')).map(tr => Object.fromEntries(
            Array.from(tr.children).map((td, k) => [header[k], td.dataset.value ?? td.textContent])));
    """, title)


def pixel_of(browser, plot, curve, point):
    """Viewport coordinates of a plotted point (plotly's own axis mapping)."""
    return browser.execute_script("""
        const [sel, curve, point] = arguments;
        const gd = document.querySelector(sel), trace = gd._fullData[curve];
        const xa = gd._fullLayout.xaxis, ya = gd._fullLayout.yaxis, box = gd.getBoundingClientRect();
        return [box.left + xa._offset + xa.l2p(trace.x[point]), box.top + ya._offset + ya.l2p(trace.y[point])];
    """, plot, curve, point)


def click_at(browser, plot, curve, point):
    browser.execute_script("""document.querySelector(arguments[0]).scrollIntoView({block: 'center'});
        return new Promise(r => requestAnimationFrame(() => setTimeout(r, 300)))""", plot)
    x, y = pixel_of(browser, plot, curve, point)
    actions = ActionBuilder(browser)
    # plotly clicks the point its hover found: hover first.
    actions.pointer_action.move_to_location(int(round(x)), int(round(y))).pause(0.3).click()
    actions.perform()


def isolated_unit(points):
    """Row of the unit farthest from every other unit, so that a click finds only it."""
    from scipy.spatial import cKDTree

    xy = points.to_numpy()
    distance, _ = cKDTree(xy).query(xy, k=2)
    return int(distance[:, 1].argmax())


def trace_of_point(browser, unit_name):
    """(curve, point) of the unit's marker in the points plot, found by its hover text."""
    return browser.execute_script("""
        const gd = document.querySelector('#plots .orvik-points');
        for (let c = 0; c < gd.data.length; c++) {
            const at = (gd.data[c].text || []).indexOf(arguments[0]);
            if (at >= 0) return [c, at];
        }
        return null;""", unit_name)


def save_screenshot(browser, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(ARTIFACTS / name))


def test_upload_run_explore_and_reload(browser, server, expected):
    browser.get(server.address)
    assert "token" not in browser.current_url  # moved into the cookie
    upload(browser, example_path())
    # The 0/1 columns are the codes; Line (1, 2, ... never 0) is not.
    assert checked(browser, "codes") == EXAMPLE_CODES
    choose_example_settings(browser)
    run_and_wait(browser)

    n_edges = expected.line_weights.shape[1]
    drawn = browser.execute_script("""
        return [document.querySelectorAll('#plots .orvik-network .scatterlayer .trace .js-line').length,
                document.querySelectorAll('#plots .orvik-points .scatterlayer .point').length]""")
    assert drawn[0] >= n_edges and drawn[1] == len(expected.points) + 2  # units and two group means

    compared = expected.compare()
    shown = table_values(browser, "Group comparison")
    assert [(row["dimension"], row["group_a"], row["group_b"]) for row in shown] == list(compared.index)
    for row, (_, want) in zip(shown, compared.iterrows()):
        for column in ("mean_a", "mean_b", "t", "df", "p_t", "cohens_d", "U", "p_U", "effect_r"):
            np.testing.assert_allclose(float(row[column]), want[column], rtol=1e-12, atol=1e-15)
    fit = table_values(browser, "Goodness of fit")
    np.testing.assert_allclose([float(row["r"]) for row in fit], expected.goodness_of_fit["r"], rtol=1e-12)
    save_screenshot(browser, "app.png")

    # A unit, then a connection of its network.
    row = isolated_unit(expected.points)
    condition, speaker = expected.points.index[row]
    click_at(browser, "#plots .orvik-points", *trace_of_point(browser, f"{condition} · {speaker}"))
    wait(browser, f"return document.getElementById('unit-name').textContent === '{condition} · {speaker}'")
    wait(browser, "return document.querySelector('#plots .orvik-report[data-drawn]') !== null")
    assert browser.find_element(By.CSS_SELECTOR, "#plots .orvik-view").get_attribute("value") == str(
        browser.execute_script("return document.querySelector('#plots .orvik-view').options.length - 1"))
    networks = accumulate_networks(example_path(), ["Condition", "Speaker"], ["Team", "Activity"], EXAMPLE_CODES)
    weights = networks.connections.loc[(condition, speaker)]
    edge = int(np.argmax(weights.to_numpy()))
    click_at(browser, "#plots .orvik-network", edge, 8)
    wait(browser, "return document.getElementById('lines-table') !== null")
    summary = browser.find_element(By.ID, "lines-summary").text
    assert summary.startswith(f"{condition} · {speaker}: {weights.index[edge]} = {weights.iloc[edge]:g} ")
    lines = networks.lines((condition, speaker), weights.index[edge])
    texts = browser.execute_script(
        "return Array.from(document.querySelectorAll('#lines-table tbody tr td:last-child')).map(td => td.textContent)")
    assert texts == list(lines["Text"])
    save_screenshot(browser, "app-lines.png")

    # The address holds the view: a reload (or the link in another tab) reopens it.
    address = browser.current_url
    assert "unit=" in address and "run=1" in address
    browser.get(address)
    wait(browser, f"return document.getElementById('unit-name').textContent === '{condition} · {speaker}'")
    assert parse_qs(urlparse(browser.current_url).query)["group_values"] == list(GROUPS[1:])
    again = table_values(browser, "Group comparison")
    np.testing.assert_allclose([float(row["mean_a"]) for row in again], compared["mean_a"], rtol=1e-12)


def test_malformed_csv_shows_the_readers_message(browser, server, tmp_path, monkeypatch):
    path = tmp_path / "broken.csv"
    path.write_text("unit,conv,A,B\nu1,c1,1,0\nu2,c1,0,1,7\nu3,c2,1,1\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(InputError) as refused:
        read_table("broken.csv")
    browser.get(server.address)
    upload(browser, path)
    message = browser.find_element(By.ID, "data-message").text
    # The reader's own words, naming the file as the browser gave it (never the server's copy).
    assert message == str(refused.value)
    assert "line 3 of 'broken.csv'" in message


def test_hostile_labels_stay_inert(browser, server, tmp_path):
    rng = np.random.default_rng(3)
    rows = []
    for conversation in range(6):
        group = "A" if conversation % 2 else XSS_GROUP
        for line in range(12):
            speaker = f"{XSS_UNIT}{conversation % 3}" if line % 2 else f"s{conversation % 3}"
            codes = (rng.random(3) < 0.5).astype(int)
            rows.append({"unit": speaker, "group": group, "conv": conversation,
                         XSS_CODE: codes[0], "C": codes[1], "D": codes[2], "text": XSS_TEXT})
    path = tmp_path / "hostile.csv"
    pd.DataFrame(rows).to_csv(path, index=False)
    browser.get(server.address)
    upload(browser, path)
    assert checked(browser, "codes") == [XSS_CODE, "C", "D"]
    check(browser, "units", ["group", "unit"])
    check(browser, "conversation", ["conv"])
    Select(browser.find_element(By.ID, "groups")).select_by_value("group")
    wait(browser, "return document.querySelectorAll('#group_values input').length === 2")
    run_and_wait(browser)
    shown = browser.execute_script("""
        const points = document.querySelector('#plots .orvik-points');
        return {xss: window.__orvikXss === undefined ? null : window.__orvikXss,
                images: document.querySelectorAll('img').length,
                bold: document.querySelectorAll('#plots b[onmouseover], #preview b, #tables b').length,
                preview: document.getElementById('preview').textContent,
                legend: points.querySelector('.legend').textContent,
                command: document.getElementById('command').textContent}""")
    assert shown["xss"] is None and shown["images"] == 0 and shown["bold"] == 0
    assert XSS_UNIT in shown["preview"] and XSS_TEXT in shown["preview"]
    assert XSS_GROUP in shown["legend"]
    assert XSS_CODE in shown["command"]
    # The lines of a hostile unit, with its hostile text.
    click_at(browser, "#plots .orvik-points", *trace_of_point(browser, browser.execute_script(
        "return document.querySelector('#plots .orvik-points').data.find(t => (t.text || []).length).text[0]")))
    wait(browser, "return document.querySelector('#plots .orvik-view').options.length > 0"
                  " && document.getElementById('unit-name').textContent !== '(none chosen)'")
    wait(browser, "return document.querySelector('#plots .orvik-report[data-drawn]') !== null")
    for edge in range(3):
        click_at(browser, "#plots .orvik-network", edge, 8)
        wait(browser, "return document.getElementById('lines-summary').textContent.includes('unnormalized')")
        if browser.execute_script("return document.querySelectorAll('#lines-table tbody tr').length"):
            break
    assert browser.execute_script(
        "return Array.from(document.querySelectorAll('#lines-table td')).some(td => td.textContent === arguments[0])",
        XSS_TEXT)
    assert browser.execute_script("return window.__orvikXss === undefined")
    save_screenshot(browser, "app-hostile.png")


def test_two_sessions_do_not_see_each_others_tables(chromium, browser, server):
    browser.get(server.address)
    upload(browser, example_path())
    mine = browser.execute_script(
        "return Array.from(document.querySelectorAll('#table-choice option')).map(o => o.value)")
    other = chromium([ONLY_LOOPBACK])
    # The first browser's address, settings and table id included, opened with the token in a second browser.
    other.get(server.address + "&" + browser.current_url.split("?", 1)[1])
    wait(other, "return document.getElementById('data-message').textContent !== ''")
    assert other.execute_script(
        "return Array.from(document.querySelectorAll('#table-choice option')).map(o => o.value)") == [""]
    assert other.find_element(By.ID, "preview").text == ""
    assert "not open in this browser session" in other.find_element(By.ID, "data-message").text
    assert mine and all(value.startswith("t") for value in mine)
