"""Command line ``pyliborvik`` (also ``python -m pyliborvik``): ``pyliborvik fit DATA.csv --units ... --out DIR``,
``pyliborvik project MODEL DATA.csv --out DIR``.

Everything is checked and computed before the output folder is touched, so a
refused or failed run writes nothing. The analysis layer is imported once the
arguments are parsed, so ``--help`` and usage errors answer at once.
"""

from __future__ import annotations

import sys
import warnings
from contextlib import contextmanager
from typing import Any, Iterator, Sequence

from .._status import USAGE_ERROR, fail
from ..errors import InputError, OrvikWarning
from .parser import OPTION_NAMES, OUTPUT_FILES, PROJECT_OUTPUT_FILES, UsageError, build_parser, settle

__all__ = ["main", "build_parser", "OUTPUT_FILES", "PROJECT_OUTPUT_FILES"]


@contextmanager
def _warnings_as_lines(quiet: bool) -> Iterator[None]:
    """Say the package's own warnings on stderr, one line each (the report has them too)."""

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: Any = None, line: str | None = None) -> None:
        if not quiet:
            print(f"pyliborvik: warning: {message}", file=sys.stderr, flush=True)

    with warnings.catch_warnings():
        # Each time; the libraries' own warnings are not for this audience.
        warnings.simplefilter("ignore")
        warnings.filterwarnings("always", category=OrvikWarning)
        warnings.showwarning = show
        yield


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with `argv` (default: the process's arguments); returns the exit status."""
    parser = build_parser()
    argv = list(sys.argv[1:] if argv is None else argv)
    args = parser.parse_args(argv)
    try:
        settle(args)
    except UsageError as error:
        return fail(str(error), args.command, USAGE_ERROR)
    if args.command == "serve":
        from ..app import main as serve  # Starlette and uvicorn, once the arguments are known

        return serve(args)
    if args.command not in ("fit", "lines", "project"):
        parser.error(f"unknown command {args.command!r}")
    try:
        with _warnings_as_lines(args.quiet):
            from . import commands  # the analysis layer, once the arguments are known

            if args.command == "project":
                return commands.run_project(args)
            return commands.run_fit(args, argv) if args.command == "fit" else commands.run_lines(args)
    # Options found not to combine are a usage error; anything else refused the input read.
    except UsageError as error:
        return fail(str(error), args.command, USAGE_ERROR)
    except InputError as error:
        return fail(f"{OPTION_NAMES.get(error.option, error.option)}: {error.detail}", args.command)
    except (ImportError, ValueError) as error:
        return fail(str(error), args.command)
    except FileNotFoundError as error:
        return fail(f"no such file: '{error.filename}'", args.command)
    except OSError as error:
        if error.filename is not None and str(error.filename) != str(args.data):
            return fail(f"cannot read or write '{error.filename}': {error.strerror or error}", args.command)
        return fail(f"DATA: cannot read '{args.data}': {error}", args.command)
    except UnicodeDecodeError as error:
        return fail(f"DATA: cannot read '{args.data}': {error}", args.command)
