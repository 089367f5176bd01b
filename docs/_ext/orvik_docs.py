"""Sphinx helpers of the pyliborvik documentation.

References into internal modules
    The reference documents the public names (``pyliborvik.fit_ena``,
    ``pyliborvik.EnaModel``, ...) and the compiled submodules; docstrings also
    point at the internal modules where a function lives
    (``pyliborvik.accumulate.Networks.fit``) or at fields of the public
    dataclasses (``Networks.connections``). Such a reference is sent to the
    public name it ends with, a field to its class, and an internal name with
    no public counterpart is shown as code without a link. Any other
    unresolved reference still fails the nitpicky build.

The compiled submodules
    ``.. orvik-compiled:: adjacency`` documents every public function and
    record type of a compiled submodule (``autofunction``/``autoclass``, so
    a function added to the extension appears without editing the page).
    Their docstrings are written as plain text in the bindings: a paragraph
    with indented lines (aligned columns, a formula on its own line) is shown
    as preformatted text instead of being read as markup.

The command-line reference
    ``.. orvik-cli::`` renders the parser of ``pyliborvik.cli.build_parser()``
    (``.. orvik-cli:: fit`` one subcommand): usage, description, every
    argument with its help, and the epilog, all as plain text (help strings
    are not read as markup). A subcommand the pages leave out fails the build.
"""

from __future__ import annotations

import argparse
import dataclasses
import pkgutil
import sys
from typing import Any

from docutils import nodes
from sphinx.addnodes import pending_xref
from sphinx.application import Sphinx
from sphinx.environment import BuildEnvironment
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

import pyliborvik

logger = logging.getLogger(__name__)

# The compiled submodules are documented; every other module of the package is internal.
_DOCUMENTED_MODULES = {
    "adjacency", "normalization", "modeling", "accumulation", "rotation", "door", "trajectory", "ccd",
}
_PUBLIC = set(getattr(pyliborvik, "_LAZY", {})) | _DOCUMENTED_MODULES


def _internal_modules() -> set[str]:
    return {info.name for info in pkgutil.iter_modules(pyliborvik.__path__)} - _PUBLIC


def _internal_names() -> set[str]:
    """Names defined in the package's loaded internal modules (classes, functions, constants)."""
    names: set[str] = set()
    for module_name, module in list(sys.modules.items()):
        if module is None or not module_name.startswith("pyliborvik."):
            continue
        if module_name.split(".")[1] in _PUBLIC:
            continue
        names.update(name for name in vars(module) if not name.startswith("_"))
    return names - _PUBLIC


def _try(app: Sphinx, env: BuildEnvironment, node: pending_xref, contnode: nodes.Element,
         target: str, roles: tuple[str, ...]) -> Any:
    domain = env.get_domain("py")
    for role in roles:
        found = domain.resolve_xref(env, node.get("refdoc", ""), app.builder, role, target, node, contnode)
        if found is not None:
            return found
    return None


def _owner_class(module_name: str | None, cls_name: str | None) -> Any:
    """The documented class a field reference names: a public dataclass or a compiled record type."""
    if cls_name in _PUBLIC:
        return getattr(pyliborvik, cls_name, None)
    if module_name and module_name.startswith("pyliborvik.") and module_name.split(".")[1] in _DOCUMENTED_MODULES:
        return getattr(getattr(pyliborvik, module_name.split(".")[1]), cls_name or "", None)
    return None


def _is_field(cls: Any, attr: str) -> bool:
    if not isinstance(cls, type):
        return False
    if dataclasses.is_dataclass(cls):
        return attr in {field.name for field in dataclasses.fields(cls)}
    return isinstance(getattr(cls, attr, None), property)


def _resolve(app: Sphinx, env: BuildEnvironment, node: pending_xref, contnode: nodes.Element) -> Any:
    if node.get("refdomain") != "py":
        return None
    target = node.get("reftarget", "")
    role = node.get("reftype", "obj")
    parts = target.split(".")
    if parts[0] == "pyliborvik" and len(parts) > 1 and parts[1] in _internal_modules():
        # pyliborvik.accumulate.Networks.fit -> pyliborvik.Networks.fit -> pyliborvik.fit
        for start in range(2, len(parts)):
            found = _try(app, env, node, contnode, ".".join(["pyliborvik", *parts[start:]]), ("obj", role))
            if found is not None:
                return found
        parts = parts[2:]
    elif parts[0] == "pyliborvik":
        parts = parts[1:]
    # A field of a public dataclass: its description is in the class's Attributes.
    owner = parts[-2] if len(parts) >= 2 else node.get("py:class")
    module = node.get("py:module") if len(parts) < 2 or owner == node.get("py:class") else None
    cls = _owner_class(module, owner)
    if role in ("attr", "obj") and _is_field(cls, parts[-1]):
        where = f"{module}.{owner}" if cls is not getattr(pyliborvik, owner or "", None) else f"pyliborvik.{owner}"
        return _try(app, env, node, contnode, where, ("class",))
    if target.startswith("pyliborvik.") or parts[0] in _internal_names():
        return contnode  # an internal name: code without a link
    return None


