"""Check a built documentation site: the pages exist and none links outside.

Run by ``make docs`` after the build: ``python docs/check_build.py
docs/_build/html``. It fails (exit status 1, one line per problem) when

- index.html, a guide page, the methods page or the gallery is missing;
- the API pages do not document every public name of the analysis layer, every
  function and record type of the eight compiled submodules, or every
  subcommand of the command line;
- a page refers to anything outside the site (a link, script, style sheet or
  image with a scheme or a network path): the site must open from a file
  without a network. Citations are plain text, never links.
"""

from __future__ import annotations

import re
import sys
from html.parser import HTMLParser
from pathlib import Path

import pyliborvik
from pyliborvik.cli import build_parser

PUBLIC = ["fit_ena", "accumulate_networks", "Networks", "EnaModel", "load_model", "read_table",
          "InputError", "plot_network", "plot_points", "load_example", "example_path"]
COMPILED = ["adjacency", "normalization", "modeling", "accumulation", "rotation", "door",
            "trajectory", "ccd"]
PAGES = ["index.html", "getting-started.html", "methods.html", "gallery/index.html",
         "guide/index.html", "api/analysis.html", "api/compiled.html", "api/cli.html"]
# Attributes that load or link to another document.
URL_ATTRIBUTES = {"href", "src", "srcset", "action", "data", "poster", "formaction"}


class _Collector(HTMLParser):
    """The ids of a page and every URL its tags refer to (scripts' text is not read as tags)."""

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.ids: set[str] = set()
        self.urls: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        for name, value in attrs:
            if value is None:
                continue
            if name == "id":
                self.ids.add(value)
            elif name in URL_ATTRIBUTES:
                self.urls.extend(part.split()[0] for part in value.split(",") if part.strip()) \
                    if name == "srcset" else self.urls.append(value.strip())


def _external(url: str) -> bool:
    head = url.split("#", 1)[0].split("?", 1)[0]
    return head.startswith("//") or (":" in head.split("/", 1)[0] and not head.startswith("data:"))


def _collect(path: Path) -> _Collector:
    collector = _Collector()
    collector.feed(path.read_text(encoding="utf-8"))
    return collector


def _subcommands() -> list[str]:
    parser = build_parser()
    for action in parser._actions:
        if hasattr(action, "choices") and isinstance(action.choices, dict):
            return list(action.choices)
    return []


def problems(site: Path) -> list[str]:
    found = [f"missing page {page}" for page in PAGES if not (site / page).is_file()]
    if found:
        return found
    analysis = _collect(site / "api" / "analysis.html").ids
    found += [f"api/analysis.html does not document pyliborvik.{name}" for name in PUBLIC
              if f"pyliborvik.{name}" not in analysis]
    compiled = _collect(site / "api" / "compiled.html").ids
    for module in COMPILED:
        for member in dir(getattr(pyliborvik, module)):
            if not member.startswith("_") and f"pyliborvik.{module}.{member}" not in compiled:
                found.append(f"api/compiled.html does not document pyliborvik.{module}.{member}")
    cli = re.sub(r"<[^>]+>", "", (site / "api" / "cli.html").read_text(encoding="utf-8"))
    found += [f"api/cli.html does not show 'pyliborvik {name}'" for name in _subcommands()
              if f"usage: pyliborvik {name}" not in cli]
    for page in sorted(site.rglob("*.html")):
        for url in _collect(page).urls:
            if _external(url):
                found.append(f"{page.relative_to(site)} refers outside the site: {url}")
    return found


def main(argv: list[str]) -> int:
    site = Path(argv[1] if len(argv) > 1 else "docs/_build/html")
    found = problems(site)
    for line in found:
        print(f"check_build: {line}", file=sys.stderr)
    if not found:
        pages = sum(1 for _ in site.rglob("*.html"))
        print(f"check_build: {pages} pages, API and command-line reference complete, no link outside the site")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
