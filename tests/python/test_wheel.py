"""The distributions: the sdist carries what a build needs, and the wheel, installed with its
dependencies into a fresh venv, runs the example analysis."""

import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from pyliborvik import analysis, datasets

ROOT = Path(__file__).resolve().parents[2]

# Packaging has no native code of its own: the sanitizer pass of make test leaves this file out.
pytestmark = [pytest.mark.slow]


def run(*command, **options):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, **options)
    assert result.returncode == 0, f"{' '.join(map(str, command))}\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    # Without build isolation the CMake build in build/<wheel tag> is reused: after
    # `make build` nothing is compiled again.
    out = tmp_path_factory.mktemp("wheel")
    run(sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", out, ROOT,
        cwd=ROOT)
    (path,) = out.glob("pyliborvik-*.whl")
    return path


def test_the_sdist_holds_the_sources_licence_and_metadata(tmp_path):
    run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "-o", tmp_path, ROOT, cwd=ROOT)
    (sdist,) = tmp_path.glob("pyliborvik-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
        info = archive.extractfile(next(m for m in archive.getmembers() if m.name.endswith("/PKG-INFO")))
        metadata = info.read().decode()
    assert {"LICENSE", "README.md", "CMakeLists.txt", "pyproject.toml", "src/pyliborvik/__init__.py",
            "src/pyliborvik/data/design_teams.csv"} <= names
    assert "License-Expression: BSD-3-Clause" in metadata
    assert "Requires-Python: >=3.10" in metadata


def test_the_wheel_declares_its_licence_and_dependencies(wheel):
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        metadata = archive.read(name).decode()
        licence = [n for n in archive.namelist() if n.endswith("/LICENSE") and ".dist-info/" in n]
    requires = [line.split(": ", 1)[1] for line in metadata.splitlines() if line.startswith("Requires-Dist: ")]
    for package in ("numpy", "pandas", "matplotlib", "plotly", "scipy", "dask[dataframe]", "distributed",
                    "pyarrow"):
        assert any(r.startswith(f"{package}>=") for r in requires), (package, requires)
    assert licence and "math primitives" not in metadata
    assert "## A first fit" in metadata  # the README is the package's description


def test_the_wheel_installs_into_a_fresh_venv_and_runs_the_example(wheel, tmp_path):
    env = tmp_path / "venv"
    # Nothing of this process's path may stand in for a dependency the venv lacks.
    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    run(sys.executable, "-m", "venv", env, env=clean)
    # The packages come from the indexes pip is configured with on this machine.
    # --no-compile: byte-compiling every dependency costs minutes and tests nothing of ours.
    run(env / "bin" / "python", "-m", "pip", "install", "-q", "--no-compile", f"{wheel}[analysis]", env=clean)
    out = tmp_path / "out"
    codes = ",".join(datasets.EXAMPLE_CODES)
    run(env / "bin" / "pyliborvik", "fit", datasets.example_path(), "--units", "Condition,Speaker",
        "--conversation", "Team,Activity", "--codes", codes, "--groups", "Condition:Mentored:Control",
        "--out", out, "--quiet", cwd=tmp_path, env=clean)
    assert {"points.csv", "nodes.csv", "report.md", "network.png", "points.png", "model.orvik",
            "report.html"} <= {p.name for p in out.iterdir()}
    installed = run(env / "bin" / "python", "-c", "import pyliborvik; print(pyliborvik.__file__)",
                    cwd=tmp_path, env=clean).stdout
    assert str(env) in installed
    # The installed program computes what the sources here compute.
    model = analysis.fit_ena(datasets.load_example(), ["Condition", "Speaker"], ["Team", "Activity"],
                             datasets.EXAMPLE_CODES, groups=("Condition", "Mentored", "Control"))
    points = pd.read_csv(out / "points.csv")
    np.testing.assert_allclose(points[model.dimensions].to_numpy(), model.points.to_numpy(),
                               rtol=1e-9, atol=1e-12)
