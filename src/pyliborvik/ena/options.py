"""Checks of the options every step takes: column lists, integers, flags, missing codes.

The one place where an option's value is validated, so that Python and the
command line refuse the same values with the same words.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

from ..errors import InputError
from .groups import Groups, check_groups
from .rotations import ROTATIONS, default_rotation

__all__ = ["MISSING_CODES", "DEFAULT_DIMS", "column_list", "LineColumns", "check_int", "check_bool", "check_missing_codes",
           "check_window", "window_from_text", "AccumulationOptions", "FitOptions", "kept_dimensions", "dimension_pair"]

#: Dimensions kept when none are asked for (fewer when the space has fewer).
DEFAULT_DIMS = 2

#: What to do with missing code values: refuse the table, or count them as 0.
MISSING_CODES = ("refuse", "zero")


def column_list(value: str | Sequence[str], option: str) -> list[str]:
    """A column name or a list of them, as a list of distinct non-empty names.

    Parameters
    ----------
    value : str or sequence of str
    option : str
        The option that gave `value`, named in errors.

    Returns
    -------
    list of str
    """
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




@dataclass(frozen=True)
class LineColumns:
    """The columns that give each line its unit, conversation, codes and order.

    Build it with :meth:`checked`, which validates the names.
    """

    units: list[str]
    conversation: list[str]
    codes: list[str]
    time: str | None = None

    @classmethod
    def checked(cls, units: str | Sequence[str], conversation: str | Sequence[str],
                codes: str | Sequence[str], time: str | None = None) -> LineColumns:
        """Validate the column options (at least two codes) and hold them."""
        unit_names = column_list(units, "units")
        conversation_names = column_list(conversation, "conversation")
        code_names = column_list(codes, "codes")
        if len(code_names) < 2:
            raise InputError("codes", f"at least two codes are needed, got {len(code_names)}")
        return cls(unit_names, conversation_names, code_names, time)

    @property
    def wanted(self) -> dict[str, list[str]]:
        """Option name -> the columns it names, for :func:`check_columns`."""
        wanted = {"units": self.units, "conversation": self.conversation, "codes": self.codes}
        if self.time is not None:
            wanted["time"] = [self.time]
        return wanted

    @property
    def labels(self) -> list[str]:
        """The label columns (units, then conversation), each once."""
        return list(dict.fromkeys(self.units + self.conversation))




def check_int(value: Any, option: str, minimum: int) -> int:
    """`value` as an int of at least `minimum` that fits the extension's 32-bit counts."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise InputError(option, f"must be an integer, got {value!r}")
    if value < minimum:
        raise InputError(option, f"must be at least {minimum}, got {value}")
    if value > 2**31 - 2:
        raise InputError(option, f"is too large ({value})")
    return int(value)




def check_bool(value: Any, option: str) -> bool:
    """`value` as a bool; only True and False (also NumPy's) are taken."""
    if not isinstance(value, (bool, np.bool_)):
        raise InputError(option, f"must be True or False, got {value!r}")
    return bool(value)




def check_window(value: Any) -> int | None:
    """`value` as a window length: an int of at least 1, or None for the whole conversation.

    ``"all"`` (any letter case, surrounding space allowed) is the whole
    conversation too, so the command line's word works in Python as well.
    """
    if value is None or (isinstance(value, str) and value.strip().lower() == "all"):
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise InputError("window", f"must be an integer (lines, at least 1) or 'all', got {value!r}")
    return check_int(value, "window", 1)


def window_from_text(text: str) -> int | None:
    """A window written as text (a number of lines, or "all"), checked by :func:`check_window`."""
    try:
        value: int | str = int(text)
    except ValueError:
        value = text
    return check_window(value)


def check_missing_codes(value: Any) -> str:
    """`value` as one of :data:`MISSING_CODES`."""
    if value not in MISSING_CODES:
        raise InputError("missing_codes", f"must be 'refuse' or 'zero', got {value!r}")
    return str(value)


