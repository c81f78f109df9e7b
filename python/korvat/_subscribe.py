"""Blocks from a NATS JetStream stream that ``korvat acquire --publish``
fills, handed out as a local stream hands out its blocks."""

from __future__ import annotations

import math
import numbers
import os
from typing import Any, Callable, Dict, Iterator, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _korvat
from ._blocks import SAMPLES_PER_BLOCK, Block, Epoch
from ._board import _rounds
from ._closing import Closing

NATS_AVAILABLE: bool = _korvat.HAVE_NATS
"""Whether this korvat was built with the NATS client library, which
:func:`subscribe` needs."""

_PathLike = Union[str, "os.PathLike[str]"]


class Subscription(Closing):
    """Blocks of a run that a ``korvat acquire --publish`` puts on a NATS
    JetStream stream; from :func:`subscribe`.

    Iterate over it, or call :meth:`next_block`, for :class:`Block` objects in
    round order, exactly as :meth:`Board.stream` hands them out: a round the
    stream does not hold (the publisher dropped it, or nothing of it came on
    the acquiring host) comes as a lost block (NaN, all ``missing``,
    ``receive_time_ns`` None) at its place. Iteration ends at the run's end
    (or after the frames or seconds asked for). The metadata are the
    publishing host's: ``rate``, ``range``, ``channels``, ``start_time``,
    ``board``, ``simulated``; ``epochs`` grows as blocks are handed out.

    Closing it (or leaving its ``with`` block, or dropping the last reference
    to it), or reaching its end, ends the consumer on the server; a durable
    one stays there, for the next :func:`subscribe` with its name. The URL's secrets are never
    shown: not in ``repr``, not in errors.
    """

    def __init__(self, raw: "_korvat.Subscription", durable: Optional[str],
                 limit: Callable[[float], int]) -> None:
        self._raw = raw
        self._durable = durable
        self._limit_of = limit
        self._limit: Optional[int] = None  # blocks; 0: to the run's end
        self._serial = -1
        self._meta: Dict[str, Any] = {}
        self._channels: Tuple[int, ...] = ()
        self._refresh()

    def _refresh(self, wait: bool = False) -> None:
        # The run's first round brings its metadata; asked for before it
        # came, they are waited for (up to the subscription's time-out).
        serial = self._raw.meta_serial
        if serial != self._serial and (serial > 0 or wait):
            self._meta = self._raw.meta
            self._serial = self._raw.meta_serial
            self._channels = tuple(self._meta["channels"])

    def _facts(self) -> Dict[str, Any]:
        if not self._meta:
            self._refresh(wait=True)
        return self._meta

    def __iter__(self) -> Iterator[Block]:
        return self

    def __next__(self) -> Block:
        block = self.next_block()
        if block is None:
            raise StopIteration
        return block

    def __repr__(self) -> str:
        state = " ended" if self.ended else ""
        self._refresh()
        if not self._meta:
            return (
                f"<korvat.Subscription {self.url} {self.subject} (stream {self.stream}){state}: "
                "waiting for a run>"
            )
        return (
            f"<korvat.Subscription {self.url} {self.subject} (stream {self.stream}){state}: "
            f"{self.board}, {len(self.channels)} channels at {self.rate:g} S/s>"
        )

    def next_block(self, timeout: Optional[float] = None) -> Optional[Block]:
        """The next block, waiting up to ``timeout`` seconds (None: until it
        comes). None once the run has ended, the blocks asked for have been
        handed out, the subscription was closed, or the time-out passed first
        (see :attr:`ended`). While the server is away the client reconnects
        by itself and this goes on waiting; Ctrl-C ends the wait
        (KeyboardInterrupt). With a durable name, the blocks handed out
        before count as done with (a subscription made again with that name
        goes on after them)."""
        if self._limit and self._raw.rounds_out >= self._limit:
            self.close()  # all asked for: the consumer goes
            return None
        d = self._raw.next(_wait(timeout))
        self._refresh()
        if d is None:
            return None
        if self._limit is None:
            self._limit = self._limit_of(self.rate)
            if self._limit and self._raw.rounds_out > self._limit:
                self.close()
                return None
        return Block._from(d, self._channels, self.rate)

    def close(self) -> None:
        """Ends the consumer (a durable one is kept, having acknowledged what
        was handed out). Idempotent."""
        self._raw.close()

    @property
    def ended(self) -> bool:
        """No more blocks will come: the run ended, the blocks asked for were
        handed out, or the subscription was closed."""
        return self._raw.ended or bool(self._limit and self._raw.rounds_out >= self._limit)

    @property
    def blocks(self) -> int:
        """Blocks handed out so far."""
        return self._raw.rounds_out

    @property
    def url(self) -> str:
        """The servers, without the URL's secrets."""
        return self._raw.shown

    @property
    def subject(self) -> str:
        """The subject the rounds are published on."""
        return self._raw.subject

    @property
    def stream(self) -> str:
        """The JetStream stream read."""
        return self._raw.stream

    @property
    def durable(self) -> Optional[str]:
        """The durable consumer's name (None: a consumer of this subscription
        only)."""
        return self._durable

    @property
    def resumed(self) -> bool:
        """A durable consumer of an earlier subscription was taken up again:
        the blocks go on after the last it had handed out."""
        return self._raw.resumed

    @property
    def channels(self) -> Tuple[int, ...]:
        """The channels of each block, in the order of its rows (the
        publisher's column order)."""
        self._facts()
        return self._channels

    @property
    def rate(self) -> float:
        """Samples per second per channel."""
        rate: float = self._facts()["rate"]
        return rate

    @property
    def rate_code(self) -> int:
        """The sample-rate code (0-3) the run was made at."""
        code: int = self._facts()["rate_code"]
        return code

    @property
    def range(self) -> int:
        """Input range code (see RANGES)."""
        code: int = self._facts()["range"]
        return code

    @property
    def range_volts(self) -> Tuple[float, float]:
        """The span of volts of the range, as the publisher stated it."""
        low, high = self._facts()["range_volts"]
        return float(low), float(high)

    @property
    def start_time(self) -> float:
        """Wall-clock time of the run's start on the publishing host, UTC
        seconds since 1970 (as :attr:`Stream.start_time`)."""
        return float(self._facts()["start_time_ns"]) / 1e9

    @property
    def start_time_ns(self) -> int:
        """The same instant in UTC nanoseconds."""
        ns: int = self._facts()["start_time_ns"]
        return ns

    @property
    def board(self) -> str:
        """The board, as the publishing host names it."""
        board: str = self._facts()["board"]
        return board

    @property
    def simulated(self) -> bool:
        """The run came from a simulated board."""
        return bool(self._facts()["simulated"])

    @property
    def publisher_version(self) -> str:
        """The korvat version of the publishing host."""
        version: str = self._facts()["korvat"]
        return version

    @property
    def epochs(self) -> Tuple[Epoch, ...]:
        """New runs of channel 1's packet count in the blocks handed out so
        far, where the blocks' epoch number rises. Their ``cause`` is
        ``"unknown"``: the stream does not carry it."""
        return tuple(Epoch(**e) for e in self._raw.counts()["epochs"])

    @property
    def frames(self) -> npt.NDArray[np.uint64]:
        """Frames handed out per channel, in the order of ``channels``."""
        frames: npt.NDArray[np.uint64] = self._raw.counts()["frames"]
        return frames

    @property
    def lost(self) -> npt.NDArray[np.uint64]:
        """Lost frames per channel in the blocks handed out so far."""
        lost: npt.NDArray[np.uint64] = self._raw.counts()["lost"]
        return lost

    @property
    def late(self) -> int:
        """Messages of rounds already handed out (sent again after a
        reconnect), dropped."""
        late: int = self._raw.counts()["late"]
        return late

    @property
    def reconnects(self) -> int:
        """Times the client reconnected to the server."""
        n: int = self._raw.counts()["reconnects"]
        return n


