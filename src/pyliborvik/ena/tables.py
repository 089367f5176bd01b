"""Networks from a table: validate its lines and accumulate one network per unit.

:func:`accumulate_networks` is the public entry; :func:`accumulate_table`
(a DataFrame or a file) and :func:`accumulate_dask` (a Dask DataFrame) are the
steps the fit and the command line share; both end in
:func:`pyliborvik.ena.networks.accumulate_lines` (lines already validated), as
the cluster path does.
"""

from __future__ import annotations

import dataclasses
import os
from typing import TYPE_CHECKING, Any, Callable, Sequence

from .._deprecate import keyword_options
from .._optional import is_dask_frame, require_pandas
from .accumulate import Progress, progress_of
from .cluster import accumulate_frame
from .lines import CodedLines, coded_lines
from .networks import Networks, Source, accumulate_lines
from .options import AccumulationOptions, LineColumns
from .slices import check_slices, order_slices, sliced_lines

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.ena")

__all__ = ["accumulate_dask", "accumulate_networks", "accumulate_table"]


@keyword_options
def accumulate_networks(
    data: pd.DataFrame | str | os.PathLike[str] | Any,
    units: str | Sequence[str],
    conversation: str | Sequence[str],
    codes: Sequence[str],
    *,
    window: int | str | None = 4,
    directed: bool = False,
    binary: bool = True,
    time: str | None = None,
    progress: Progress | bool | None = None,
    label_columns: Sequence[str] = (),
    slices: str | None = None,
    cumulative: bool = False,
    sep: str = ",",
    missing_codes: str = "refuse",
) -> Networks:
    """Accumulate one network per unit from a table of coded lines.

    Lines are grouped into conversations and kept in table order inside each
    (or ordered by `time`). Each line's network links its codes with those of
    the window of lines before it in the same conversation, whoever spoke them;
    a unit's network is the sum of the networks of its own lines. The
    options after `codes` are keyword-only.

    Parameters
    ----------
    data : pandas.DataFrame or str or os.PathLike or dask.dataframe.DataFrame
        The table, or the path of a CSV file holding it. A Dask DataFrame is
        accumulated on the current Dask scheduler, partition by partition, to
        the same networks (see :mod:`pyliborvik.cluster`).
    units : str or list of str
        Column(s) naming the unit (e.g. ``["Condition", "Speaker"]``).
    conversation : str or list of str
        Column(s) naming the conversation a line belongs to.
    codes : list of str
        Code columns (at least two): 0/1 indicators or non-negative counts.
        In a CSV file an empty cell or a mark such as "NA" is a missing value
        (see `missing_codes`).
    window : int or "all" or None
        Window length in lines, counting the line itself (1 = the line alone);
        ``"all"`` (any letter case) or None: the whole conversation (each line
        connects with every earlier line of its conversation).
    directed : bool
        Directed networks: earlier lines of the window (ground) to the line
        (response), p × p connections; otherwise undirected code pairs.
    binary : bool
        Count each connection at most once per line (True): a code is present
        on a line when its value is above 0 (fractions too), and a pair of
        present codes counts 1. Or use the products of the code values (False).
    time : str, optional
        Column ordering the lines inside a conversation: numbers, or text
        holding numbers, clock times ("HH:MM:SS") or ISO 8601 date-times,
        sorted by their value, never as text. Lines of equal time keep their
        order in the table (a warning counts them).
    progress : bool or callable(lines_done, lines_total), optional
        True shows a progress bar (tqdm); a callable is called as the
        accumulation advances.
    label_columns : sequence of str
        When `data` is a path: further columns to read as text (e.g. a group
        column whose values are compared with strings).
    slices : str, optional
        Accumulate each unit separately per value of this column (e.g. an
        activity or a date), each slice from its own lines alone; the index of
        :attr:`Networks.connections` gains the slice as its last level. Slices
        are ordered by value when all are numbers (also written as text) or
        ISO 8601 date-times, otherwise by first appearance in the table.
    cumulative : bool
        With `slices`: each unit–slice network includes the unit's networks of
        every earlier slice (running sums).
    sep : str
        When `data` is a path: the field separator (default ",").
    missing_codes : {"refuse", "zero"}
        Refuse a table with missing code values (default), or count them as 0
        (:attr:`Networks.filled_codes` tells how many).

    Returns
    -------
    Networks
        One network per unit (:attr:`Networks.connections`), with the
        settings and the unit attributes; :meth:`Networks.fit` fits a space.

    Raises
    ------
    pyliborvik.errors.InputError
        An option or the table is refused; the message begins with the
        option's name (``"codes: ..."``, ``"window: ..."``).
    pyliborvik.errors.MissingFileError
        `data` is a path to no file.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> networks = orv.accumulate_networks(orv.load_example(), units=["Condition", "Speaker"],
    ...                                    conversation=["Team", "Activity"], codes=EXAMPLE_CODES)
    >>> networks.connections.index.names
    FrozenList(['Condition', 'Speaker'])
    >>> networks.connections.shape[1] == len(EXAMPLE_CODES) * (len(EXAMPLE_CODES) - 1) // 2
    True
    >>> networks.connections.columns[0]
    'Data & Technical.Constraints'
    >>> whole = orv.accumulate_networks(orv.load_example(), units=["Condition", "Speaker"],
    ...                                 conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                                 window="all")
    >>> whole.window is None, bool((whole.connections >= networks.connections).all().all())
    (True, True)
    """
    columns = LineColumns.checked(units, conversation, codes, time)
    options = AccumulationOptions.checked(window, directed, binary)
    slice_column = check_slices(slices, cumulative, columns)
    progress = progress_of(progress)
    if is_dask_frame(data):
        return accumulate_dask(data, columns, options, progress, slice_column, missing_codes)
    return accumulate_table(data, columns, options, progress, label_columns,
                            slice_column, cumulative, sep=sep,
                            missing_codes=missing_codes)


def accumulate_dask(frame: Any, columns: LineColumns, options: AccumulationOptions, progress: Progress | None,
                    slices: str | None, missing_codes: str) -> Networks:
    """Accumulate a Dask DataFrame on the current scheduler (see :mod:`pyliborvik.ena.cluster`)."""
    return accumulate_frame(frame, columns, options, progress, slices=slices, missing_codes=missing_codes)


def accumulate_table(data: Source, columns: LineColumns, options: AccumulationOptions,
                     progress: Progress | None = None, label_columns: Sequence[str] = (),
                     slices: str | None = None, cumulative: bool = False,
                     checks: Callable[[CodedLines], None] | None = None, sep: str = ",",
                     missing_codes: str = "refuse") -> Networks:
    """Validate a table and accumulate it, per slice if asked (options already checked).

    `checks`, if given, runs on the validated lines before the accumulation
    (e.g. that the groups exist). The networks keep `data` as their source,
    with the separator and the handling of missing codes it was read with.
    """
    if slices is None:
        lines = coded_lines(data, columns, label_columns, sep=sep, missing_codes=missing_codes)
    else:
        lines = sliced_lines(data, columns, slices, label_columns, sep=sep, missing_codes=missing_codes)
    if checks is not None:
        checks(lines)
    networks = dataclasses.replace(accumulate_lines(lines, options, progress, source=data), sep=sep,
                                   missing_codes=missing_codes)
    if slices is None:
        return networks
    return order_slices(dataclasses.replace(networks, units=columns.units,
                                            conversation=columns.conversation),
                        lines, slices, cumulative)