@dataclass(frozen=True)
class AccumulationOptions:
    """How lines are connected: the window and the kind of network.

    Build it with :meth:`checked`, which validates the values.
    """

    window: int | None = 4
    directed: bool = False
    binary: bool = True

    @classmethod
    def checked(cls, window: Any = 4, directed: Any = False, binary: Any = True) -> AccumulationOptions:
        """Validate the options (see :func:`check_window`; flags True or False) and hold them."""
        return cls(check_window(window), check_bool(directed, "directed"), check_bool(binary, "binary"))


@dataclass(frozen=True)
class FitOptions:
    """How a space is fitted: groups, rotation, kept dimensions, confidence level, target, covariates.

    Build it with :meth:`checked`, which validates the values and resolves the
    default rotation.
    """

    groups: Groups | None
    rotation: str
    dims: int | None
    conf_level: float
    target: str | None = None
    covariates: tuple[str, ...] = ()

    @classmethod
    def checked(cls, groups: str | Sequence[Any] | None = None, rotation: str | None = None, dims: Any = None,
                conf_level: Any = 0.95, target: str | None = None,
                covariates: str | Sequence[str] = ()) -> FitOptions:
        """Validate the fit's options and hold them.

        Parameters are those of :meth:`pyliborvik.Networks.fit`; the
        dimensions are checked against the connections by :func:`kept_dimensions`
        (`dims` None: :data:`DEFAULT_DIMS`, or fewer when the space has fewer).
        """
        chosen = check_groups(groups)
        if target is not None and (not isinstance(target, str) or not target):
            raise InputError("target", f"must be a column name, got {target!r}")
        no_covariates = covariates is None or (not isinstance(covariates, str) and len(covariates) == 0)
        adjusted = () if no_covariates else tuple(column_list(covariates, "covariates"))
        if rotation is None:
            rotation = default_rotation(chosen, target)
        if rotation not in ROTATIONS:
            names = [repr(name) for name in ROTATIONS]
            raise InputError("rotation", f"must be {', '.join(names[:-1])} or {names[-1]}, got {rotation!r}")
        kept = None if dims is None else check_int(dims, "dims", 1)
        if isinstance(conf_level, bool) or not isinstance(conf_level, (int, float)) or not 0 < conf_level < 1:
            raise InputError("conf_level", f"must be a number between 0 and 1, got {conf_level!r}")
        ROTATIONS[rotation].check(chosen, target, adjusted)
        if target is not None and rotation != "target":
            raise InputError("rotation", f"a target rotates the space towards it; rotation "
                                         f"{rotation!r} takes no target")
        if target is not None and target in adjusted:
            raise InputError("covariates", f"column '{target}' is also the target")
        return cls(chosen, rotation, kept, float(conf_level), target, adjusted)


def kept_dimensions(dims: int | None, width: int) -> int:
    """The dimensions to keep of a space of `width` (one per connection): `dims`, or by default
    :data:`DEFAULT_DIMS` or fewer; a `dims` the space has not is refused, naming ``dims``."""
    if dims is None:
        return min(DEFAULT_DIMS, width)
    if dims > width:
        exist = "1 dimension exists" if width == 1 else f"{width} dimensions exist"
        raise InputError("dims", f"at most {exist} (one per connection), got {dims}")
    return dims


def dimension_pair(names: Sequence[str], dims: Sequence[int | str]) -> list[str]:
    """Two different kept dimensions, by position or name, as names (ValueError naming `dims` otherwise).

    Parameters
    ----------
    names : sequence of str
        The model's kept dimensions.
    dims : two ints or names

    Returns
    -------
    list of two str
    """
    if len(names) < 2:
        raise ValueError("dims: the plots need a model with at least two dimensions")
    chosen = []
    for dim in dims:
        if isinstance(dim, (int, np.integer)):
            if not 0 <= dim < len(names):
                raise ValueError(f"dims: no dimension {dim} (the model keeps {len(names)})")
            chosen.append(names[dim])
        elif dim in names:
            chosen.append(dim)
        else:
            raise ValueError(f"dims: no dimension named {dim!r} (kept: {', '.join(names)})")
    if len(chosen) != 2 or chosen[0] == chosen[1]:
        raise ValueError("dims: give two different dimensions")
    return chosen
