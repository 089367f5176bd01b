"""Keyword-only options that still take the old positional calls, for one release, with a warning."""

from __future__ import annotations

import functools
import inspect
import warnings
from typing import Any, Callable, TypeVar

__all__ = ["keyword_options"]

F = TypeVar("F", bound=Callable[..., Any])


def keyword_options(func: F) -> F:
    """Let `func`'s keyword-only parameters still be passed by position, with a DeprecationWarning.

    Extra positional arguments fill the keyword-only parameters in the order
    they are declared, which is the order they had when they were positional.
    The wrapper shows `func`'s own signature (``inspect.signature``, ``help()``).
    """
    signature = inspect.signature(func)
    positional = [name for name, parameter in signature.parameters.items()
                  if parameter.kind in (parameter.POSITIONAL_ONLY, parameter.POSITIONAL_OR_KEYWORD)]
    keyword_only = [name for name, parameter in signature.parameters.items()
                    if parameter.kind is parameter.KEYWORD_ONLY]
    method = positional[:1] == ["self"]

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        extra = args[len(positional):]
        if not extra:
            return func(*args, **kwargs)
        if len(extra) > len(keyword_only):
            # Too many even for the old signature: let Python say so.
            return func(*args, **kwargs)
        names = keyword_only[:len(extra)]
        # A method inherited from a mixin is named by the caller's class.
        shown = f"{type(args[0]).__name__}.{func.__name__}" if method else func.__qualname__
        for name in names:
            if name in kwargs:
                raise TypeError(f"{shown}() got multiple values for argument '{name}'")
        # The caller's line, not this wrapper's, is the one to change.
        warnings.warn(f"{shown}(): pass {', '.join(names)} by keyword (e.g. {names[0]}=...); passing "
                      "them by position is deprecated and will stop working in the next release",
                      DeprecationWarning, stacklevel=2)
        return func(*args[:len(positional)], **dict(zip(names, extra)), **kwargs)

    wrapper.__signature__ = signature  # type: ignore[attr-defined]
    return wrapper  # type: ignore[return-value]
