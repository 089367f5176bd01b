"""What a command is doing, on stderr: one line per step, and how long each took."""

from __future__ import annotations

import resource
import sys
import time
from typing import TextIO

__all__ = ["StepProgress"]

_PREFIX = "pyliborvik: "
# Seconds between updates of a step's percentage: on a terminal the line is
# rewritten in place; piped, each update is a line of its own.
_EVERY_INTERACTIVE, _EVERY_PIPED = 0.2, 5.0
# A step shorter than this shows no percentage.
_QUIET_START = 1.0
_CLEAR = "\x1b[K"  # erase to the end of the line


class StepProgress:
    """The steps of a command on stderr, each timed.

    On a terminal each step is one line, rewritten in place with its
    percentage (for the accumulation) and then its time; piped, each step
    starts a plain line and long steps add a line every few seconds; quiet,
    nothing is shown. :meth:`timings` gives the time of every step.
    """

    def __init__(self, quiet: bool, stream: TextIO | None = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.quiet = quiet
        self.interactive = self.stream.isatty()
        self.times: list[tuple[str, float]] = []
        self._text: str | None = None
        self._step = ""
        self._started = self._shown = time.monotonic()

    def stage(self, text: str, step: str | None = None) -> None:
        """Start a step (ending the one before); `step` names it in the timings (default: its first word)."""
        self.done()
        self._text, self._step = text, step or text.split()[0]
        self._started = self._shown = time.monotonic()
        if self.quiet:
            return
        if self.interactive:
            self._write(f"\r{_PREFIX}{text} ...{_CLEAR}")
        else:
            self._write(f"{_PREFIX}{text}\n")

    def __call__(self, done: int, total: int) -> None:
        """The current step's advance: `done` of `total` lines."""
        now = time.monotonic()
        if self.quiet or self._text is None or now - self._started < _QUIET_START:
            return
        if done < total and now - self._shown < (_EVERY_INTERACTIVE if self.interactive else _EVERY_PIPED):
            return
        self._shown = now
        percent = f"{100 * done / max(total, 1):.0f}%"
        if self.interactive:
            self._write(f"\r{_PREFIX}{self._text}: {percent}{_CLEAR}")
        else:
            self._write(f"  {done:,} of {total:,} lines ({percent})\n")

    def done(self) -> None:
        """End the current step: its time is kept, and shown on a terminal."""
        if self._text is None:
            return
        elapsed = time.monotonic() - self._started
        self.times.append((self._step, elapsed))
        if self.interactive and not self.quiet:
            self._write(f"\r{_PREFIX}{self._text}: done in {elapsed:.1f} s{_CLEAR}\n")
        self._text = None

    def timings(self) -> str:
        """Each step's seconds, their total and the peak memory of the process, one per line."""
        self.done()
        width = max((len(step) for step, _ in self.times), default=5)
        lines = [f"  {step:<{width}} {seconds:9.3f}" for step, seconds in self.times]
        lines.append(f"  {'total':<{width}} {sum(seconds for _, seconds in self.times):9.3f}")
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # kB on Linux
        return f"{_PREFIX}time of each step (s):\n" + "\n".join(lines) + f"\n{_PREFIX}peak memory: {peak:,.0f} MB\n"

    def _write(self, text: str) -> None:
        self.stream.write(text)
        self.stream.flush()
