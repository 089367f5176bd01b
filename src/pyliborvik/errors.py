"""The one error class of the analysis layer, and its warning about tied times."""

from __future__ import annotations

__all__ = ["InputError", "TiedTimesWarning"]


class InputError(ValueError):
    """A bad argument or table column.

    ``option`` is the name of the offending parameter (``"codes"``,
    ``"window"``, ...); the message begins with it.
    """

    def __init__(self, option: str, detail: str) -> None:
        self.option = option
        self.detail = detail
        super().__init__(f"{option}: {detail}")

    def __reduce__(self) -> tuple[type[InputError], tuple[str, str]]:
        # Rebuilt from both parts, so that an error raised in a worker process
        # reaches the caller whole.
        return type(self), (self.option, self.detail)

class TiedTimesWarning(UserWarning):
    """Lines of one conversation share a time; they keep their order in the table."""
