"""A Pellix board (real or simulated), driven through the acquisition
library."""

from __future__ import annotations

import dataclasses
import ipaddress
import numbers
import socket
import warnings
from typing import (
    Any,
    Callable,
    Dict,
    Generator,
    Iterable,
    Iterator,
    List,
    Optional,
    Sequence,
    Tuple,
    Union,
)

from . import _korvat
from ._blocks import CHANNELS, RANGES, Block, OverflowWarning, Recording, Stats
from ._closing import Closing
from ._trigger import (
    Deadline,
    Gatherer,
    Trigger,
    TriggerTimeoutError,
    check_holdoff,
    check_repeat,
    check_timeout,
)


def _channels(channels: Union[None, int, Iterable[int]]) -> List[int]:
    """The channel numbers asked for, checked: whole numbers 1-32, each once.
    A string is refused rather than read as its digits."""
    if channels is None:
        return list(CHANNELS)
    if isinstance(channels, numbers.Integral) and not isinstance(channels, bool):
        return _channels([int(channels)])
    if isinstance(channels, (str, bytes)) or not isinstance(channels, Iterable):
        raise _korvat.ParameterError(
            f"channels must be channel numbers 1-32, not {channels!r}")
    out: List[int] = []
    for c in channels:
        if isinstance(c, bool) or not isinstance(c, numbers.Integral):
            raise _korvat.ParameterError(f"channel {c!r} is not a whole number (1-32)")
        n = int(c)
        if not CHANNELS[0] <= n <= CHANNELS[-1]:
            raise _korvat.ParameterError(f"channel {n} is out of bounds (1-32)")
        if n in out:
            raise _korvat.ParameterError(f"channel {n} given twice")
        out.append(n)
    return out


def _not_a_number(name: str, value: object, wants: str) -> "_korvat.ParameterError":
    """The error for a value of the wrong type: it says a number is wanted."""
    return _korvat.ParameterError(
        f"{name} must be a number ({wants}), not {type(value).__name__} {value!r}")


def _is_number(value: object) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


# The longest host name the name system has.
_MAX_HOST = 253


def _address(host: object) -> str:
    """The board's IPv4 address: dotted-decimal text as it is, a host name
    looked up as the tool looks it up. Control characters (NUL included) are
    refused rather than cut off or passed on."""
    if not isinstance(host, str):
        raise _korvat.AddressError(
            f"the board address must be a string, not {type(host).__name__} {host!r}")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in host):
        raise _korvat.AddressError(
            f"the board address {host!r} holds a control character")
    if not host or len(host) > _MAX_HOST:
        raise _korvat.AddressError(
            f"the board address must be an IPv4 address or a host name, not {host!r}")
    try:
        return str(ipaddress.IPv4Address(host))
    except ValueError:
        pass
    # Digits and dots are an address, wrong as it stands: never a name to look up.
    if all(c.isdigit() or c == "." for c in host):
        raise _korvat.AddressError(f"the board address {host!r} is not dotted-decimal IPv4")
    try:
        found = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_DGRAM)
    except (OSError, UnicodeError) as e:
        raise _korvat.AddressError(f"cannot find an IPv4 address for {host!r}: {e}") from None
    return str(found[0][4][0])


def _stall(stall: Optional[float]) -> float:
    """Seconds of silence that make a stall; 0 for the library's default."""
    if stall is None:
        return 0.0
    if not _is_number(stall):
        raise _not_a_number("stall", stall, "seconds above 0, up to a day")
    if not 0 < stall <= 86400:
        raise _korvat.ParameterError(f"stall must be seconds above 0, up to a day, not {stall!r}")
    return float(stall)


# What reconnect=True stands for, in seconds.
_RECONNECT_SECONDS = 60.0


