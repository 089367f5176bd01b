"""Catching what native code writes to the process's standard error during one call.

The linear-algebra library under the extension prints some warnings itself
(for example on a singular system). Around a call that may do so, the
analysis layer points file descriptor 2 at a scratch file, then turns the
known messages into Python warnings and passes any other text on unchanged.
"""

from __future__ import annotations

import os
import sys
import tempfile
import threading
from contextlib import contextmanager
from typing import Iterator

__all__ = ["captured_stderr", "pass_on"]

# File descriptor 2 belongs to the whole process: one capture at a time.
_CAPTURE = threading.Lock()


@contextmanager
def captured_stderr() -> Iterator[list[str]]:
    """Collect the text written to file descriptor 2 inside the block.

    Yields a list that holds the caught text once the block has ended (empty
    when nothing was written, or when the process has no standard error to
    redirect).
    """
    caught: list[str] = []
    with _CAPTURE:
        sys.stderr.flush()
        try:
            saved = os.dup(2)
        except OSError:  # no standard error at all: nothing to catch
            yield caught
            return
        try:
            with tempfile.TemporaryFile() as scratch:
                os.dup2(scratch.fileno(), 2)
                try:
                    yield caught
                finally:
                    os.dup2(saved, 2)
                    scratch.seek(0)
                    text = scratch.read().decode("utf-8", errors="replace")
                    if text:
                        caught.append(text)
        finally:
            os.close(saved)


def pass_on(text: str) -> None:
    """Write caught text that no warning accounts for to the standard error."""
    if text.strip():
        sys.stderr.write(text)
        sys.stderr.flush()
