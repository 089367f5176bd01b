"""Epistemic Network Analysis of a coded table in two steps.

Step one, :func:`accumulate_networks`, turns a table with one row per line
(utterance) into one connection vector per unit. Step two,
:meth:`Networks.fit`, normalizes, centres and rotates those networks, projects
the units, places the code nodes and measures the fit; it may be run several
times on the same networks (for example with an SVD and with a means rotation).
:func:`fit_ena` does both in one call. Every numerical step runs in the
extension module; this layer handles the table, the labels and the checks.

Needs pandas (``pip install 'pyliborvik[analysis]'``); the plots need matplotlib.
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass, field
from typing import Callable, Sequence

import numpy as np

from . import _engine
from . import _pyliborvik as _ext
from ._optional import require_pandas

pd = require_pandas("pyliborvik.analysis")

__all__ = [
    "InputError",
    "Networks",
    "EnaModel",
    "accumulate_networks",
    "fit_ena",
    "read_table",
]

# Conversations are accumulated in runs of at least this many lines (whole
# conversations), each run's codes converted to float64 on its own, so that
# the code matrix is never copied whole.
_RUN_LINES = 1 << 16


def as_input(values) -> np.ndarray:
    """`values` as a writable, C-ordered float64 array, copied only when needed.

    The extension takes only such arrays; pandas often hands out read-only views.
    """
    array = np.asarray(values, dtype=np.float64)
    if not (array.flags.c_contiguous and array.flags.writeable):
        array = np.array(array, dtype=np.float64, order="C", copy=True)
    return array


class InputError(ValueError):
    """A bad argument or table column.

    ``option`` is the name of the offending parameter (``"codes"``,
    ``"window"``, ...); the message begins with it.
    """

    def __init__(self, option: str, detail: str):
        self.option = option
        self.detail = detail
        super().__init__(f"{option}: {detail}")


# --------------------------------------------------------------------------
# Table handling and validation
# --------------------------------------------------------------------------


def _as_list(value, option: str) -> list[str]:
    if isinstance(value, str):
        names = [value]
    else:
        try:
            names = list(value)
        except TypeError:
            raise InputError(option, f"expected a column name or a list of column names, got {value!r}")
    if not names:
        raise InputError(option, "no column given")
    for name in names:
        if not isinstance(name, str) or not name:
            raise InputError(option, f"column names must be non-empty strings, got {name!r}")
    seen = set()
    for name in names:
        if name in seen:
            raise InputError(option, f"column '{name}' is named twice")
        seen.add(name)
    return names


def _csv_header(path: str) -> list[str]:
    import csv

    with open(path, newline="", encoding="utf-8-sig") as handle:
        try:
            return next(csv.reader(handle))
        except StopIteration:
            raise InputError("data", f"'{path}' is empty") from None


def _check_columns(columns: Sequence[str], wanted: dict[str, list[str]]) -> None:
    """Refuse wanted columns that are missing, repeated in the table, or both a code and a label."""
    counts: dict[str, int] = {}
    for name in columns:
        counts[name] = counts.get(name, 0) + 1
    role_of: dict[str, str] = {}
    for option, names in wanted.items():
        for name in names:
            if name not in counts:
                shown = ", ".join(map(str, list(columns)[:12])) + (", ..." if len(columns) > 12 else "")
                raise InputError(option, f"column '{name}' is not in the table (columns: {shown})")
            if counts[name] > 1:
                raise InputError(option, f"column '{name}' appears {counts[name]} times in the table")
            # Label columns may be shared (a unit within a team, a conversation of
            # that team); a code column cannot also be a label or the time.
            other = role_of.get(name)
            if other is not None and other != option and "codes" in (other, option):
                raise InputError(option, f"column '{name}' is already used by {other}")
            role_of.setdefault(name, option)


def read_table(path, usecols: Sequence[str] | None = None, label_columns: Sequence[str] = (),
               wanted: dict[str, list[str]] | None = None):
    """Read a CSV file of coded lines into a DataFrame.

    Parameters
    ----------
    path : str or os.PathLike
        The CSV file; the first row names the columns.
    usecols : sequence of str, optional
        Read only these columns (default: all).
    label_columns : sequence of str
        Columns read as text (units, conversations, groups), so that a group
        value given on the command line compares as written.
    wanted : dict of option name -> column names, optional
        Columns that must be present exactly once in the header; a missing or
        repeated one is refused naming its option.

    Returns
    -------
    pandas.DataFrame
        Indexed by line of the file (named "line"; the header is line 1), so
        that messages point at the line to fix.
    """
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise InputError("data", f"no such file: '{path}'")
    header = _csv_header(path)
    _check_columns(header, dict(wanted or {}, **({"data": list(usecols)} if usecols else {})))
    dtype = {name: str for name in label_columns if name in header}
    table = pd.read_csv(path, usecols=list(usecols) if usecols is not None else None, dtype=dtype)
    # Index rows by their line in the file (the header is line 1), for messages.
    table.index = pd.RangeIndex(2, len(table) + 2, name="line")
    return table


def _where(table, label) -> str:
    """Name a row in a message: 'line 9' for a table read from a file, else 'row 7'."""
    return f"line {label}" if table.index.name == "line" else f"row {label}"


def _label_ids(table, columns: list[str], option: str, sort: bool):
    """Integer id per row for the combinations of `columns`, and the distinct combinations."""
    grouped = table.groupby(columns, sort=sort, observed=True)
    ids = grouped.ngroup()
    if ids.isna().any():  # rows with a missing label belong to no group
        for name in columns:
            missing = table[name].isna().to_numpy()
            if missing.any():
                row = table.index[int(np.argmax(missing))]
                raise InputError(option, f"column '{name}' has a missing value ({_where(table, row)})")
    keys = grouped.size().index
    if not isinstance(keys, pd.MultiIndex):
        keys = pd.Index(keys, name=columns[0])
    return ids.to_numpy(dtype=np.int64), keys


def _unit_values_from_lines(table, column: str, line_unit: np.ndarray, unit_keys) -> np.ndarray:
    """The value of `column` for each unit, refusing missing values and values that vary in a unit."""
    values = table[column].to_numpy()
    # Any one line of each unit gives its value; every line must agree with it.
    reference = np.empty(len(unit_keys), dtype=np.int64)
    reference[line_unit] = np.arange(len(line_unit))
    unit_values = values[reference]
    differs = np.asarray(values != unit_values[line_unit], dtype=bool)  # NaN never equals itself
    if differs.any():
        line = int(np.argmax(differs))
        for candidate in (line, int(reference[line_unit[line]])):
            if pd.isna(values[candidate]):
                row = table.index[candidate]
                raise InputError("groups", f"column '{column}' has a missing value ({_where(table, row)})")
        raise InputError(
            "groups", f"column '{column}' takes more than one value within unit "
            f"{unit_keys[line_unit[line]]!r}; a group column must be constant within each unit "
            "(add it to the unit columns)"
        )
    return unit_values


def _code_matrix(table, codes: list[str]) -> np.ndarray:
    """The code columns as a numeric matrix, after refusing non-numeric, non-finite and negative values."""
    for name in codes:
        column = table[name]
        if pd.api.types.is_bool_dtype(column):
            continue
        if not pd.api.types.is_numeric_dtype(column):
            numeric = pd.to_numeric(column, errors="coerce")
            bad = numeric.isna() & column.notna()
            if bad.any():
                row = bad.idxmax()
                raise InputError(
                    "codes", f"column '{name}' is not numeric ({_where(table, row)} holds "
                    f"{column.loc[row]!r})"
                )
            raise InputError("codes", f"column '{name}' is not numeric")
    raw = table[codes].to_numpy()
    if raw.dtype.kind not in "biuf":
        raw = table[codes].to_numpy(dtype=np.float64, na_value=np.nan)
    # Kept in the table's own type: batches are converted to float64 as they are
    # accumulated, so the whole matrix is never copied.
    lowest = raw.min(initial=0) if raw.dtype.kind in "fi" else 0
    if raw.dtype.kind == "f":
        if not (np.isfinite(lowest) and np.isfinite(raw.max(initial=0.0))):
            line, col = np.argwhere(~np.isfinite(raw))[0]
            raise InputError(
                "codes", f"column '{codes[col]}' holds {raw[line, col]} in {_where(table, table.index[line])}; "
                "codes must be finite numbers"
            )
    if lowest < 0:
        line, col = np.argwhere(raw < 0)[0]
        raise InputError(
            "codes", f"column '{codes[col]}' holds the negative count {raw[line, col]:g} "
            f"in {_where(table, table.index[line])}"
        )
    return raw


def _check_int(value, option: str, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise InputError(option, f"must be an integer, got {value!r}")
    if value < minimum:
        raise InputError(option, f"must be at least {minimum}, got {value}")
    if value > 2**31 - 2:
        raise InputError(option, f"is too large ({value})")
    return int(value)


def _check_bool(value, option: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise InputError(option, f"must be True or False, got {value!r}")
    return bool(value)


def _normalize_groups(groups) -> tuple[str, object, object] | None:
    if groups is None:
        return None
    try:
        column, value_a, value_b = groups
    except (TypeError, ValueError):
        raise InputError("groups", f"expected (column, value_a, value_b), got {groups!r}") from None
    if not isinstance(column, str):
        raise InputError("groups", f"the group column must be a column name, got {column!r}")
    if value_a == value_b:
        raise InputError("groups", f"the two group values are the same ({value_a!r})")
    return column, value_a, value_b


def connection_labels(codes: Sequence[str], directed: bool) -> list[str]:
    """Names of the connections in the extension's order.

    Undirected: "A & B" in pair order. Directed: "A -> B" (ground code A,
    response code B) at flat index a + b·p, self-connections included.
    """
    if not directed:
        return list(_ext.adjacency.connection_names(list(codes)))
    return [f"{codes[a]} -> {codes[b]}" for b in range(len(codes)) for a in range(len(codes))]


# --------------------------------------------------------------------------
# Step one: accumulation
# --------------------------------------------------------------------------


@dataclass(frozen=True)
class Networks:
    """Accumulated unit networks, ready to fit (see :meth:`fit`).

    Attributes
    ----------
    connections : pandas.DataFrame
        One row per unit (index: the unit columns), one column per connection
        ("A & B", or "A -> B" when directed): the summed line networks.
    codes : list of str
        The code columns.
    units : list of str
        The unit columns.
    conversation : list of str
        The conversation columns.
    window, directed, binary
        The accumulation settings.
    n_lines, n_conversations : int
        Size of the accumulated table.
    lines_per_unit : pandas.Series
        Number of lines each unit spoke.
    """

    connections: "pd.DataFrame"
    codes: list
    units: list
    conversation: list
    window: int
    directed: bool
    binary: bool
    n_lines: int
    n_conversations: int
    lines_per_unit: "pd.Series"
    time: str | None = None
    _table: object = field(default=None, repr=False, compare=False)
    _line_unit: np.ndarray = field(default=None, repr=False, compare=False)
    _unit_value_cache: dict = field(default_factory=dict, repr=False, compare=False)

    @property
    def n_units(self) -> int:
        return len(self.connections)

    def unit_values(self, column: str) -> "pd.Series":
        """The value of `column` for every unit (it must not vary within a unit).

        Parameters
        ----------
        column : str
            A unit column or any column of the accumulated table that is
            constant within each unit (e.g. a condition).

        Returns
        -------
        pandas.Series indexed like :attr:`connections`.
        """
        if column in self.units:
            values = self.connections.index.get_level_values(column)
            return pd.Series(np.asarray(values), index=self.connections.index, name=column)
        cached = self._unit_value_cache.get(column)
        if cached is None:
            table = self._table
            if table is None or column not in table.columns:
                raise InputError("groups", f"column '{column}' is not in the table")
            cached = _unit_values_from_lines(table, column, self._line_unit, self.connections.index)
            self._unit_value_cache[column] = cached
        return pd.Series(cached, index=self.connections.index, name=column)

    def group_rows(self, groups) -> tuple[np.ndarray, np.ndarray]:
        """Row numbers of the units of the two groups ``(column, value_a, value_b)``."""
        column, value_a, value_b = _normalize_groups(groups)
        values = self.unit_values(column)
        rows = []
        for value in (value_a, value_b):
            hit = np.flatnonzero((values == value).to_numpy())
            if hit.size == 0:
                present = pd.unique(values)
                shown = ", ".join(repr(v) for v in present[:10]) + (", ..." if len(present) > 10 else "")
                raise InputError("groups", f"no unit has {column} = {value!r} (values: {shown})")
            rows.append(hit)
        return rows[0], rows[1]

    def fit(self, groups=None, rotation: str | None = None, dims: int = 2,
            conf_level: float = 0.95) -> "EnaModel":
        """Fit an ENA space to these networks.

        Parameters
        ----------
        groups : (str, value, value), optional
            A column constant within units and two of its values. Required by
            the means rotation; also the default comparison of the result.
        rotation : {"svd", "means"}, optional
            "means" puts the difference between the two groups' mean networks on
            the first axis; "svd" takes the axes of largest variance. Default:
            "means" when `groups` is given, otherwise "svd".
        dims : int
            Number of dimensions to keep (points, nodes, fit), 1 … connections.
        conf_level : float
            Confidence level of the goodness-of-fit intervals.

        Returns
        -------
        EnaModel
        """
        return _fit_space(self, groups, rotation, dims, conf_level)


def accumulate_networks(
    data,
    units,
    conversation,
    codes,
    window: int = 4,
    directed: bool = False,
    binary: bool = True,
    time: str | None = None,
    progress: Callable[[int, int], None] | None = None,
    label_columns: Sequence[str] = (),
    _groups=None,
) -> Networks:
    """Accumulate one network per unit from a table of coded lines.

    Lines are grouped into conversations and kept in table order inside each
    (or ordered by `time`). Each line's network links its codes with those of
    the window of lines before it in the same conversation, whoever spoke them;
    a unit's network is the sum of the networks of its own lines.

    Parameters
    ----------
    data : pandas.DataFrame or str or os.PathLike
        The table, or the path of a CSV file holding it.
    units : str or list of str
        Column(s) naming the unit (e.g. ``["Condition", "Speaker"]``).
    conversation : str or list of str
        Column(s) naming the conversation a line belongs to.
    codes : list of str
        Code columns (at least two): 0/1 indicators or non-negative counts.
    window : int
        Window length in lines, counting the line itself (1 = the line alone).
    directed : bool
        Directed networks: earlier lines of the window (ground) to the line
        (response), p × p connections; otherwise undirected code pairs.
    binary : bool
        Count each connection at most once per line (True), or use the products
        of the code counts (False).
    time : str, optional
        Column ordering the lines inside a conversation (stable).
    progress : callable(lines_done, lines_total), optional
        Called as the accumulation advances.
    label_columns : sequence of str
        When `data` is a path: further columns to read as text (e.g. a group
        column whose values are compared with strings).

    Returns
    -------
    Networks
    """
    units = _as_list(units, "units")
    conversation = _as_list(conversation, "conversation")
    codes = _as_list(codes, "codes")
    if len(codes) < 2:
        raise InputError("codes", f"at least two codes are needed, got {len(codes)}")
    window = _check_int(window, "window", 1)
    directed = _check_bool(directed, "directed")
    binary = _check_bool(binary, "binary")
    wanted = {"units": units, "conversation": conversation, "codes": codes}
    if time is not None:
        wanted["time"] = [time]

    if isinstance(data, (str, os.PathLike)):
        table = read_table(data, label_columns=units + conversation + list(label_columns),
                           wanted=wanted)
    elif isinstance(data, pd.DataFrame):
        table = data
    else:
        raise InputError("data", f"expected a DataFrame or a CSV path, got {type(data).__name__}")
    _check_columns(list(table.columns), wanted)
    if len(table) == 0:
        raise InputError("data", "the table has no rows")

    code_values = _code_matrix(table, codes)
    unit_of_line, unit_keys = _label_ids(table, units, "units", sort=True)
    n_units = len(unit_keys)
    if n_units < 2:
        raise InputError("units", f"at least two units are needed, the table has {n_units}")
    # Groups the fit will need are checked now, before the long accumulation.
    known_unit_values = {}
    if _groups is not None:
        column = _groups[0]
        if column in units:
            present = unit_keys.get_level_values(column)
        elif column in table.columns:
            present = known_unit_values[column] = _unit_values_from_lines(
                table, column, unit_of_line, unit_keys)
        else:
            raise InputError("groups", f"column '{column}' is not in the table")
        _check_group_values(column, _groups[1:], pd.unique(np.asarray(present)))
    conversation_of_line, _ = _label_ids(table, conversation, "conversation", sort=False)

    # One stable sort puts each conversation's lines in one contiguous block
    # (skipped when the table already holds its conversations in blocks).
    if time is None:
        order = None
        if len(conversation_of_line) > 1 and not (np.diff(conversation_of_line) >= 0).all():
            order = np.argsort(conversation_of_line, kind="stable")
    else:
        time_values = table[time]
        if time_values.isna().any():
            row = time_values.index[int(np.argmax(time_values.isna().to_numpy()))]
            raise InputError("time", f"column '{time}' has a missing value ({_where(table, row)})")
        order = np.lexsort((time_values.to_numpy(), conversation_of_line))
    if order is None:
        line_units, sorted_conversations = unit_of_line, conversation_of_line
    else:
        line_units, sorted_conversations = unit_of_line[order], conversation_of_line[order]
    starts = np.flatnonzero(np.r_[True, sorted_conversations[1:] != sorted_conversations[:-1]])
    ends = np.r_[starts[1:], len(line_units)]

    networks = _accumulate_blocks(code_values, order, line_units, starts, ends, n_units, window,
                                  directed, binary, progress)
    names = connection_labels(codes, directed)
    index = unit_keys if isinstance(unit_keys, pd.MultiIndex) else pd.Index(unit_keys, name=units[0])
    connections = pd.DataFrame(networks, index=index, columns=pd.Index(names, name="connection"))
    lines_per_unit = pd.Series(np.bincount(unit_of_line, minlength=n_units), index=index, name="lines")
    return Networks(
        connections=connections, codes=codes, units=units, conversation=conversation,
        window=window, directed=directed, binary=binary, n_lines=len(table),
        n_conversations=len(starts), lines_per_unit=lines_per_unit, time=time,
        _table=table, _line_unit=unit_of_line, _unit_value_cache=known_unit_values,
    )


def _accumulate_blocks(code_values, order, line_units, starts, ends, n_units, window, directed, binary,
                       progress):
    """Unit networks summed inside the extension, a run of whole conversations per call.

    `code_values` is in table order; `order` (or None) lists its lines
    conversation by conversation, and `starts`/`ends` bound each conversation
    in that order. The extension confines each line's window to its
    conversation and adds the line networks into their units' rows directly,
    so no line network is ever stored. Memory: one run's codes (converted to
    float64) and one (units × connections) sum per run.
    """
    n_lines = len(line_units)
    width = code_values.shape[1] ** 2 if directed else code_values.shape[1] * (code_values.shape[1] - 1) // 2
    networks = np.zeros((n_units, width))
    # Runs end at conversation boundaries, after at least _RUN_LINES lines.
    run_starts = [0]
    boundary = np.searchsorted(starts, np.arange(_RUN_LINES, n_lines, _RUN_LINES), side="left")
    for conversation in np.unique(boundary).tolist():
        if conversation < len(starts) and conversation > run_starts[-1]:
            run_starts.append(conversation)
    run_starts.append(len(starts))
    for first, last in zip(run_starts[:-1], run_starts[1:]):
        begin, end = int(starts[first]), int(ends[last - 1])
        rows = code_values[begin:end] if order is None else code_values[order[begin:end]]
        # The extension converts the run to C-ordered float64 itself when needed.
        networks += _engine.accumulate_conversations(
            rows, starts[first:last] - begin, line_units[begin:end], n_units, None, window, directed, binary)
        if progress is not None:
            progress(end, n_lines)
    if progress is not None and n_lines == 0:
        progress(0, 0)
    return networks


# --------------------------------------------------------------------------
# Step two: the space
# --------------------------------------------------------------------------


def _frame(values, index, columns, columns_name=None):
    return pd.DataFrame(values, index=index, columns=pd.Index(columns, name=columns_name))


@dataclass(frozen=True)
class EnaModel:
    """A fitted ENA space.

    Attributes
    ----------
    points : DataFrame (units × dims)
        Unit points in the kept dimensions.
    nodes : DataFrame (codes × dims)
        Code node positions.
    line_weights : DataFrame (units × connections)
        Normalized unit networks (each row has length 1, or is all zero).
    centroids : DataFrame (units × dims)
        The model's reconstruction of each point from the nodes.
    rotation : DataFrame (connections × all dimensions)
        Column j is axis j of the rotated space.
    variance : DataFrame (all dimensions)
        ``eigenvalue`` as the rotation reports it (0 for means-rotation axes),
        ``variance`` of the points along the axis and its ``share`` of the
        total variance of the centred networks.
    goodness_of_fit : DataFrame (dims)
        Correlation between point differences and centroid differences, with
        its Fisher z interval (``r``, ``ci_lower``, ``ci_upper``).
    networks : Networks
        The networks the space was fitted to.
    rotation_kind : str
        "svd" or "means".
    groups : (column, value_a, value_b) or None
    conf_level : float
    """

    points: "pd.DataFrame"
    nodes: "pd.DataFrame"
    line_weights: "pd.DataFrame"
    centroids: "pd.DataFrame"
    rotation: "pd.DataFrame"
    variance: "pd.DataFrame"
    goodness_of_fit: "pd.DataFrame"
    networks: Networks
    rotation_kind: str
    groups: tuple | None
    conf_level: float

    @property
    def dimensions(self) -> list[str]:
        """Names of the kept dimensions ("SVD1", "MR1", ...)."""
        return list(self.points.columns)

    def axis_label(self, dim: int | str) -> str:
        """Axis title for a dimension: its name and share of variance."""
        name = self.dimensions[dim] if isinstance(dim, (int, np.integer)) else dim
        return f"{name} ({100 * self.variance.loc[name, 'share']:.1f}% of variance)"

    def unit_values(self, column: str) -> "pd.Series":
        """Value of `column` per unit (see :meth:`Networks.unit_values`)."""
        return self.networks.unit_values(column)

    def group_points(self, groups=None):
        """Points of the two groups' units: (points_a, points_b) DataFrames."""
        groups = self._groups_or_default(groups)
        rows_a, rows_b = self.networks.group_rows(groups)
        return self.points.iloc[rows_a], self.points.iloc[rows_b]

    def _groups_or_default(self, groups):
        groups = _normalize_groups(groups) if groups is not None else self.groups
        if groups is None:
            raise InputError("groups", "no groups given and the model was fitted without groups")
        return groups

    def compare(self, groups=None, conf_level: float | None = None) -> "pd.DataFrame":
        """Compare two groups of units dimension by dimension.

        Parameters
        ----------
        groups : (str, value, value), optional
            Column and its two values; default: the groups of the fit.
        conf_level : float, optional
            Confidence level of the mean intervals; default: the model's.

        Returns
        -------
        pandas.DataFrame
            One row per kept dimension: the group values and sizes, means with
            their t intervals, standard deviations and medians of each group,
            Welch's t test (``t``, ``df``, ``p_t``) with Cohen's d, and the
            Wilcoxon rank-sum test (``U`` for group a, ``p_U``) with the
            rank-biserial effect ``effect_r``.
        """
        groups = self._groups_or_default(groups)
        level = self.conf_level if conf_level is None else float(conf_level)
        points_a, points_b = self.group_points(groups)
        a = as_input(points_a.to_numpy())
        b = as_input(points_b.to_numpy())
        ci_a = _ext.modeling.mean_ci(a, conf_level=level)
        ci_b = _ext.modeling.mean_ci(b, conf_level=level)
        tests = _ext.modeling.group_stats(a, b)
        frame = pd.DataFrame(
            {
                "group_a": [groups[1]] * a.shape[1],
                "group_b": [groups[2]] * a.shape[1],
                "n_a": tests.n1,
                "n_b": tests.n2,
                "mean_a": ci_a[:, 0],
                "ci_lower_a": ci_a[:, 1],
                "ci_upper_a": ci_a[:, 2],
                "mean_b": ci_b[:, 0],
                "ci_lower_b": ci_b[:, 1],
                "ci_upper_b": ci_b[:, 2],
                "sd_a": tests.sds[0],
                "sd_b": tests.sds[1],
                "median_a": tests.medians[0],
                "median_b": tests.medians[1],
                "t": tests.t,
                "df": tests.df,
                "p_t": tests.pvalue_t,
                "cohens_d": tests.cohens_d,
                "U": tests.U,
                "p_U": tests.pvalue_u,
                "effect_r": tests.effect_r,
            },
            index=pd.Index(self.dimensions, name="dimension"),
        )
        frame.attrs.update(group_column=groups[0], conf_level=level)
        return frame

    def plot_network(self, **options):
        """Draw the network; see :func:`pyliborvik.plots.plot_network`."""
        from .plots import plot_network

        return plot_network(self, **options)

    def plot_points(self, **options):
        """Draw the unit points; see :func:`pyliborvik.plots.plot_points`."""
        from .plots import plot_points

        return plot_points(self, **options)


