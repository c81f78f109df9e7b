"""Several boards recorded as one instrument: each board's samples on one
common timeline, from each board's own clock model."""

from __future__ import annotations

import numbers
import warnings
from dataclasses import dataclass
from typing import Any, Dict, Iterator, Optional, Sequence, Tuple, Union

from . import _korvat
from ._blocks import Block, OverflowWarning, Recording
from ._board import (_address, _BlockStream, _channels, _read_recording, _reconnect, _rounds,
                     _stall, _warn_overflow)
from ._closing import Closing
from ._instrument_trigger import captures
from ._trigger import Gatherer, Trigger, check_holdoff, check_repeat, check_timeout

BoardSpec = Union[str, Tuple[str, int], Tuple[str, int, int]]
"""A board of an instrument: ``"ip"`` (port 8000), ``"ip:port"``, or a tuple
``(ip, port)`` or ``(ip, port, local_port)``."""


@dataclass(frozen=True)
class ClockFit:
    """One board's clock model as it stood at the end of a recording."""

    rate_hz: float
    """Effective samples per second on the host's clock."""
    drift_ppm: float
    """Of ``rate_hz`` against the nominal rate."""
    jitter_ns: float
    """Spread (standard deviation) of the blocks' delays above the fit."""
    pairs: int
    """Blocks in the fit."""
    segment: int
    """Segments begun before the last (epochs, steps in the least delay)."""
    timer_mark_linear: bool
    """The board's timer mark proved linear in the sample index."""
    timer_mark_rate_hz: float
    """Its ticks per second of the host's clock (0 when not linear)."""


def _port(what: str, value: object, allow_zero: bool) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise _korvat.ParameterError(f"{what} must be a whole number, not {value!r}")
    low = 0 if allow_zero else 1
    if not low <= int(value) <= 65535:
        raise _korvat.ParameterError(f"{what} {value} is out of bounds ({low}-65535)")
    return int(value)


def _board_spec(k: int, spec: object) -> Tuple[str, int, int]:
    """Board k's (1-based) address, port and local port, checked."""
    where = f"board {k}"
    if isinstance(spec, str):
        host, sep, port_text = spec.rpartition(":")
        if not sep:
            return (_address(spec), 8000, 0)
        if not port_text.isdigit():
            raise _korvat.ParameterError(f"{where}: the port of {spec!r} is not a whole number")
        return (_address(host), _port(f"{where}'s port", int(port_text), False), 0)
    if isinstance(spec, tuple) and len(spec) in (2, 3):
        local = spec[2] if len(spec) == 3 else 0
        return (_address(spec[0]), _port(f"{where}'s port", spec[1], False),
                _port(f"{where}'s local port", local, True))
    raise _korvat.ParameterError(
        f"{where} must be 'ip', 'ip:port', (ip, port) or (ip, port, local_port), not {spec!r}")


