"""What the package's objects that hold a board, a stream or a simulator
share: a ``with`` block closes them."""

from __future__ import annotations

from types import TracebackType
from typing import Optional, Type, TypeVar

_T = TypeVar("_T", bound="Closing")


class Closing:
    """Leaving a ``with`` block calls :meth:`close`, whatever ended it."""

    def close(self) -> None:
        """Releases what the object holds; each kind says what. Idempotent."""
        raise NotImplementedError

    def __enter__(self: _T) -> _T:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()