# Largest unit count whose unit-pair count n(n-1)/2 the goodness of fit can form.
_MAX_FIT_UNITS = 46341


def _fit_space(networks: Networks, groups, rotation, dims, conf_level) -> EnaModel:
    groups = _normalize_groups(groups)
    if rotation is None:
        rotation = "means" if groups is not None else "svd"
    if rotation not in ("svd", "means"):
        raise InputError("rotation", f"must be 'svd' or 'means', got {rotation!r}")
    width = networks.connections.shape[1]
    dims = _check_int(dims, "dims", 1)
    if dims > width:
        raise InputError("dims", f"at most {width} dimensions exist (one per connection), got {dims}")
    if isinstance(conf_level, bool) or not isinstance(conf_level, (int, float)) or not 0 < conf_level < 1:
        raise InputError("conf_level", f"must be a number between 0 and 1, got {conf_level!r}")
    if rotation == "means" and groups is None:
        raise InputError("groups", "the means rotation needs groups (column, value_a, value_b)")
    group_rows = networks.group_rows(groups) if groups is not None else None

    counts = as_input(networks.connections.to_numpy())
    line_weights = _ext.normalization.normalize_networks(counts)
    centred = _ext.modeling.center_points(line_weights)
    if rotation == "svd":
        rotated = _ext.rotation.ena_svd(centred)
    else:
        rows_a, rows_b = group_rows
        try:
            rotated = _ext.rotation.means_rotation(
                line_weights, [[rows_a.tolist(), rows_b.tolist()]])
        except ValueError as error:
            raise InputError(
                "groups", f"the means rotation failed ({error}); the two groups' mean networks "
                "probably coincide"
            ) from error
    axes = np.asarray(rotated.rotation)
    axis_names = list(rotated.column_names)
    # Projection onto the rotation: a plain product, done here as in any ENA host.
    scores = centred @ axes
    points = as_input(scores[:, :dims])
    if networks.directed:
        placed = _ext.modeling.directed_node_positions(line_weights, points, dims)
    else:
        placed = _ext.modeling.node_positions(line_weights, points, dims)
    centroids = as_input(placed.centroids)
    if len(points) > _MAX_FIT_UNITS:
        # The goodness of fit counts unit pairs in 32 bits; a larger model is
        # still worth having, so its fit is reported as unknown, not refused.
        warnings.warn(
            f"goodness of fit is not computed for {len(points):,} units (at most "
            f"{_MAX_FIT_UNITS:,}: the unit-pair count must fit a 32-bit integer); "
            "it is reported as NaN",
            RuntimeWarning,
            stacklevel=3,
        )
        fit = np.full((dims, 3), np.nan)
    else:
        fit = _ext.modeling.ena_correlation(points, centroids, conf_level=float(conf_level))

    units = networks.connections.index
    kept = axis_names[:dims]
    total_variance = centred.var(axis=0, ddof=1).sum() if len(centred) > 1 else np.nan
    axis_variance = scores.var(axis=0, ddof=1) if len(scores) > 1 else np.full(len(axis_names), np.nan)
    variance = pd.DataFrame(
        {
            "eigenvalue": np.asarray(rotated.eigenvalues),
            "variance": axis_variance,
            "share": axis_variance / total_variance if total_variance > 0 else np.nan,
        },
        index=pd.Index(axis_names, name="dimension"),
    )
    return EnaModel(
        points=_frame(points, units, kept, "dimension"),
        nodes=_frame(np.asarray(placed.nodes), pd.Index(networks.codes, name="code"), kept, "dimension"),
        line_weights=_frame(line_weights, units, list(networks.connections.columns), "connection"),
        centroids=_frame(centroids, units, kept, "dimension"),
        rotation=_frame(axes, pd.Index(networks.connections.columns, name="connection"),
                        axis_names, "dimension"),
        variance=variance,
        goodness_of_fit=pd.DataFrame(fit, index=pd.Index(kept, name="dimension"),
                                     columns=["r", "ci_lower", "ci_upper"]),
        networks=networks,
        rotation_kind=rotation,
        groups=groups,
        conf_level=float(conf_level),
    )