def _wait(timeout: Optional[float]) -> float:
    """Seconds to wait for a block; -1: no limit."""
    if timeout is None:
        return -1.0
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real) or not timeout >= 0:
        raise _korvat.ParameterError(f"timeout must be seconds, 0 or more, not {timeout!r}")
    return float(timeout)


def _text(name: str, value: Any, optional: bool) -> str:
    if value is None and optional:
        return ""
    if not isinstance(value, str) or (optional and not value):
        wanted = "a non-empty string or None" if optional else "a string"
        # The value itself is not shown: a URL may carry secrets.
        raise _korvat.ParameterError(f"{name} must be {wanted}, not a {type(value).__name__}")
    return value


def _path(name: str, value: Optional[_PathLike]) -> str:
    if value is None:
        return ""
    if not isinstance(value, (str, os.PathLike)):
        raise _korvat.ParameterError(f"{name} must be a file path or None, not {value!r}")
    return os.fspath(value)


def subscribe(
    url: str,
    subject: str,
    durable: Optional[str] = None,
    *,
    stream: Optional[str] = None,
    creds: Optional[_PathLike] = None,
    ca: Optional[_PathLike] = None,
    from_start: bool = False,
    timeout: float = 30.0,
    seconds: Optional[float] = None,
    frames: Optional[int] = None,
) -> Subscription:
    """Subscribes to the rounds that ``korvat acquire --publish URL
    --subject SUBJECT`` publishes, as ``korvat record --from`` reads them:
    returns a :class:`Subscription`, an iterator of :class:`Block` objects
    like :meth:`Board.stream`'s.

    Connects and waits up to ``timeout`` seconds for the stream and its
    metadata to appear (a subscription made before the publisher starts
    waits for it); Ctrl-C ends the wait. By default the blocks begin with the
    first round published after this call; ``from_start=True`` begins with
    what the stream still holds.

    :param url: ``nats://HOST:PORT`` (``tls://`` for TLS), several of one
        cluster comma-separated; a token (``nats://TOKEN@HOST``) or user and
        password in it work, but show in the process list: prefer ``creds``.
        The secrets are never shown.
    :param subject: the subject the rounds are published on.
    :param durable: a consumer name kept on the server: a subscription made
        again with it goes on after the last block the earlier one handed
        out (one that was handed out counts as done with once the next is
        asked for or the subscription is closed).
    :param stream: the JetStream stream (default: the subject with ``_`` for
        ``.``).
    :param creds: a NATS credentials file (as the tool's ``--nats-creds``).
    :param ca: a CA certificate file for ``tls://`` (``--nats-ca``).
    :param seconds: hand out this many seconds of blocks (at the run's
        rate), then end; ``frames``: this many frames per channel.
    :raises AddressError: a URL that is not ``nats://`` or ``tls://`` with
        a host and port.
    :raises ParameterError: a subject or stream name NATS does not take
        (spaces, wildcards), an unreadable file, a time-out out of bounds.
    :raises NatsError: the server cannot be reached, or refuses us.
    :raises StreamTimeoutError: the stream did not appear
        within ``timeout``.
    :raises KorvatError: this korvat was built without the NATS client.
    """
    url = _text("url", url, False)
    subject = _text("subject", subject, False)
    if not isinstance(from_start, bool):
        raise _korvat.ParameterError(f"from_start must be True or False, not {from_start!r}")
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real) or not 0 < timeout <= 86400:
        raise _korvat.ParameterError(
            f"timeout must be seconds above 0, up to a day, not {timeout!r}")
    # Checked before connecting; the rate they need comes with the stream.
    _rounds(lambda s: 1, seconds, frames)
    raw = _korvat.Subscription(
        url,
        subject,
        _text("stream", stream, True),
        _text("durable", durable, True),
        _path("creds", creds),
        _path("ca", ca),
        from_start,
        float(timeout),
    )
    # A limit in seconds needs the run's rate, which its first round brings.
    return Subscription(
        raw, durable, lambda rate: _rounds(lambda s: math.ceil(s * rate / SAMPLES_PER_BLOCK),
                                           seconds, frames))
