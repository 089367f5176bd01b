"""The page's model settings as one call of :func:`pyliborvik.fit_ena` and as the command line that repeats it.

Both are made in one pass over the settings, so the command shown always
fits the model the page fitted.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Mapping

from ..ena.options import DEFAULT_DIMS, window_from_text
from ..errors import InputError
from ._internals import command_line

__all__ = ["FitCall", "fit_call", "project_command"]

# The command line's defaults, left out of the command shown.
_DEFAULT_WINDOW = 4
# Values the command line's COLUMN:A:B and A,B forms cannot hold: named one option each instead.
_SEPARATORS = (":", ",")


@dataclass(frozen=True)
class FitCall:
    """Keyword arguments of ``fit_ena`` (without the data), the command line doing the same, and the
    columns the fit reads as text (units, conversations, time, groups, slices)."""

    kwargs: dict[str, Any]
    command: str
    text_columns: list[str]


def _text(settings: Mapping[str, Any], key: str) -> str | None:
    value = settings.get(key)
    if value is None or value == "":
        return None
    if not isinstance(value, str):
        raise InputError(key, f"expected a column name, got {value!r}")
    return value


def _names(settings: Mapping[str, Any], key: str) -> list[str]:
    value = settings.get(key) or []
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not all(isinstance(name, str) for name in value):
        raise InputError(key, f"expected a list of column names, got {value!r}")
    return value


def _whole_number(settings: Mapping[str, Any], key: str, default: int | None) -> int | None:
    value = settings.get(key)
    if value is None or value == "":
        return default
    try:
        return int(str(value).strip())
    except ValueError:
        raise InputError(key, f"expected a whole number, got {value!r}") from None


def _choice(settings: Mapping[str, Any], key: str, choices: tuple[str, ...]) -> str:
    value = settings.get(key) or choices[0]
    if value not in choices:
        raise InputError(key, f"expected one of {', '.join(choices)}, got {value!r}")
    return str(value)


def fit_call(settings: Mapping[str, Any], data_name: str) -> FitCall:
    """The fit the settings ask for; `data_name` is the table's file name in the command line.

    Settings are the page's form: lists of column names for ``units``,
    ``conversation``, ``codes``, ``covariates`` and ``group_values``; a number
    or ``"all"`` for ``window``; ``"binary"``/``"counts"`` for ``counting``,
    ``"undirected"``/``"directed"`` for ``direction``; column names (or empty)
    for ``time``, ``groups``, ``target`` and ``slices``; ``rotation`` (empty:
    the default); ``dims``; ``cumulative``. Every value is checked by
    ``fit_ena`` itself except the ones that must be parsed first.
    """
    units, conversation, codes = (_names(settings, key) for key in ("units", "conversation", "codes"))
    window = window_from_text(str(settings.get("window") or _DEFAULT_WINDOW))
    binary = _choice(settings, "counting", ("binary", "counts")) == "binary"
    directed = _choice(settings, "direction", ("undirected", "directed")) == "directed"
    dims = _whole_number(settings, "dims", None)
    time, target, slices = (_text(settings, key) for key in ("time", "target", "slices"))
    rotation = _text(settings, "rotation")
    covariates = _names(settings, "covariates")
    cumulative = bool(settings.get("cumulative"))
    group_column, group_values = _text(settings, "groups"), _names(settings, "group_values")
    groups: Any = None
    if group_column is not None:
        groups = (group_column, *group_values) if group_values else group_column

    kwargs: dict[str, Any] = {"units": units, "conversation": conversation, "codes": codes,
                              "window": window, "directed": directed, "binary": binary, "groups": groups,
                              "rotation": rotation, "dims": dims, "time": time, "target": target,
                              "covariates": covariates, "slices": slices, "cumulative": cumulative}
    argv = ["fit", data_name, "--units", ",".join(units), "--conversation", ",".join(conversation),
            "--codes", ",".join(codes)]
    if window != _DEFAULT_WINDOW:
        argv += ["--window", "all" if window is None else str(window)]
    argv += ["--directed"] * directed + ["--no-binary"] * (not binary)
    for option, value in (("--time", time), ("--target", target), ("--rotation", rotation),
                          ("--slices", slices)):
        if value is not None:
            argv += [option, value]
    if groups is not None:
        argv += _group_options(group_column or "", group_values)
    if covariates:
        argv += ["--covariates", ",".join(covariates)]
    if dims is not None and dims != DEFAULT_DIMS:
        argv += ["--dims", str(dims)]
    argv += ["--cumulative"] * cumulative + ["--out", "results"]
    text = [*units, *conversation, *(name for name in (time, group_column, slices) if name is not None)]
    return FitCall(kwargs, command_line(argv), text)


def _group_options(column: str, values: list[str]) -> list[str]:
    """--groups COLUMN:A:B, or with a value holding a separator, --groups COLUMN --group-value A ..."""
    if not any(mark in value for value in values for mark in _SEPARATORS):
        return ["--groups", ":".join([column, *values])]
    return ["--groups", column, *(part for value in values for part in ("--group-value", value))]


def project_command(model_name: str, data_name: str) -> str:
    """The command line placing the units of `data_name` in the model saved as `model_name`."""
    return command_line(["project", model_name, data_name, "--out", "projected"])