def fit_ena(
    data,
    units,
    conversation,
    codes,
    window: int = 4,
    directed: bool = False,
    binary: bool = True,
    groups=None,
    rotation: str | None = None,
    dims: int = 2,
    conf_level: float = 0.95,
    time: str | None = None,
    progress: Callable[[int, int], None] | None = None,
) -> EnaModel:
    """Accumulate the networks of a coded table and fit an ENA space, in one call.

    Parameters are those of :func:`accumulate_networks` and :meth:`Networks.fit`.
    The fit's options are checked before the accumulation starts.

    Returns
    -------
    EnaModel
    """
    groups = _normalize_groups(groups)
    if rotation is not None and rotation not in ("svd", "means"):
        raise InputError("rotation", f"must be 'svd' or 'means', got {rotation!r}")
    _check_int(dims, "dims", 1)
    networks = accumulate_networks(data, units, conversation, codes, window=window,
                                   directed=directed, binary=binary, time=time, progress=progress,
                                   label_columns=[groups[0]] if groups is not None else [],
                                   _groups=groups)
    return networks.fit(groups=groups, rotation=rotation, dims=dims, conf_level=conf_level)


def _check_group_values(column, values, present):
    present = pd.Index(present)
    for value in values:
        if value not in present:
            shown = ", ".join(repr(v) for v in present[:10]) + (", ..." if len(present) > 10 else "")
            raise InputError("groups", f"no unit has {column} = {value!r} (values: {shown})")
