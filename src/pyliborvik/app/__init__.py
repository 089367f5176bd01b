"""``pyliborvik serve``: the analysis as a point-and-click page, served on the researcher's own machine.

Open a table, choose the model's settings, run the fit, explore the networks,
points, statistics and the lines behind a connection, and keep the report,
tables, model file and the command line that fits the same model again.

Needs Starlette and uvicorn (``pip install 'pyliborvik[app]'``); this module
imports them only when the server starts.
"""

from __future__ import annotations

import argparse

from .._status import USAGE_ERROR, fail
from ..errors import InputError

__all__ = ["add_arguments", "main"]

DESCRIPTION = """\
Start a local web page for the whole analysis: open a CSV table (from the
browser, or DATA), choose units, conversations, codes and the other settings,
fit, explore the interactive network and points, the group statistics and the
lines behind a connection, and download the report, tables, model file and
the command line that repeats the fit. The server listens on 127.0.0.1 and
answers only requests carrying its access token (in the address it opens);
uploads are kept in a private temporary folder, removed when the server stops
(Ctrl-C).
"""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of ``pyliborvik serve``."""
    parser.description = DESCRIPTION
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.add_argument("data", nargs="?", metavar="DATA.csv", help="a CSV table to offer in the page")
    parser.add_argument("--port", type=int, default=8765, metavar="N",
                        help="port to listen on (default: 8765; 0: any free port)")
    parser.add_argument("--host", default="127.0.0.1", metavar="ADDRESS",
                        help="address to listen on (default: 127.0.0.1, this machine only)")
    parser.add_argument("--no-browser", action="store_true", help="do not open the page in a browser")
    parser.add_argument("--max-upload", default="2GB", metavar="SIZE",
                        help="largest file the page may upload, e.g. 500MB or 2GB (default: 2GB)")


def main(args: argparse.Namespace) -> int:
    """Run ``pyliborvik serve`` with parsed `args`; returns the exit status."""
    try:
        from .server import parse_size, serve  # Starlette and uvicorn are optional
    except ImportError as error:
        return fail(f"{error.name or error} is missing; install the app's requirements: "
                    "pip install 'pyliborvik[app]'", "serve")
    try:
        max_upload = parse_size(args.max_upload)
    except InputError as error:
        return fail(f"--max-upload: {error.detail}", "serve", USAGE_ERROR)
    return serve(args.data, args.host, args.port, not args.no_browser, max_upload)
