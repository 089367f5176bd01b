"""The typed surface: generated stubs that match the compiled module, checked by mypy."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import pytest

import pyliborvik
from pyliborvik import _pyliborvik

USAGE = Path(__file__).with_name("typing_usage")
SUBMODULES = ["adjacency", "normalization", "modeling", "accumulation", "rotation", "door",
              "trajectory", "ccd"]
# The analysis layer's private submodule has a stub of its own, for the package's type checks.
PRIVATE = ["_engine"]


def _stub_dir() -> Path:
    return Path(pyliborvik.__file__).parent / "_pyliborvik"


def _mypy(*targets: str, tmp_path: Path) -> subprocess.CompletedProcess:
    # Run from an empty folder so that the installed package (with its stubs)
    # is what mypy sees.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "--config-file", str(Path(__file__).resolve().parents[2] / "pyproject.toml"), *targets],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)


def _runtime_parameters(function) -> list[str]:
    signature = function.__nb_signature__[0][0]
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    # Parameter names are the identifiers before each top-level colon.
    depth, names, current = 0, [], ""
    for char in inside + ",":
        if char in "[(" :
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            names.append(current.split(":")[0].strip())
            current = ""
        else:
            current += char
    return [name for name in names if name]


def test_shipped_with_marker_and_one_stub_per_submodule():
    assert (Path(pyliborvik.__file__).parent / "py.typed").is_file()
    assert sorted(p.stem for p in _stub_dir().glob("*.pyi")) == sorted(SUBMODULES + PRIVATE + ["__init__"])
    # The private submodule stays out of the public stub and of the package's names.
    assert "_engine" not in (_stub_dir() / "__init__.pyi").read_text()
    assert not set(PRIVATE) & set(pyliborvik.__all__)


@pytest.mark.parametrize("name", SUBMODULES + PRIVATE)
def test_stub_functions_match_the_module(name):
    module = getattr(_pyliborvik, name)
    tree = ast.parse((_stub_dir() / f"{name}.pyi").read_text())
    stubbed = {node.name: [a.arg for a in node.args.args] for node in tree.body
               if isinstance(node, ast.FunctionDef)}
    runtime = {attr: _runtime_parameters(getattr(module, attr)) for attr in dir(module)
               if hasattr(getattr(module, attr), "__nb_signature__")}
    assert stubbed == runtime


@pytest.mark.parametrize("targets", [[str(USAGE / "usage.py")], ["-p", "pyliborvik"]],
                         ids=["usage", "package"])
def test_mypy_accepts(targets, tmp_path):
    done = _mypy(*targets, tmp_path=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_refuses_calls_the_module_refuses(tmp_path):
    done = _mypy(str(USAGE / "wrong.py"), tmp_path=tmp_path)
    assert done.returncode == 1
    flagged = sorted(int(m) for m in re.findall(r"wrong\.py:(\d+): error", done.stdout))
    assert flagged == [8, 9], done.stdout
