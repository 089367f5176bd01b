"""The command line's exit statuses and its one-line errors, for every command (``serve`` too)."""

from __future__ import annotations

import sys

__all__ = ["REFUSED", "USAGE_ERROR", "fail"]

#: Exit status of a command line that cannot be run as given (argparse's own errors too).
USAGE_ERROR = 2
#: Exit status of a run whose input (a table, a model, an output folder, the port to serve on)
#: was read and refused.
REFUSED = 1


def fail(message: str, command: str, status: int = REFUSED) -> int:
    """Say `message` as the command's error on stderr, in one line; returns the exit `status`."""
    print(f"pyliborvik {command}: error: {message}", file=sys.stderr)
    return status
