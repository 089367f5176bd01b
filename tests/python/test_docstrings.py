"""The public Python API documents itself: numpydoc sections, and Examples that run as doctests."""

import doctest
import inspect
import re
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from numpydoc.docscrape import NumpyDocString  # noqa: E402

import pyliborvik  # noqa: E402
from pyliborvik import datasets, report  # noqa: E402


def _members(cls):
    """The public methods and properties of a class, its mixins' included (fields are not members)."""
    for name in dir(cls):
        member = inspect.getattr_static(cls, name)
        if not name.startswith("_") and (inspect.isfunction(member) or isinstance(member, property)):
            yield f"{cls.__name__}.{name}", member


def public_api():
    """Every documented object of the Python layer, by the name a reader finds it under."""
    # The compiled submodules keep the bindings' own texts (see docs/api/compiled.rst).
    api = {name: getattr(pyliborvik, name) for name in pyliborvik.__all__
           if not inspect.ismodule(getattr(pyliborvik, name))}
    for cls in (pyliborvik.Networks, pyliborvik.EnaModel):
        api.update(_members(cls))
    # report.Block is a type alias (a Union), which carries no text of its own.
    api.update((f"report.{name}", getattr(report, name)) for name in report.__all__
               if inspect.isclass(getattr(report, name)) or inspect.isfunction(getattr(report, name)))
    seen = {id(value) for value in api.values()}
    api.update((f"datasets.{name}", function) for name, function in inspect.getmembers(datasets, inspect.isfunction)
               if function.__module__ == datasets.__name__ and not name.startswith("_")
               and id(function) not in seen)
    return api


API = public_api()
API_PAGE = Path(__file__).resolve().parents[2] / "docs" / "api" / "analysis.rst"


def _names(section):
    """The names a numpydoc section lists ("a, b : int" names both; "*args" names args)."""
    return {name.strip().lstrip("*") for entry in section for name in entry.name.split(",")}


def _parameters(obj):
    try:
        signature = inspect.signature(obj)
    except ValueError:  # a subclass of a built-in exception without a constructor of its own
        return [], None
    # A leading underscore marks a parameter for the tests, not the public.
    names = [p.name for p in signature.parameters.values() if p.name != "self" and not p.name.startswith("_")]
    return names, signature.return_annotation


def _returns_something(obj):
    _, annotation = _parameters(obj)
    return annotation not in ("None", None)


def _text(obj):
    return inspect.getdoc(obj.fget if isinstance(obj, property) else obj) or ""


@pytest.mark.parametrize("name", sorted(API))
def test_docstring_is_numpydoc_with_examples_that_run(name, tmp_path, monkeypatch):
    obj = API[name]
    text = _text(obj)
    doc = NumpyDocString(text)
    assert doc["Summary"], f"{name}: no summary line"
    if not isinstance(obj, property):
        documented = _names(doc["Parameters"]) | _names(doc["Other Parameters"])
        if inspect.isclass(obj):
            documented |= _names(doc["Attributes"])
        parameters, _ = _parameters(obj)
        assert not set(parameters) - documented, f"{name}: parameters not documented"
        if not inspect.isclass(obj) and _returns_something(obj):
            assert doc["Returns"] or doc["Yields"], f"{name}: no Returns section"
    assert doc["Examples"], f"{name}: no Examples section"

    finder = doctest.DocTestFinder(recurse=False)
    tests = finder.find(obj.fget if isinstance(obj, property) else obj, name, module=False, globs={})
    assert tests and tests[0].examples, f"{name}: the Examples section holds no example"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report_lines = []
    monkeypatch.chdir(tmp_path)  # examples that save files write here
    try:
        with pd.option_context("display.width", 100, "display.max_columns", 10, "display.max_rows", 12,
                               "display.precision", 4):
            result = runner.run(tests[0], out=report_lines.append)
    finally:
        plt.close("all")
    assert result.failed == 0, "".join(report_lines)


def _api_page_names():
    """The objects docs/api/analysis.rst documents, named as in API."""
    names, module, owner = set(), "pyliborvik", None
    for line in API_PAGE.read_text(encoding="utf-8").splitlines():
        directive = re.match(r"\.\. (\w+)::\s*(\S+)", line)
        if directive and directive[1] == "currentmodule":
            module = directive[2]
        elif directive:
            full = directive[2] if directive[2].startswith("pyliborvik.") else f"{module}.{directive[2]}"
            owner = full.removeprefix("pyliborvik.")
            names.add(owner)
        elif line.lstrip().startswith(":members:") or (line.startswith(" " * 13) and owner):
            names.update(f"{owner}.{member.strip()}" for member in line.split(":members:")[-1].split(",")
                         if member.strip())
        elif not line.startswith(" "):
            owner = None
    return names


def test_the_api_page_documents_exactly_the_public_api():
    assert _api_page_names() == set(API)
