"""The shape of the analysis package: an import graph without circles, no borrowed private names,
modules a reader can hold in mind, and the public names where users find them."""

import ast
import importlib
import importlib.util
import pathlib

import pytest

import pyliborvik

PACKAGE = pathlib.Path(pyliborvik.__file__).resolve().parent
# Modules that import an optional dependency when they load (the app's server: Starlette and
# uvicorn): the rest of the package may import them inside the function that needs them.
# Others load theirs (Dask, matplotlib, plotly) when they first use it.
NEEDS_OPTIONAL = {"pyliborvik.app.server"}
# The command line may defer the analysis layer until its arguments are parsed.
DEFERS_ALL = {"pyliborvik.cli"}
LONGEST_MODULE = 600


def _modules():
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        yield name, path


MODULES = dict(_modules())


def _resolve(module, node):
    """The absolute names a `from ... import` or `import` statement of `module` loads."""
    is_package = MODULES[module].name == "__init__.py"
    if isinstance(node, ast.Import):
        return [(alias.name, None) for alias in node.names]
    base = module.split(".")
    if node.level:
        base = base[:len(base) - node.level + (1 if is_package else 0)]
        target = ".".join(base + ([node.module] if node.module else []))
    else:
        target = node.module
    return [(target, alias.name) for alias in node.names]


def _own(target, name):
    """The package module a statement loads: `target.name` when that is a module, else `target`."""
    if name is not None and f"{target}.{name}" in MODULES:
        return f"{target}.{name}"
    return target if target in MODULES else None


def _imports(module):
    """(loaded module, imported name or None, inside a function, line) for every import of our own."""
    tree = ast.parse(MODULES[module].read_text(encoding="utf-8"))
    found = []

    def visit(node, in_function, in_type_check):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.If) and "TYPE_CHECKING" in ast.unparse(child.test):
                visit(child, in_function, True)
                continue
            if isinstance(child, (ast.Import, ast.ImportFrom)) and not in_type_check:
                for target, name in _resolve(module, child):
                    loaded = _own(target, name)
                    if loaded is not None:
                        found.append((loaded, None if loaded == f"{target}.{name}" else name, in_function,
                                      child.lineno))
            visit(child, in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)),
                  in_type_check)

    visit(tree, False, False)
    return found


def _parents(name):
    parts = name.split(".")
    return [".".join(parts[:k]) for k in range(1, len(parts))]


def test_module_import_graph_has_no_circle():
    # Loading a module loads its packages' __init__ first: those count as imports too.
    # A module's own packages are loaded before it, so they are no import of its.
    graph = {}
    for module in MODULES:
        loaded = {name for name, _, inside, _ in _imports(module) if not inside}
        own = set(_parents(module))
        graph[module] = {target for name in loaded for target in [name, *_parents(name)]
                         if target != module and target in MODULES and target not in own
                         and target != "pyliborvik"}
    state, path = {}, []

    def walk(module):
        state[module] = "open"
        path.append(module)
        for target in sorted(graph[module]):
            if state.get(target) == "open":
                cycle = path[path.index(target):] + [target]
                pytest.fail("import circle: " + " -> ".join(cycle))
            if target not in state:
                walk(target)
        path.pop()
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            walk(module)


def test_no_own_module_is_imported_inside_a_function_without_cause():
    deferred = [(module, loaded, line) for module in MODULES
                for loaded, _, inside, line in _imports(module)
                if inside and loaded not in NEEDS_OPTIONAL and not module.startswith(tuple(DEFERS_ALL))
                and module != "pyliborvik"]
    assert deferred == []


def test_no_module_imports_another_module_s_private_name():
    # Private modules (the compiled module, the package's small helpers) are the package's own to use.
    borrowed = [(module, loaded, name, line) for module in MODULES
                for loaded, name, _, line in _imports(module)
                if name is not None and name.startswith("_") and name != "__version__"
                and importlib.util.find_spec(f"{loaded}.{name}") is None]
    assert borrowed == []


def test_no_module_reaches_into_private_members_of_another():
    # `something._name` where `something` is not self, cls or the module's own object.
    reached = []
    for module, path in MODULES.items():
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__"):
                owner = ast.unparse(node.value)
                if owner not in ("self", "cls", "_ext", "_engine", "rotation") and not owner.startswith("self."):
                    reached.append((module, f"{owner}.{node.attr}", node.lineno))
    assert reached == []


@pytest.mark.parametrize("module", sorted(MODULES))
def test_modules_stay_short(module):
    lines = MODULES[module].read_text(encoding="utf-8").count("\n")
    assert lines <= LONGEST_MODULE, f"{module} has {lines} lines"


@pytest.mark.parametrize("name", ["fit_ena", "accumulate_networks", "Networks", "EnaModel", "load_model",
                                  "InputError", "read_table", "plot_network", "plot_points", "load_example",
                                  "example_path"])
def test_public_names_stay_where_they_were(name):
    value = getattr(pyliborvik, name)
    assert getattr(importlib.import_module("pyliborvik.analysis"), name, value) is value


def test_compiled_submodules_keep_their_place():
    for name in ("adjacency", "normalization", "modeling", "accumulation", "rotation", "door", "trajectory",
                 "ccd"):
        assert getattr(pyliborvik, name) is getattr(pyliborvik._pyliborvik, name)
