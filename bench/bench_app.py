"""Benchmark of ``pyliborvik serve``: from opening a CSV in the page to both plots drawn, against
``pyliborvik fit`` on the same file, and how fast the server answers while a fit runs.

The table has 1,000,000 lines by default (10,000 conversations, 12 codes, 2,000
speakers in two conditions). The page runs in headless Chromium against the real
server on 127.0.0.1; runs of the command line and of the page alternate. Peak
memory is each process's resident high-water mark. Target: the page within
1.5 times the command line.

    python bench/bench_app.py [--lines N] [--repeats R] [--screenshot docs/app.png]
"""

from __future__ import annotations

import argparse
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_analysis import make_table  # noqa: E402

CODES = [f"c{k:02d}" for k in range(12)]
SETTINGS = [("units", "condition"), ("units", "speaker"), ("conversation", "conversation"),
            ("groups", "condition"), *[("codes", code) for code in CODES]]


def start_server(*arguments):
    process = subprocess.Popen([sys.executable, "-m", "pyliborvik", "serve", "--port", "0", "--no-browser",
                                *arguments], stdout=subprocess.PIPE, text=True)
    address = re.search(r"open (\S+)", process.stdout.readline()).group(1)
    process.stdout.readline()
    return process, address


def stop_server(process):
    """Ctrl-C; returns the server's peak resident memory in MB (read just before)."""
    status = Path(f"/proc/{process.pid}/status").read_text()
    peak = int(re.search(r"VmHWM:\s+(\d+)", status).group(1)) / 1024
    process.send_signal(2)
    process.wait(30)
    return peak


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                     "--enable-unsafe-swiftshader", "--use-angle=swiftshader",
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def wait(page, condition, seconds=600):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(page, seconds, poll_frequency=0.05).until(lambda _: page.execute_script(condition))


# The command line in a process of its own that reports its own peak memory at the end.
_CLI = ("import resource, sys; from pyliborvik.cli import main; status = main(sys.argv[1:]); "
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss); sys.exit(status)")


def time_cli(path, out):
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", _CLI, "fit", str(path), "--units", "condition,speaker",
                           "--conversation", "conversation", "--codes", ",".join(CODES), "--groups",
                           "condition", "--out", str(out), "--force", "--quiet"],
                          check=True, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    return seconds, int(done.stdout.split()[-1]) / 1024


def time_page(path, page):
    """Seconds from choosing the file in the page to both plots drawn; the server's peak memory."""
    from selenium.webdriver.common.by import By
    from urllib.parse import urlencode

    process, address = start_server()
    try:
        page.get(address + "&" + urlencode(SETTINGS))
        wait(page, "return document.getElementById('run') !== null && window.Plotly !== undefined")
        start = time.perf_counter()
        page.find_element(By.ID, "table-file").send_keys(str(path))
        wait(page, "return document.querySelectorAll('#codes input:checked').length === 12"
                   " && document.querySelectorAll('#group_values input').length === 2")
        page.find_element(By.ID, "run").click()
        wait(page, "return document.querySelector('#plots .orvik-report[data-drawn]') !== null"
                   " && document.querySelectorAll('#plots .orvik-points .scatterlayer, #plots .orvik-points "
                   "canvas').length > 0 || document.getElementById('model-message').textContent !== ''")
        seconds = time.perf_counter() - start
        message = page.find_element(By.ID, "model-message").text
        if message:
            raise SystemExit(f"the page refused the fit: {message}")
    finally:
        peak = stop_server(process)
    return seconds, peak


