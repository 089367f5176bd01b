"""Ordering lines by a time column: numbers, clock times or ISO 8601 date-times.

Text columns are parsed, never compared as text ("9:59:59" comes before
"10:00:05"). A column mixing kinds, or holding anything else, is refused with
the offending value and where it is.

Needs pandas (``pip install 'pyliborvik[analysis]'``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from .._optional import require_pandas
from ..errors import InputError

if TYPE_CHECKING:
    import pandas as pd
else:
    pd = require_pandas("pyliborvik.timecol")

__all__ = ["time_key"]

_CLOCK = r"(\d+):([0-5]\d)(?::([0-5]\d(?:\.\d+)?))?"
_ISO = r"\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(Z|[+-]\d{2}(?::?\d{2})?)?)?"
_KINDS = ("number", "clock time", "ISO 8601 date-time")
_EXPECTED = ("a number, a clock time (HH:MM or HH:MM:SS) or an ISO 8601 date-time "
             "(e.g. 2024-05-17T10:00:05)")


def _clock_seconds(text: pd.Series) -> np.ndarray:
    parts = text.str.extract(_CLOCK)
    seconds = parts[2].astype(float).fillna(0.0).to_numpy()
    return parts[0].astype(float).to_numpy() * 3600 + parts[1].astype(float).to_numpy() * 60 + seconds


def _date_time_key(text: pd.Series, column: str, where: Callable[[Any], str]) -> np.ndarray:
    zoned = text.str.fullmatch(_ISO) & text.str.extract(_ISO)[0].notna()
    if zoned.any() and not zoned.all():
        label = text.index[int(np.argmax(~zoned.to_numpy()))]
        zoned_label = text.index[int(np.argmax(zoned.to_numpy()))]
        raise InputError(
            "time", f"column '{column}' holds {text[label]!r} without a time zone in {where(label)}, "
                    f"but {text[zoned_label]!r} in {where(zoned_label)} has one; give all or none")
    stamps = pd.to_datetime(text.str.replace(",", ".", regex=False), format="ISO8601",
                            errors="coerce", utc=bool(zoned.any()))
    invalid = stamps.isna().to_numpy()
    if invalid.any():
        label = text.index[int(np.argmax(invalid))]
        raise InputError("time", f"column '{column}' holds {text[label]!r} in {where(label)}, which is "
                                 "not a valid date-time")
    index = pd.DatetimeIndex(stamps)
    if index.tz is not None:
        index = index.tz_convert("UTC").tz_localize(None)
    return index.as_unit("ns").asi8


def time_key(values: pd.Series, column: str, where: Callable[[Any], str]) -> np.ndarray:
    """A numeric sort key for the values of a time column.

    Parameters
    ----------
    values : pandas.Series
        The column; numbers, date-times and durations are taken as they are,
        text is parsed as numbers, clock times ("HH:MM", "HH:MM:SS" with
        optional fractions; hours may exceed 23) or ISO 8601 dates and
        date-times (all with a time zone offset, or all without).
    column : str
        The column's name, for messages.
    where : callable
        Names a row label in messages ('line 9').

    Returns
    -------
    numpy.ndarray
        float64 or int64; equal keys are equal times.
    """
    missing = values.isna().to_numpy()
    if missing.any():
        label = values.index[int(np.argmax(missing))]
        raise InputError("time", f"column '{column}' has a missing value ({where(label)})")
    if pd.api.types.is_datetime64_any_dtype(values):
        index = pd.DatetimeIndex(values)
        if index.tz is not None:
            index = index.tz_convert("UTC").tz_localize(None)
        return index.as_unit("ns").asi8
    if pd.api.types.is_timedelta64_dtype(values):
        return pd.TimedeltaIndex(values).as_unit("ns").asi8
    if pd.api.types.is_numeric_dtype(values) and not pd.api.types.is_bool_dtype(values):
        return values.to_numpy(dtype=np.float64)

    text = values.astype(str).str.strip()
    numbers = pd.to_numeric(text, errors="coerce")
    fits = [numbers.notna().to_numpy(), text.str.fullmatch(_CLOCK).to_numpy(dtype=bool),
            text.str.fullmatch(_ISO).to_numpy(dtype=bool)]
    if fits[0].all():
        return numbers.to_numpy(dtype=np.float64)
    if fits[1].all():
        return _clock_seconds(text)
    if fits[2].all():
        return _date_time_key(text, column, where)
    # The first value fitting no kind, or else the first not of the first value's kind.
    no_kind = ~(fits[0] | fits[1] | fits[2])
    if no_kind.any():
        label = text.index[int(np.argmax(no_kind))]
        raise InputError("time", f"column '{column}' holds {text[label]!r} in {where(label)}, which is "
                                 f"not {_EXPECTED}")
    first = text.index[0]
    kind = next(k for k, fit in enumerate(fits) if fit[0])
    label = text.index[int(np.argmax(~fits[kind]))]
    raise InputError(
        "time", f"column '{column}' holds {text[label]!r} in {where(label)}, but {where(first)} holds "
                f"the {_KINDS[kind]} {text[first]!r}; the times must all be of one kind: {_EXPECTED}")
