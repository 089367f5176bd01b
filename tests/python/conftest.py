import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import pyliborvik


@pytest.fixture(scope="session")
def ext():
    """The compiled extension module."""
    return pyliborvik._pyliborvik


def _browser_environment():
    """The environment without the sanitizer run's preloaded runtime, which Chromium must not load."""
    return {name: value for name, value in os.environ.items()
            if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


@pytest.fixture(scope="module")
def chromium():
    """Start headless Chromium sessions (each with its own cookies) given extra arguments; closed at the end."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    # scripts/setup.sh installs both; a missing browser is a broken set-up, not a reason to pass.
    assert binary is not None and driver is not None, (
        "Chromium or chromedriver is not installed (Debian: apt-get install chromium chromium-driver; "
        "scripts/setup.sh does it when run as root)")
    sessions = []

    def start(arguments=()):
        options = webdriver.ChromeOptions()
        options.binary_location = binary
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                         # Software WebGL for plotly's WebGL points.
                         "--enable-unsafe-swiftshader", "--use-angle=swiftshader", *arguments):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        session = webdriver.Chrome(service=Service(driver, env=_browser_environment()), options=options)
        sessions.append(session)
        return session

    yield start
    for session in sessions:
        session.quit()


class AppServer:
    """A running ``pyliborvik serve`` process: its address with the token, its origin and upload folder."""

    def __init__(self, process, address, folder):
        self.process = process
        self.address = address
        self.origin = address.split("/?", 1)[0]
        self.token = address.split("token=", 1)[1]
        self.port = int(self.origin.rsplit(":", 1)[1])
        self.folder = Path(folder)

    def stop(self):
        """Ctrl-C, as a user stops it; returns the exit status and what it printed after the start."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            out, err = self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        return self.process.returncode, out + err


@pytest.fixture(scope="module")
def app_server():
    """Start ``pyliborvik serve --port 0 --no-browser`` (a real uvicorn server on 127.0.0.1) with extra arguments."""
    servers = []

    def start(*arguments):
        process = subprocess.Popen([sys.executable, "-m", "pyliborvik", "serve", "--port", "0", "--no-browser",
                                    *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first, second = process.stdout.readline(), process.stdout.readline()
        found = re.search(r"open (http://127\.0\.0\.1:\d+/\?token=\S+)", first)
        folder = re.search(r"kept in (\S+) until", second)
        assert found and folder, first + second + (process.stderr.read() if process.poll() is not None else "")
        server = AppServer(process, found.group(1), folder.group(1))
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(autouse=True)
def close_figures():
    """Close the pyplot figures a test's plots made, as a user's script would."""
    yield
    import sys

    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is not None:
        pyplot.close("all")