def responsiveness(path):
    """Response times of a small request while idle and while the server fits the table (ms)."""
    import httpx

    process, address = start_server()
    try:
        client = httpx.Client(base_url=address.split("/?")[0], follow_redirects=True, timeout=600)
        client.get(address)

        def probe(n):
            times = []
            for _ in range(n):
                start = time.perf_counter()
                client.get("/api/state").raise_for_status()
                times.append(1000 * (time.perf_counter() - start))
                time.sleep(0.02)
            return times

        idle = probe(50)
        table = client.post("/api/tables", params={"name": path.name}, content=path.read_bytes()).json()["id"]
        settings = {"table": table, "units": ["condition", "speaker"], "conversation": ["conversation"],
                    "codes": CODES, "groups": "condition"}
        job = client.post("/api/fit", json={"settings": settings}).json()["job"]
        busy = []
        while job["state"] not in ("done", "failed"):
            busy += probe(5)
            job = client.get(f"/api/jobs/{job['id']}").json()
    finally:
        stop_server(process)
    return idle, busy


def screenshot(target):
    """The page on the shipped example, a unit and the lines of one connection shown, saved as `target`."""
    from urllib.parse import urlencode

    from pyliborvik.datasets import EXAMPLE_CODES, example_path

    process, address = start_server(str(example_path()))
    page = browser()
    try:
        query = [("table", "d1"), ("units", "Condition"), ("units", "Speaker"), ("conversation", "Team"),
                 ("conversation", "Activity"), *[("codes", code) for code in EXAMPLE_CODES],
                 ("groups", "Condition"), ("group_values", "Mentored"), ("group_values", "Control"),
                 ("text", "Text"), ("run", "1"), ("unit", "70")]
        page.set_window_size(1400, 1250)
        page.get(address + "&" + urlencode(query))
        wait(page, "return document.getElementById('unit-name').textContent !== '(none chosen)'"
                   " && document.querySelector('#plots .orvik-report[data-drawn]') !== null")
        page.execute_script("""
            const net = document.querySelector('#plots .orvik-network');
            net.emit('plotly_click', {points: [{curveNumber: 0, pointNumber: 8}]});
            document.getElementById('explore-section').scrollIntoView();""")
        wait(page, "return document.getElementById('lines-table') !== null")
        time.sleep(0.5)
        page.save_screenshot(str(target))
    finally:
        page.quit()
        stop_server(process)
    print(f"screenshot: {target}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--screenshot", metavar="PNG", help="also save a screenshot of the page on the example")
    args = parser.parse_args()
    if args.screenshot:
        screenshot(Path(args.screenshot))

    folder = Path(tempfile.mkdtemp(prefix="bench-app-"))
    try:
        path = folder / "lines.csv"
        make_table(args.lines, max(args.lines // 100, 2)).to_csv(path, index=False)
        size = path.stat().st_size / 2**20
        print(f"{args.lines:,} lines, {size:.0f} MB CSV")
        page = browser()
        cli_times, page_times, cli_peak, page_peak = [], [], 0.0, 0.0
        try:
            for _ in range(args.repeats):  # alternate, so that both meet the same machine state
                seconds, peak = time_cli(path, folder / "out")
                cli_times.append(seconds)
                cli_peak = max(cli_peak, peak)
                seconds, peak = time_page(path, page)
                page_times.append(seconds)
                page_peak = max(page_peak, peak)
        finally:
            page.quit()
        idle, busy = responsiveness(path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    best_cli, best_page = min(cli_times), min(page_times)
    print()
    print(f"{'entry':<44} {'seconds':>9} {'peak MB':>9}")
    print(f"{'pyliborvik fit (all files written)':<44} {best_cli:>9.2f} {cli_peak:>9.0f}")
    print(f"{'page: file chosen to both plots drawn':<44} {best_page:>9.2f} {page_peak:>9.0f}")
    print(f"{'page / command line':<44} {best_page / best_cli:>9.2f}   (target <= 1.5)")
    print()
    print(f"{'small request (GET /api/state)':<44} {'median ms':>9} {'max ms':>9} {'count':>6}")
    for name, times in (("idle", idle), ("while fitting", busy)):
        print(f"{name:<44} {statistics.median(times):>9.1f} {max(times):>9.1f} {len(times):>6}")


if __name__ == "__main__":
    main()