# --- the compiled submodules ------------------------------------------------------


class CompiledModule(SphinxDirective):
    """autofunction/autoclass for every public member of one compiled submodule."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        if name not in _DOCUMENTED_MODULES:
            raise self.error(f"{name!r} is not a compiled submodule of pyliborvik")
        module = getattr(pyliborvik, name)
        lines = []
        for member in sorted(n for n in dir(module) if not n.startswith("_")):
            kind = "autoclass" if isinstance(getattr(module, member), type) else "autofunction"
            lines += [f".. {kind}:: pyliborvik.{name}.{member}", ""]
        return self.parse_text_to_nodes("\n".join(lines))


def _is_section_underline(line: str) -> bool:
    return len(line.strip()) >= 3 and set(line.strip()) == {"-"}


def _preformat_aligned(app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    """Compiled docstrings: paragraphs with indented lines become literal blocks (before the sections)."""
    if not str(getattr(obj, "__module__", "") or "").startswith("pyliborvik._pyliborvik"):
        return
    end = next((k - 1 for k in range(1, len(lines)) if _is_section_underline(lines[k])), len(lines))
    out: list[str] = []
    paragraph: list[str] = []

    def flush() -> None:
        indented = any(line.startswith(" ") for line in paragraph[1:])
        if indented:
            out.extend(["::", ""] + ["    " + line for line in paragraph] + [""])
        else:
            out.extend(paragraph)
        paragraph.clear()

    for line in lines[:end]:
        if line.strip():
            paragraph.append(line)
        else:
            flush()
            out.append(line)
    flush()
    lines[:end] = out


# --- the command line ------------------------------------------------------------


def _parser() -> argparse.ArgumentParser:
    from pyliborvik.cli import build_parser

    return build_parser()


def _subparsers(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def _paragraphs(text: str | None) -> list[nodes.Node]:
    blocks = [block.strip() for block in (text or "").split("\n\n") if block.strip()]
    return [nodes.paragraph("", " ".join(block.split())) for block in blocks]


def _arguments(parser: argparse.ArgumentParser) -> nodes.Node:
    formatter = parser._get_formatter()
    items = nodes.definition_list()
    for action in parser._actions:
        if action.help == argparse.SUPPRESS or isinstance(action, argparse._SubParsersAction):
            continue
        invocation = formatter._format_action_invocation(action)
        help_text = formatter._expand_help(action) if action.help else ""
        if action.required and action.option_strings:
            help_text += " (required)"
        term = nodes.term("", "", nodes.literal(invocation, invocation))
        items += nodes.definition_list_item("", term, nodes.definition("", *_paragraphs(help_text)))
    return items


def _plain_block(text: str) -> nodes.Node:
    block = nodes.literal_block(text, text)
    block["language"] = "text"
    return block


class CommandLine(SphinxDirective):
    """The whole parser (no argument) or one subcommand."""

    optional_arguments = 1

    def run(self) -> list[nodes.Node]:
        parser = _parser()
        name = self.arguments[0] if self.arguments else None
        if name is not None:
            commands = _subparsers(parser)
            if name not in commands:
                raise self.error(f"the command line has no subcommand {name!r}")
            parser = commands[name]
            self.env.domaindata.setdefault("orvik_cli", {})[name] = self.env.docname
        out: list[nodes.Node] = [_plain_block(parser.format_usage().strip())]
        out += _paragraphs(parser.description)
        out.append(_arguments(parser))
        if parser.epilog:
            out.append(_plain_block(parser.epilog.rstrip()))
        return out


def _check_commands(app: Sphinx, env: BuildEnvironment) -> None:
    documented = set(env.domaindata.get("orvik_cli", {}))
    for name in sorted(set(_subparsers(_parser())) - documented):
        logger.warning("the command-line reference leaves out the subcommand %r", name)


def _purge(app: Sphinx, env: BuildEnvironment, docname: str) -> None:
    pages = env.domaindata.get("orvik_cli", {})
    for name in [n for n, page in pages.items() if page == docname]:
        del pages[name]


def _merge(app: Sphinx, env: BuildEnvironment, docnames: set[str], other: BuildEnvironment) -> None:
    # A parallel build reads pages in worker processes; their records come back here.
    pages = env.domaindata.setdefault("orvik_cli", {})
    pages.update((name, page) for name, page in other.domaindata.get("orvik_cli", {}).items()
                 if page in docnames)


def setup(app: Sphinx) -> dict[str, Any]:
    app.connect("missing-reference", _resolve)
    app.add_directive("orvik-cli", CommandLine)
    app.add_directive("orvik-compiled", CompiledModule)
    # Before numpydoc reads the sections.
    app.connect("autodoc-process-docstring", _preformat_aligned, priority=400)
    app.connect("env-purge-doc", _purge)
    app.connect("env-merge-info", _merge)
    app.connect("env-check-consistency", _check_commands)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
