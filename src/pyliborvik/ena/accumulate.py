"""Summing line networks into unit networks in the engine, a run of whole conversations at a time.

:func:`unit_sums` is the accumulation itself, shared by the table path, every
part of a table on a cluster and projection.
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np

from .._optional import require_tqdm
from .._pyliborvik import _engine
from ..errors import InputError
from .layout import connection_labels, connection_pairs
from .lines import CodedLines
from .options import AccumulationOptions

__all__ = ["Progress", "progress_of", "unit_sums"]

#: Called as the accumulation advances, with the lines done and the lines in all.
Progress = Callable[[int, int], None]


def progress_of(progress: Any) -> Progress | None:
    """The accumulation's progress callback for a `progress` argument: True for a tqdm bar,
    a callable(lines_done, lines_total) as it is, None or False for none."""
    if progress is None or progress is False:
        return None
    if progress is True:
        return _Bar()
    if callable(progress):
        return progress
    raise InputError("progress", f"expected True, False or a callable(lines_done, lines_total), "
                                 f"got {type(progress).__name__}")


class _Bar:
    """A tqdm bar of lines accumulated, opened on the first report and closed on the last."""

    def __init__(self) -> None:
        self.bar: Any = None

    def __call__(self, done: int, total: int) -> None:
        if self.bar is None:
            tqdm = require_tqdm("progress=True").tqdm
            self.bar = tqdm(total=total, unit=" lines", unit_scale=True, desc="accumulating")
        self.bar.update(done - self.bar.n)
        if done >= total:
            self.bar.close()

# Conversations are accumulated in runs of at least this many lines (whole
# conversations), each run's codes converted to float64 on its own, so that
# the code matrix is never copied whole.
_RUN_LINES = 1 << 16


def unit_sums(lines: CodedLines, options: AccumulationOptions,
              progress: Progress | None = None) -> tuple[np.ndarray, int]:
    """Each unit's summed line networks (units × connections) and the number of conversations.

    Parameters
    ----------
    lines : CodedLines
    options : AccumulationOptions
    progress : callable(lines_done, lines_total), optional
        Called as the accumulation advances.

    Returns
    -------
    numpy.ndarray (units × connections), int
    """
    order = lines.order
    if order is None:
        line_units, sorted_conversations = lines.unit_of_line, lines.conversation_of_line
    else:
        line_units, sorted_conversations = lines.unit_of_line[order], lines.conversation_of_line[order]
    starts = np.flatnonzero(np.r_[True, sorted_conversations[1:] != sorted_conversations[:-1]])
    ends = np.r_[starts[1:], len(line_units)]
    # The whole conversation is a window as long as the longest conversation.
    window = options.window if options.window is not None else int((ends - starts).max(initial=1))
    sums = _accumulate_blocks(lines.counted_codes(options.binary), order, line_units, starts, ends,
                              lines.n_units, window, options.directed, options.binary, progress)
    # Finite codes give finite sums unless a product or sum of counts overflows: refuse it
    # rather than pass infinite or NaN networks on to be normalized into zeros.
    if not np.isfinite(sums).all():
        raise _overflow(lines, options, sums)
    return sums, len(starts)


def _overflow(lines: CodedLines, options: AccumulationOptions, sums: np.ndarray) -> InputError:
    """The error naming the first unit and connection whose sum is not finite, and the count behind it."""
    unit, connection = (int(k) for k in np.argwhere(~np.isfinite(sums))[0])
    codes = lines.columns.codes
    pair = connection_pairs(len(codes), options.directed)[connection]
    # The products take codes of the windows' earlier lines too, whoever said them: look for the
    # largest count of the two codes in every conversation the unit speaks in.
    talks = np.unique(lines.conversation_of_line[lines.unit_of_line == unit])
    near = np.flatnonzero(np.isin(lines.conversation_of_line, talks))
    values = lines.code_values[np.ix_(near, pair)].astype(np.float64)
    line, column = np.unravel_index(int(np.argmax(values)), values.shape)
    return InputError(
        "codes", f"the counts are too large to sum: unit {lines.attributes.index[unit]!r} gets a "
        f"non-finite weight on '{connection_labels(codes, options.directed)[connection]}' "
        f"(the largest count behind it is {values[line, column]:g} in column "
        f"'{codes[pair[column]]}', data row {near[line] + 1}); scale the code columns down, or count "
        "presence only (binary)")


def _accumulate_blocks(code_values: np.ndarray, order: np.ndarray | None, line_units: np.ndarray,
                       starts: np.ndarray, ends: np.ndarray, n_units: int, window: int, directed: bool,
                       binary: bool, progress: Progress | None) -> np.ndarray:
    """Unit networks summed inside the engine module, a run of whole conversations per call.

    `code_values` is in table order; `order` (or None) lists its lines
    conversation by conversation, and `starts`/`ends` bound each conversation
    in that order. The engine confines each line's window to its conversation
    and adds the line networks into their units' rows directly, so no line
    network is ever stored. Memory: one run's codes (converted to float64) and
    one (run's units × connections) sum per run.
    """
    n_lines, n_codes = code_values.shape
    width = n_codes * n_codes if directed else n_codes * (n_codes - 1) // 2
    networks = np.zeros((n_units, width))
    # Runs end at conversation boundaries, after at least _RUN_LINES lines.
    run_starts = [0]
    boundary = np.searchsorted(starts, np.arange(_RUN_LINES, n_lines, _RUN_LINES), side="left")
    for conversation in np.unique(boundary).tolist():
        if run_starts[-1] < conversation < len(starts):
            run_starts.append(conversation)
    run_starts.append(len(starts))
    for first, last in zip(run_starts[:-1], run_starts[1:]):
        begin, end = int(starts[first]), int(ends[last - 1])
        rows = code_values[begin:end] if order is None else code_values[order[begin:end]]
        # Only the run's own units are summed and added, so that the cost of a
        # run follows its lines, not the number of units in the whole table.
        run_units, local_units = np.unique(line_units[begin:end], return_inverse=True)
        # The engine converts the run to C-ordered float64 itself when needed.
        networks[run_units] += _engine.accumulate_conversations(
            rows, starts[first:last] - begin, local_units, len(run_units), None, window, directed, binary)
        if progress is not None:
            progress(end, n_lines)
    if progress is not None and n_lines == 0:
        progress(0, 0)
    return networks
