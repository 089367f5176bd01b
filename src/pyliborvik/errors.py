"""The error class of the analysis layer and the package's warnings.

Every warning of the package is an :class:`OrvikWarning` (a UserWarning), so
``warnings.filterwarnings("ignore", category=OrvikWarning)`` silences them
all; each is attributed to the line of the caller's code that called into
the package (see :func:`warn`).
"""

from __future__ import annotations

import errno
import inspect
import os
import warnings

__all__ = ["InputError", "MissingFileError", "OrvikWarning", "TiedTimesWarning", "DegenerateFitWarning",
           "warn"]


class InputError(ValueError):
    """A bad argument or table column: a ValueError that names its option.

    Parameters
    ----------
    option : str
        The name of the offending parameter (``"codes"``, ``"window"``,
        ...); the message begins with it. Also the attribute ``option``.
    detail : str
        What is wrong with it. Also the attribute ``detail``.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> try:
    ...     orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                 conversation=["Team", "Activity"], codes=EXAMPLE_CODES, window=0)
    ... except orv.InputError as error:
    ...     print(error.option, "|", error)
    window | window: must be at least 1, got 0
    """

    def __init__(self, option: str, detail: str) -> None:
        self.option = option
        self.detail = detail
        super().__init__(f"{option}: {detail}")

    def __reduce__(self) -> tuple[type[InputError], tuple[str, str]]:
        # Rebuilt from both parts, so that an error raised in a worker process
        # reaches the caller whole.
        return type(self), (self.option, self.detail)


class MissingFileError(InputError, FileNotFoundError):
    """An input file that does not exist: a FileNotFoundError that names its option as an InputError does."""

    def __init__(self, option: str, path: str) -> None:
        InputError.__init__(self, option, f"no such file: '{path}'")
        self.errno = errno.ENOENT
        self.strerror = os.strerror(errno.ENOENT)
        self.filename = path

    def __str__(self) -> str:
        return f"{self.option}: {self.detail}"

    def __reduce__(self) -> tuple[type[MissingFileError], tuple[str, str]]:
        return type(self), (self.option, self.filename)


class OrvikWarning(UserWarning):
    """The base class of every warning the package gives (a UserWarning).

    Its subclasses say what happened: tied times in a conversation, a fit
    that could not do something as usual (``DegenerateFitWarning``).

    Examples
    --------
    >>> import warnings
    >>> import pyliborvik as orv
    >>> from pyliborvik.datasets import EXAMPLE_CODES
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
    ...                         conversation=["Team", "Activity"], codes=EXAMPLE_CODES,
    ...                         groups=("Condition", "Mentored", "Control"), slices="Activity")
    >>> [type(w.message).__name__ for w in caught]
    ['DegenerateFitWarning']
    >>> issubclass(caught[0].category, orv.OrvikWarning)
    True

    Silence them all with ``warnings.filterwarnings("ignore", category=orv.OrvikWarning)``.
    """


class TiedTimesWarning(OrvikWarning):
    """Lines of one conversation share a time; they keep their order in the table."""


class DegenerateFitWarning(OrvikWarning, RuntimeWarning):
    """The fit could not do something as usual: a dimension without variance, a singular node system,
    no rank correlation for many units. Also a RuntimeWarning, as these were before."""


_PACKAGE = os.path.dirname(__file__) + os.sep


def warn(message: str, category: type[Warning]) -> None:
    """``warnings.warn`` attributed to the first frame outside the package: the user's line.

    A fixed stacklevel would name a module of the package whenever the call
    arrives by another path (a method, the pipeline, the command line).
    """
    here = inspect.currentframe()
    frame = here.f_back if here is not None else None
    level = 2
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level)
