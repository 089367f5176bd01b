"""What a run shows while it works: on a terminal, piped, quiet, and in Python."""

import os
import pty
import re
import subprocess
import sys

import pytest

from pyliborvik import analysis
from pyliborvik.analysis import InputError
from pyliborvik.datasets import EXAMPLE_CODES, example_path, load_example

BASE = ["-m", "pyliborvik", "fit", str(example_path()), "--units", "Condition,Speaker",
        "--conversation", "Team,Activity", "--codes", ",".join(EXAMPLE_CODES),
        "--groups", "Condition:Mentored:Control"]
STEPS = ["reading", "checking and labelling 2,450 lines", "accumulating 2,450 lines", "fitting",
         "comparing the groups", "writing points.csv", "writing model.orvik"]


def on_a_terminal(argv):
    """Run with stderr on a pseudo-terminal; what the terminal received."""
    main, child = pty.openpty()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=child)
    os.close(child)
    received = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the child closed its end
            break
        if not chunk:
            break
        received += chunk
    os.close(main)
    assert process.wait(timeout=300) == 0, received.decode()
    return received.decode()


def test_on_a_terminal_each_step_is_one_line_rewritten_in_place(tmp_path):
    shown = on_a_terminal([sys.executable, *BASE, "--out", str(tmp_path / "out")])
    lines = [line for line in shown.replace("\r\n", "\n").split("\n") if line]
    # What is left on the screen of each line: the text after its last carriage return.
    final = [re.sub(r"\x1b\[K", "", line.rsplit("\r", 1)[-1]) for line in lines]
    assert all(line.startswith("\r") for line in lines), lines
    assert all(re.fullmatch(r"pyliborvik: .+: done in \d+\.\d s", text) for text in final), final
    for step in STEPS:
        assert sum(text.startswith(f"pyliborvik: {step}") for text in final) == 1, step


def test_piped_each_step_is_a_plain_line_and_quiet_shows_nothing(tmp_path):
    piped = subprocess.run([sys.executable, *BASE, "--out", str(tmp_path / "piped")],
                           capture_output=True, text=True, timeout=300)
    assert piped.returncode == 0, piped.stderr
    assert "\r" not in piped.stderr and "\x1b" not in piped.stderr
    lines = piped.stderr.splitlines()
    assert all(line.startswith("pyliborvik: ") for line in lines), lines
    for step in STEPS:
        assert sum(line.startswith(f"pyliborvik: {step}") for line in lines) == 1, step

    quiet = subprocess.run([sys.executable, *BASE, "--out", str(tmp_path / "quiet"), "--quiet"],
                           capture_output=True, text=True, timeout=300)
    assert quiet.returncode == 0 and quiet.stderr == "" and quiet.stdout == ""


def test_timings_name_every_step_with_its_seconds(tmp_path):
    done = subprocess.run([sys.executable, *BASE, "--out", str(tmp_path / "out"), "--quiet", "--timings"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seconds = dict(re.findall(r"^  (\S.*?)\s+(\d+\.\d{3})$", done.stderr, flags=re.M))
    for step in ["read", "label", "accumulate", "fit", "statistics", "write points.csv",
                 "write network.png", "write model.orvik"]:
        assert step in seconds, done.stderr
    parts = sum(float(value) for step, value in seconds.items() if step != "total")
    assert float(seconds["total"]) == pytest.approx(parts, abs=0.01)
    assert re.search(r"^pyliborvik: peak memory: [\d,]+ MB$", done.stderr, flags=re.M)


def test_progress_true_shows_a_bar_and_a_callable_is_called(capsys):
    table = load_example()
    analysis.fit_ena(table, ["Condition", "Speaker"], ["Team", "Activity"], EXAMPLE_CODES, progress=True)
    bar = capsys.readouterr().err
    assert "accumulating" in bar and "100%" in bar and f"{len(table) / 1000:.2f}k" in bar
    calls = []
    analysis.accumulate_networks(table, ["Condition", "Speaker"], ["Team", "Activity"], EXAMPLE_CODES,
                                 progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (len(table), len(table)) and capsys.readouterr().err == ""
    with pytest.raises(InputError, match="^progress: expected True, False or a callable"):
        analysis.accumulate_networks(table, "Speaker", "Team", EXAMPLE_CODES, progress="yes")