def _reconnect(reconnect: Union[bool, float]) -> float:
    """Seconds to try reconnecting after a stall; 0: a stall ends it."""
    if reconnect is True:
        return _RECONNECT_SECONDS
    if reconnect is False or reconnect is None:
        return 0.0
    if not _is_number(reconnect):
        raise _korvat.ParameterError(
            "reconnect must be True, False or a number (seconds above 0, up to a day), not "
            f"{type(reconnect).__name__} {reconnect!r}")
    if not 0 < reconnect <= 86400:
        raise _korvat.ParameterError(
            f"reconnect must be True, False or seconds above 0, up to a day, not {reconnect!r}")
    return float(reconnect)


# Frame counts travel as unsigned 64-bit numbers.
_MAX_FRAMES = 2**64 - 1


def _rounds(
    rounds_for: Callable[[float], int], seconds: Optional[float], frames: Optional[int]
) -> int:
    """Blocks per channel that seconds or frames ask for (0: neither given)."""
    if seconds is not None and frames is not None:
        raise _korvat.ParameterError("give seconds or frames, not both")
    if frames is not None:
        if not _is_number(frames):
            raise _not_a_number("frames", frames, "a whole number from 1 to 2**64-1")
        if not 1 <= frames <= _MAX_FRAMES or int(frames) != frames:
            raise _korvat.ParameterError(
                f"frames must be a whole number from 1 to 2**64-1, not {frames!r}")
        return int(frames)
    if seconds is not None:
        if not _is_number(seconds):
            raise _not_a_number("seconds", seconds, "of seconds above 0")
        if not seconds > 0:
            raise _korvat.ParameterError(f"seconds must be above 0, not {seconds!r}")
        return rounds_for(float(seconds))
    return 0


class _BlockStream(Closing):
    """What a board's and an instrument's streams of blocks share: iterating
    over them, their channels, and the next block with its warning."""

    def __init__(self, raw: Any, rate: float) -> None:
        self._raw = raw
        self._rate = rate
        self._channels = tuple(raw.channels)
        self._warned = False

    def __iter__(self) -> Iterator[Block]:
        return self

    def __next__(self) -> Block:
        block = self.next_block()
        if block is None:
            raise StopIteration
        return block

    @property
    def channels(self) -> Tuple[int, ...]:
        """The channels of each block, in the order of its rows."""
        return self._channels

    def next_block(self, timeout: Optional[float] = None) -> Optional[Block]:
        raise NotImplementedError

    def _warn_overflow(self) -> None:
        raise NotImplementedError

    def _next(self, timeout: Optional[float]) -> Optional[Block]:
        d = self._raw.next(-1.0 if timeout is None else float(timeout))
        self._warn_overflow()
        if d is None:
            return None
        return Block._from(d, self._channels, self._rate)


class Stream(_BlockStream):
    """Blocks from the board as they arrive; from :meth:`Board.stream`.

    Iterate over it, or call :meth:`next_block`. Memory stays bounded: the
    acquisition library buffers a fixed number of frames, and blocks are
    handed out in order once complete (or once ``window`` later blocks have
    come, with the missing frames as NaN). Closing it (or leaving its
    ``with`` block, or dropping the last reference to it) stops sampling.
    """

    _raw: "_korvat.Stream"

    def __init__(self, board: "Board", raw: "_korvat.Stream", rate: float) -> None:
        super().__init__(raw, rate)
        self._board = board

    @property
    def ended(self) -> bool:
        """No more blocks will come: the frames asked for have been handed
        out, the stream was closed, or the board started another one."""
        return self._raw.ended

    @property
    def blocks(self) -> int:
        """Blocks handed out so far."""
        return self._raw.rounds_out

    @property
    def start_time(self) -> float:
        """Wall-clock time of the start, UTC seconds since 1970 (as
        :attr:`Recording.start_time`)."""
        return self._raw.start_time

    def _warn_overflow(self) -> None:
        dropped = self._raw.overflow
        if dropped and not self._warned:
            self._warned = True
            warnings.warn(
                f"the stream fell behind: {dropped} frames dropped for want of room "
                "(stats().overflow counts them all); take blocks faster or give the "
                "board a larger ring_blocks",
                OverflowWarning,
                stacklevel=4,
            )

    def next_block(self, timeout: Optional[float] = None) -> Optional[Block]:
        """The next block, waiting up to ``timeout`` seconds (None: until it
        comes). None when the stream has ended or the time-out passed (see
        :attr:`ended`). Raises :class:`BoardTimeoutError` when the board goes
        silent for the stream's ``stall`` time (and, with ``reconnect``, does
        not come back in time). An :class:`OverflowWarning` comes once if
        the library had to drop frames because blocks were taken too slowly."""
        return self._next(timeout)

    def stats(self) -> Stats:
        """The acquisition library's counts since this stream started."""
        return self._board.stats(self._channels)

    def close(self) -> None:
        """Stops sampling (if this is still the board's running stream).
        Idempotent."""
        self._raw.close()