class Instrument(Closing):
    """Several boards as one instrument: one session per board (each on a
    local port of its own), configured alike, started one right after the
    other, and each board's clock model putting its samples on the
    instrument's common timeline (seconds from the instrument's start on the
    host's clock). Use it in a ``with`` block; leaving it stops sampling and
    closes every board's endpoint.

    :param boards: 1 to 16 boards, none twice: ``"ip"``, ``"ip:port"``,
        ``(ip, port)`` or ``(ip, port, local_port)``; addresses as
        :class:`Board` takes them.
    :param timeout: seconds to wait for each board's connect answer (the
        boards are connected at the same time).
    :param range: input range code 0-2, for every board.
    :param rate: sample-rate code 0-3, for every board.
    :param sample_rate: samples per second per channel at ``rate``; None for
        the simulated board's table.
    :param ring_blocks: frames the acquisition library buffers per board.
    :raises AddressError: an address that is not IPv4 (as :class:`Board`).
    :raises ParameterError: no boards or more than 16, one given twice, a
        local port given to two boards, a port, code or time-out out of
        bounds.
    :raises BoardTimeoutError: a board does not answer (the message names it).
    :raises PortInUseError: a local port is taken.
    """

    def __init__(
        self,
        boards: Sequence[BoardSpec],
        *,
        timeout: float = 2.0,
        range: int = 1,
        rate: int = 1,
        sample_rate: Optional[float] = None,
        ring_blocks: int = 8192,
    ) -> None:
        if isinstance(boards, (str, bytes)) or not isinstance(boards, Sequence):
            raise _korvat.ParameterError(
                f"boards must be a list of board addresses, not {boards!r}")
        specs = [_board_spec(k, b) for k, b in enumerate(boards, 1)]
        self._clocks: Tuple[ClockFit, ...] = ()
        self._skew_ns = 0
        self._raw = _korvat.Instrument(
            specs, timeout, range, rate, sample_rate or 0.0, ring_blocks)

    def __repr__(self) -> str:
        if self._raw.closed:
            return "<korvat.Instrument closed>"
        return f"<korvat.Instrument {len(self)} boards: {', '.join(self.addresses)}>"

    def __len__(self) -> int:
        return len(self._raw.addresses)

    def close(self) -> None:
        """Stops sampling and closes every board's endpoint. Idempotent."""
        self._raw.close()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._raw.closed

    @property
    def addresses(self) -> Tuple[str, ...]:
        """Each board's "ip:port", in the order given."""
        return tuple(self._raw.addresses)

    @property
    def rate(self) -> float:
        """Samples per second per channel at the rate code in force."""
        return self._raw.sample_rate

    @property
    def range(self) -> int:
        """The input range code of every board."""
        return self._raw.range

    @property
    def rate_code(self) -> int:
        """The sample-rate code of every board (0-3)."""
        return self._raw.rate_code

    @property
    def clocks(self) -> Tuple[ClockFit, ...]:
        """Each board's clock model at the end of the last :meth:`read`
        (empty before one)."""
        return self._clocks

    @property
    def start_skew_ns(self) -> int:
        """Of the last :meth:`read`: the largest difference between the
        boards' first arrivals, nanoseconds."""
        return self._skew_ns

    def read(
        self,
        seconds: Optional[float] = None,
        frames: Optional[int] = None,
        channels: Optional[Sequence[int]] = None,
        *,
        stall: Optional[float] = None,
        reconnect: Union[bool, float] = False,
    ) -> Tuple[Recording, ...]:
        """Records ``seconds`` of samples, or ``frames`` frames per channel,
        from ``channels`` (1-32; default all) of every board, and stops.

        Returns one :class:`Recording` per board, in the order of the
        boards, each as :meth:`Board.read` returns it plus :attr:`Recording.time`
        (every sample's seconds on the common timeline, from the final fit of
        its board's clock model), ``time_origin_ns`` and ``board_address``.
        The samples are as measured, each board at its own clock's instants:
        :func:`korvat.align` puts them on one grid.

        Loss, stalls and reconnects are per board, and one board's stall does
        not stop the others: that board's recording holds what arrived
        (``stalled`` True, a RuntimeWarning names the board), empty if
        nothing came. Ctrl-C stops every board and raises
        KeyboardInterrupt.

        :param stall: seconds without data after which a board counts as
            stopped (as :meth:`Board.read`).
        :param reconnect: on a stall, reconnect that board for up to this
            many seconds (True: 60), as :meth:`Board.read`.
        """
        if self._raw.closed:
            raise _korvat.ClosedError("the instrument is closed")
        rounds = _rounds(self._raw.rounds_for, seconds, frames)
        if rounds == 0:
            raise _korvat.ParameterError("read() needs seconds or frames")
        got = self._raw.read(_channels(channels), rounds, _stall(stall), _reconnect(reconnect))
        self._clocks = tuple(ClockFit(**d["clock"]) for d in got)
        self._skew_ns = int(got[0]["start_skew_ns"]) if got else 0
        recs = tuple(_recording(d) for d in got)
        for k, (d, rec) in enumerate(zip(got, recs), 1):
            if rec.stalled:
                blocks = rec.samples // 500
                warnings.warn(
                    f"board {k} ({d['board_address']}) stopped sending after {blocks} "
                    f"{'block' if blocks == 1 else 'blocks'} ({d['stalled_after']:.1f} s) of "
                    f"the {rounds} asked for: its recording holds what arrived",
                    RuntimeWarning,
                    stacklevel=2,
                )
            _warn_overflow(rec, f"board {k}'s recording ({d['board_address']})")
        return recs

    def captures(
        self,
        trigger: Trigger,
        seconds: Optional[float] = None,
        repeat: int = 1,
        holdoff: float = 0.0,
        *,
        board: int = 1,
        frames: Optional[int] = None,
        channels: Optional[Sequence[int]] = None,
        trigger_timeout: Optional[float] = None,
        window: int = 8,
        stall: Optional[float] = None,
        reconnect: Union[bool, float] = False,
    ) -> Iterator[Tuple[Optional[Recording], ...]]:
        """Starts sampling and yields, per event of ``trigger`` on board
        ``board`` (the 1-based place of its address), one window per board:
        a tuple of :class:`Recording`, in the order of the boards. The
        trigger board's window is as :meth:`Board.captures` gives it; every
        other board's is the window around its own sample nearest to the
        event's instant on the common timeline (its ``trigger_sample``), so
        they line up at ``pre_samples``. Each window's ``time`` holds its
        samples' seconds on the common timeline (``times`` gives them too),
        from each board's clock model as it stood then; since the instant
        comes from the models, the trigger arms once they have had a second
        of blocks (at least 64). A board whose blocks of a window had
        already left its second of history has None there.

        ``repeat`` events (0: until the iterator is closed, which stops
        sampling), ``holdoff``, ``trigger_timeout`` (no event within it:
        :class:`TriggerTimeoutError`) and the rest as for
        :meth:`Board.captures` and :meth:`stream`.
        """
        if not isinstance(trigger, Trigger):
            raise _korvat.ParameterError(f"trigger must be a korvat.Trigger, not {trigger!r}")
        if isinstance(board, bool) or not isinstance(board, numbers.Integral) or not (
                1 <= board <= len(self)):
            raise _korvat.ParameterError(
                f"board must be the place of one of the {len(self)} boards (1-{len(self)}), "
                f"not {board!r}")
        count = check_repeat(repeat)
        hold = check_holdoff(holdoff)
        timeout = check_timeout(trigger_timeout)
        if seconds is None and frames is None:
            raise _korvat.ParameterError("captures() needs seconds or frames")
        rate = self.rate
        asked = tuple(_channels(channels))
        assembled = asked if trigger.channel in asked else asked + (trigger.channel,)
        window_s = float(frames) * 500 / rate if frames is not None else float(seconds or 0)
        keep = tuple(range(len(asked)))
        gathers = [Gatherer(trigger, window_s, rate, self.rate_code, self.range, assembled,
                            keep, 0, hold) for _ in range(len(self))]
        settle = max(64, int(rate // 500))
        stream = self.stream(channels=list(assembled), window=window, stall=stall,
                             reconnect=reconnect)
        return captures(stream, gathers, int(board) - 1, count, timeout, settle)

    def stream(
        self,
        seconds: Optional[float] = None,
        frames: Optional[int] = None,
        channels: Optional[Sequence[int]] = None,
        *,
        window: int = 8,
        stall: Optional[float] = None,
        reconnect: Union[bool, float] = False,
    ) -> InstrumentStream:
        """Starts sampling on every board and returns an
        :class:`InstrumentStream` of their blocks as they come: ``seconds``
        or ``frames`` per channel of each board (neither: until closed), of
        ``channels`` (default all). A block is handed out once complete, or
        once ``window`` later blocks of its board have come (the missing
        frames NaN). Starting a stream or a :meth:`read`, or closing the
        instrument, ends the one under way. ``stall`` and ``reconnect`` as
        for :meth:`read`: a board that stops ends its own blocks, not the
        others'."""
        if self._raw.closed:
            raise _korvat.ClosedError("the instrument is closed")
        rounds = _rounds(self._raw.rounds_for, seconds, frames)
        if isinstance(window, bool) or not isinstance(window, numbers.Integral):
            raise _korvat.ParameterError(f"window must be a whole number, not {window!r}")
        raw = self._raw.start_stream(
            _channels(channels), rounds, int(window), _stall(stall), _reconnect(reconnect))
        return InstrumentStream(raw, self.rate)


class InstrumentStream(_BlockStream):
    """Blocks from every board of an instrument as they are assembled; from
    :meth:`Instrument.stream`. Each :class:`Block` says its ``board`` and
    carries ``time``, its samples' seconds on the common timeline from its
    board's clock model as it stood when the block came (a recording's
    times, from the final fits, are steadier). Each board's blocks come in
    order, the boards' interleaved as they come. Memory stays bounded: up
    to 4096 blocks wait to be taken; beyond them blocks are dropped, counted
    in :attr:`dropped`, and an :class:`OverflowWarning` says so once.
    Closing it (or leaving its ``with`` block, or dropping it) stops
    sampling."""

    _raw: "_korvat.InstrumentStream"

    def __init__(self, raw: "_korvat.InstrumentStream", rate: float) -> None:
        super().__init__(raw, rate)

    @property
    def ended(self) -> bool:
        """No more blocks will come."""
        return self._raw.ended

    @property
    def dropped(self) -> int:
        """Blocks dropped because they were taken too slowly."""
        return self._raw.dropped

    def next_block(self, timeout: Optional[float] = None) -> Optional[Block]:
        """The next block of any board, waiting up to ``timeout`` seconds
        (None: until it comes). None when the stream has ended or the
        time-out passed (see :attr:`ended`)."""
        return self._next(timeout)

    def _warn_overflow(self) -> None:
        if self._raw.dropped and not self._warned:
            self._warned = True
            warnings.warn(
                f"the instrument's stream fell behind: {self._raw.dropped} blocks dropped "
                "(take them faster)", OverflowWarning, stacklevel=4)

    def close(self) -> None:
        """Stops sampling on every board. Idempotent."""
        self._raw.close()


def _recording(d: Dict[str, Any]) -> Recording:
    return _read_recording(
        d,
        time=d["time"],
        time_origin_ns=int(d["time_origin_ns"]),
        board_address=str(d["board_address"]),
    )