def _read_recording(d: Dict[str, Any], **extra: Any) -> Recording:
    """The Recording of a read's result as the binding gives it; extra: the
    fields an instrument's board adds."""
    stats = Stats._from(d["stats"])
    return Recording(
        volts=d["volts"],
        channels=tuple(d["channels"]),
        rate=d["rate"],
        range=d["range"],
        rate_code=d["rate_code"],
        start_time=d["start_time"],
        receive_times=d["receive_times"],
        packet_counts=d["packet_counts"],
        timer_marks=d["timer_marks"],
        missing=d["missing"],
        stats=stats,
        stalled=d["stalled"],
        reconnects=stats.reconnects,
        epochs=stats.epochs,
        **extra,
    )


def _warn_overflow(rec: Recording, what: str) -> None:
    """An OverflowWarning for a read whose frames found the ring full."""
    if rec.stats.overflow:
        warnings.warn(
            f"{what} fell behind: {rec.stats.overflow} frames dropped for want "
            "of room (give the board a larger ring_blocks)",
            OverflowWarning,
            stacklevel=3,
        )


class Board(Closing):
    """A connection to one Pellix board: opens a local UDP endpoint, connects,
    configures and records. Use it in a ``with`` block; leaving the block stops
    sampling and closes the endpoint.

    :param ip: the board's address: dotted-decimal IPv4, or a host name
        looked up for its IPv4 address (``"localhost"``).
    :param port: the board's UDP port.
    :param local_port: local UDP port to bind, 0 for any free one.
    :param timeout: seconds to wait for the connect answer and the board's
        other replies.
    :param range: input range code 0-2 (see RANGES).
    :param rate: sample-rate code 0-3.
    :param sample_rate: samples per second per channel at ``rate``; None for
        the simulated board's table (SAMPLE_RATES).
    :param ring_blocks: frames the acquisition library buffers for a slow
        consumer; beyond that it drops and counts them.
    :raises AddressError: ``ip`` is neither dotted-decimal IPv4 nor a name
        with an IPv4 address, or holds a control character.
    :raises PortInUseError: ``local_port`` is taken.
    :raises BoardTimeoutError: no connect answer within ``timeout``.
    :raises ParameterError: a code, port or time-out out of bounds.
    """

    def __init__(
        self,
        ip: str,
        port: int = 8000,
        local_port: int = 0,
        *,
        timeout: float = 2.0,
        range: int = 1,
        rate: int = 1,
        sample_rate: Optional[float] = None,
        ring_blocks: int = 8192,
    ) -> None:
        self._raw = _korvat.Board(
            _address(ip), port, local_port, timeout, range, rate, sample_rate or 0.0, ring_blocks
        )

    def __repr__(self) -> str:
        if self._raw.closed:
            return "<korvat.Board closed>"
        ip, port = self.address
        return f"<korvat.Board {ip}:{port} range {self.range} rate {self.rate:g} S/s>"

    def close(self) -> None:
        """Stops sampling and closes the endpoint (its thread and socket).
        Idempotent."""
        self._raw.close()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._raw.closed

    @property
    def address(self) -> Tuple[str, int]:
        """Where the board is (it follows :meth:`set_board_address`)."""
        ip, port = self._raw.board_address
        return ip, port

    # Configuration

    def set_range(self, code: int) -> None:
        """Selects the input range code (0: ±5 V, 1: ±10 V, 2: -20..0 V) for
        what follows. Ends a running stream."""
        self._raw.set_range(code)

    def set_rate(self, code: int, sample_rate: Optional[float] = None) -> None:
        """Selects the sample-rate code (0-3) for what follows; ``sample_rate``
        says what it means in samples per second per channel (None: the
        simulated board's table). Ends a running stream."""
        self._raw.set_rate(code, sample_rate or 0.0)

    @property
    def range(self) -> int:
        """The input range code in force."""
        return self._raw.range

    @property
    def rate_code(self) -> int:
        """The sample-rate code in force (0-3)."""
        return self._raw.rate_code

    @property
    def rate(self) -> float:
        """Samples per second per channel at the rate code in force."""
        return self._raw.sample_rate

    # Digital I/O and addresses

    @property
    def digital_out(self) -> Optional[int]:
        """The digital output last set through this object (None if never)."""
        return self._raw.digital_out

    @digital_out.setter
    def digital_out(self, value: int) -> None:
        self._raw.set_digital_out(value)

    @property
    def digital_in(self) -> int:
        """The digital input word, from the board's next report (waits up to
        the board's ``timeout``)."""
        return self._raw.read_digital_in(self._raw.timeout)

    def read_digital_in(self, timeout: Optional[float] = None) -> int:
        """The digital input word from the board's next report."""
        return self._raw.read_digital_in(self._raw.timeout if timeout is None else timeout)

    def set_board_address(self, ip: str, port: int, timeout: Optional[float] = None) -> None:
        """Moves the board to ``ip:port`` and waits for its confirmation from
        there; this object follows it."""
        self._raw.set_board_address(ip, port, self._raw.timeout if timeout is None else timeout)

    def set_server_address(self, ip: str, port: int, timeout: Optional[float] = None) -> None:
        """Tells the board where its server is, and waits for its
        confirmation. This object keeps talking to the board."""
        self._raw.set_server_address(ip, port, self._raw.timeout if timeout is None else timeout)

    # Data

    def read(
        self,
        seconds: Optional[float] = None,
        frames: Optional[int] = None,
        channels: Optional[Sequence[int]] = None,
        *,
        stall: Optional[float] = None,
        reconnect: Union[bool, float] = False,
        trigger: Optional[Trigger] = None,
        trigger_timeout: Optional[float] = None,
    ) -> Recording:
        """Records ``seconds`` of samples, or ``frames`` frames (500 samples)
        per channel, from ``channels`` (1-32; default all), and stops.

        With a :class:`Trigger`, waits for its event instead and returns the
        window around it (as the first of :meth:`captures`): ``trigger.pre``
        seconds before the trigger sample, the trigger sample and the rest of
        ``seconds`` after it, with ``times`` 0 at the trigger sample and the
        trigger's facts. No event within ``trigger_timeout`` seconds (None:
        wait until Ctrl-C) raises :class:`TriggerTimeoutError`.

        Returns a :class:`Recording`: float32 volts, channels x samples, with
        the rate, the range, per-block host receive time, channel 1's packet
        count and timer mark, and the lost frames per channel. Lost frames
        are NaN. Ctrl-C stops the recording and raises KeyboardInterrupt.
        Blocks the library had to drop because this thread fell behind give
        an :class:`OverflowWarning`.

        :param stall: seconds without data after which the board counts as
            stopped (default: four blocks' time, at least 3 s). A board silent
            from the start raises :class:`BoardTimeoutError`; one that stops
            halfway ends the recording there: it holds what arrived (no NaN
            blocks for what never came), ``stalled`` is True, and a
            RuntimeWarning says so.
        :param reconnect: on a stall, connect, configure and start the board
            again, trying with growing pauses for up to this many seconds
            (True: 60), and record on to the length asked: the blocks the
            silence spans are lost blocks (NaN), and a new epoch begins.
            ``reconnects`` and ``epochs`` in the result say what happened; a
            board that does not come back ends the recording as above.
        """
        if trigger is not None:
            caps = self._start_captures(
                trigger, seconds, frames, 1, 0.0, channels, trigger_timeout, 8, stall, reconnect)
            try:
                for rec in caps:
                    return rec
            finally:
                caps.close()
            raise _korvat.KorvatError("sampling ended before the trigger's window was complete")
        if trigger_timeout is not None:
            raise _korvat.ParameterError("trigger_timeout needs a trigger")
        rounds = _rounds(self._raw.rounds_for, seconds, frames)
        if rounds == 0:
            raise _korvat.ParameterError("read() needs seconds or frames")
        d = self._raw.read(_channels(channels), rounds, _stall(stall), _reconnect(reconnect))
        rec = _read_recording(d)
        if rec.stalled:
            blocks = rec.samples // 500
            warnings.warn(
                f"the board stopped sending after {blocks} "
                f"{'block' if blocks == 1 else 'blocks'} ({d['stalled_after']:.1f} s) "
                f"of the {rounds} asked for: the recording holds what arrived",
                RuntimeWarning,
                stacklevel=2,
            )
        _warn_overflow(rec, "the recording")
        return rec

    def stream(
        self,
        seconds: Optional[float] = None,
        frames: Optional[int] = None,
        channels: Optional[Sequence[int]] = None,
        *,
        window: int = 8,
        stall: Optional[float] = None,
        reconnect: Union[bool, float] = False,
    ) -> Stream:
        """Starts sampling and returns a :class:`Stream` of :class:`Block`
        objects (500 samples of each of ``channels``) as they arrive, for
        ``seconds`` or ``frames`` per channel, or until closed when neither is
        given. Starting another stream or a :meth:`read` ends this one.

        :param window: blocks a late or lost frame may hold back the blocks
            after it; after that its block is handed out with NaN for it.
        :param stall: seconds without data after which the stream raises
            :class:`BoardTimeoutError` (default as for :meth:`read`).
        :param reconnect: on a stall, reconnect as :meth:`read` does and go
            on (the blocks the silence spans come as lost blocks, NaN);
            :class:`BoardTimeoutError` only if the board does not come back
            within that many seconds (True: 60).
        """
        rounds = _rounds(self._raw.rounds_for, seconds, frames)
        raw = self._raw.start_stream(
            _channels(channels), rounds, window, _stall(stall), _reconnect(reconnect))
        return Stream(self, raw, self._raw.sample_rate)

    def captures(
        self,
        trigger: Trigger,
        seconds: Optional[float] = None,
        repeat: int = 0,
        holdoff: float = 0.0,
        *,
        frames: Optional[int] = None,
        channels: Optional[Sequence[int]] = None,
        trigger_timeout: Optional[float] = None,
        window: int = 8,
        stall: Optional[float] = None,
        reconnect: Union[bool, float] = False,
    ) -> Iterator[Recording]:
        """Starts sampling and yields one :class:`Recording` per event of
        ``trigger``: ``round(pre * rate)`` samples before the trigger sample,
        the trigger sample, and ``round(seconds * rate) - 1`` after it
        (``frames`` stands for ``seconds = 500 * frames / rate``), of every
        channel of ``channels``. ``times`` is 0 at the trigger sample;
        ``trigger``, ``trigger_sample`` (its index in the run),
        ``trigger_time_ns``, ``pre_samples``, ``first_block`` and
        ``first_sample_offset`` say where the window lies. Lost blocks inside
        it are NaN, as in :meth:`read`.

        After each event the detector arms again once ``holdoff`` seconds of
        samples have passed and the pre-trigger window is full again, so
        consecutive windows may overlap. It stops after ``repeat`` events
        (0: until the iterator is closed or dropped, which stops sampling).

        :param trigger_timeout: seconds to wait for an event, from the start
            and again after each event (None: no limit). When they pass
            without one, :class:`TriggerTimeoutError` is raised if no event
            came at all; otherwise the iteration ends.
        :param window, stall, reconnect: as for :meth:`stream`.
        :raises ParameterError: a trigger, length, count or time out of bounds.
        """
        return self._start_captures(
            trigger, seconds, frames, repeat, holdoff, channels, trigger_timeout, window, stall,
            reconnect)

    def _start_captures(
        self,
        trigger: Trigger,
        seconds: Optional[float],
        frames: Optional[int],
        repeat: int,
        holdoff: float,
        channels: Optional[Sequence[int]],
        trigger_timeout: Optional[float],
        window: int,
        stall: Optional[float],
        reconnect: Union[bool, float],
    ) -> Generator[Recording, None, None]:
        """Checks everything, starts sampling, and hands out the captures."""
        if not isinstance(trigger, Trigger):
            raise _korvat.ParameterError(f"trigger must be a korvat.Trigger, not {trigger!r}")
        count = check_repeat(repeat)
        hold = check_holdoff(holdoff)
        timeout = check_timeout(trigger_timeout)
        rate = self._raw.sample_rate
        if not rate > 0:
            raise _korvat.ParameterError(
                "the sample rate of this rate code is unknown: give sample_rate")
        if seconds is not None and frames is not None:
            raise _korvat.ParameterError("give seconds or frames, not both")
        if frames is not None:
            span = _rounds(self._raw.rounds_for, None, frames) * 500 / rate
        elif seconds is not None:
            _rounds(self._raw.rounds_for, seconds, None)  # checked as read() checks it
            span = float(seconds)
        else:
            raise _korvat.ParameterError("a capture needs seconds or frames")
        # As korvat acquire --trigger refuses them: a level the range cannot
        # give, a band wider than the range, would never fire.
        low, high = RANGES[self.range]
        if not low <= trigger.level <= high:
            raise _korvat.ParameterError(
                f"trigger level {trigger.level:g} V is outside the range's {low:g} to {high:g} V: "
                "it would never fire")
        if trigger.hysteresis > high - low:
            raise _korvat.ParameterError(
                f"trigger hysteresis {trigger.hysteresis:g} V is wider than the range: "
                "the trigger could never arm")
        asked = _channels(channels)
        wide = asked if trigger.channel in asked else asked + [trigger.channel]
        stream = self.stream(channels=wide, window=window, stall=stall, reconnect=reconnect)
        try:
            gather = Gatherer(
                trigger, span, rate, self.rate_code, self.range, tuple(wide),
                tuple(range(len(asked))), stream._raw.start_time_ns, hold)
        except BaseException:
            stream.close()
            raise
        return self._captures(stream, gather, count, timeout, tuple(asked))

    def _captures(
        self, stream: Stream, gather: Gatherer, count: int, timeout: Optional[float],
        asked: Tuple[int, ...],
    ) -> Generator[Recording, None, None]:
        got = 0
        deadline = Deadline(timeout)
        with stream:
            while count == 0 or got < count:
                # A window under way is finished, whatever the time-out.
                left = None if gather.open else deadline.left()
                block = stream.next_block(left)
                if block is None:
                    if stream.ended:
                        return
                    if left is not None and deadline.left() == 0:
                        if got == 0:
                            raise TriggerTimeoutError(
                                f"no trigger within {timeout:g} s")
                        return
                    continue
                for sample, blocks in gather.add(block):
                    rec = gather.recording(sample, blocks, self.stats(asked))
                    got += 1
                    deadline.restart()
                    yield rec
                    if count and got >= count:
                        return

    def stats(self, channels: Optional[Sequence[int]] = None) -> Stats:
        """The acquisition library's counts since the last start, per channel
        for ``channels`` (default all)."""
        d = self._raw.stats()
        s = Stats._from(d)
        if channels is None:
            return s
        asked = _channels(channels)
        idx = [c - 1 for c in asked]
        return dataclasses.replace(
            s, channels=tuple(asked), frames=s.frames[idx], lost=s.lost[idx],
            min=s.min[idx], max=s.max[idx], mean=s.mean[idx])
