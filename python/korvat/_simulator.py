"""The simulated board, for trying, developing and testing without hardware."""

from __future__ import annotations

import enum
import os
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _korvat
from ._closing import Closing

SAMPLE_RATES: Tuple[int, ...] = tuple(_korvat.SAMPLE_RATES)
"""Samples per second per channel of the simulator's rate codes 0 to 3."""


class Fate(enum.IntEnum):
    """What the simulator did with a data frame (the ``fate`` field of
    :meth:`Simulator.record`)."""

    SENT = 0
    """Sent as made."""
    DROPPED = 1
    """Not sent."""
    CORRUPTED = 2
    """Sent with flipped bits (its checksum fails)."""
    DUPLICATED = 3
    """Sent twice."""
    REORDERED = 4
    """Held back and sent after the next one."""


@dataclass(frozen=True)
class SimCounters:
    """What the simulator sent and received. Per-channel fields are arrays of
    32 counts, index = channel - 1."""

    generated: npt.NDArray[np.uint64]
    """Data frames made."""
    sent: npt.NDArray[np.uint64]
    """Datagrams sent (a duplicate twice, corrupted frames too)."""
    dropped: npt.NDArray[np.uint64]
    """Data frames dropped on purpose."""
    corrupted: npt.NDArray[np.uint64]
    """Data frames sent with flipped bits."""
    duplicated: npt.NDArray[np.uint64]
    """Data frames sent twice."""
    reordered: npt.NDArray[np.uint64]
    """Data frames held back and sent after a later one."""
    acks: npt.NDArray[np.uint64]
    """Data acknowledgements received from the host."""
    deliverable: npt.NDArray[np.uint64]
    """Valid frames that should reach the host (a duplicate counts twice)."""
    rounds: int
    """Rounds of 32 frames generated."""
    commands: int
    """Valid commands received, acknowledgements included."""
    bad_datagrams: int
    """Anything else received."""
    replies: int
    """Replies sent to the host."""
    foreign: int
    """Stray datagrams sent from the foreign address."""
    moves: int
    """Address changes carried out."""
    refused_moves: int
    """Address changes refused."""
    starts: int
    """Starts of sampling."""
    ack_timeouts: int
    """Paced by acknowledgements: waits for them given up."""
    overruns: int
    """Paced in real time: rounds skipped after a stall."""
    late_rounds: int
    """Paced in real time: rounds sent over 1 ms after they were due (a
    machine too loaded to keep the board's pace)."""
    silenced_rounds: int
    """Rounds due while the board was stalled, never sent."""
    unheard: int
    """Datagrams ignored while the board was stalled or dead."""


@dataclass(frozen=True)
class SimState:
    """The simulated board's settings and whereabouts."""

    running: bool
    """The board's thread runs."""
    sampling: bool
    """Data frames are being sent."""
    host_known: bool
    """A command has come: the board has a host to talk to."""
    rate: int
    """Sample-rate code in force."""
    range: int
    """Input range code in force."""
    digital_out: int
    """The digital output as last set by the host."""
    digital_in: int
    """The digital input word."""
    address: str
    """The board's address."""
    port: int
    """The board's UDP port."""
    server_address: str
    """The server address last set ("" if never)."""
    server_port: int
    """The server port the host told the board."""
    host: str
    """``"a.b.c.d:port"`` of the last command's sender."""
    rounds_this_start: int
    """Rounds made since the last start."""
    stalled: bool
    """Silent for a while (``stall_at``)."""
    dead: bool
    """Silent for good (``die_at``)."""



def _load_replay(
    path: str, range_code: Optional[int], group: Optional[str]
) -> _korvat.Replay:
    """Reads a recording for replay through the files library, as
    ``korvat sim --replay`` does."""
    for name, value in (("replay_range", range_code), ("replay_group", group)):
        wanted = int if name == "replay_range" else str
        if value is not None and (not isinstance(value, wanted) or isinstance(value, bool)):
            example = "a range code 0-2" if wanted is int else "a str such as 'board1'"
            raise _korvat.ParameterError(f"{name} must be {example}, not {value!r}")
    if range_code is not None and not 0 <= range_code <= 2:
        raise _korvat.ParameterError(f"replay_range must be a range code 0-2, not {range_code}")
    return _korvat.load_replay(path, -1 if range_code is None else range_code, group or "")


class Simulator(Closing):
    """A simulated Pellix board on a loopback address, running on its own
    thread from construction until :meth:`close` (or the end of a ``with``
    block).

    It answers connect, moves when told its new address (within 127.0.0.0/8),
    mirrors the digital output into the digital input, and on start streams
    rounds of 32 data frames of deterministic signals (sines, a square, a
    ramp, noise; the same for the same ``seed``).

    :param address: loopback address to bind (127.0.0.0/8).
    :param port: UDP port, 0 for any free one (see :attr:`port`).
    :param pacing: ``"realtime"`` (one round per 500 samples' time at the
        rate) or ``"ack"`` (as fast as the host acknowledges, at most
        ``window`` frames unacknowledged; exact counts on a busy machine).
    :param window: frames in flight at most when paced by acknowledgements.
    :param ack_timeout: seconds to wait for missing acknowledgements.
    :param rounds: rounds per start, then silence; 0 streams until stop.
    :param seed: seed of the signals.
    :param rate: rate code until the host sets one (0-3, see SAMPLE_RATES).
    :param range: range code until the host sets one (0-2).
    :param drop, corrupt, duplicate, reorder: fractions of data frames given
        that fault (each frame at most one of them).
    :param foreign: chance per frame of a stray datagram from the foreign
        address.
    :param fault_seed: seed of the fault draws.
    :param foreign_address: where strays come from; "" for the board's address
        with its last byte + 1.
    :param di_period: seconds between unasked digital-input replies, 0 for
        changes only.
    :param answer_connect: False makes the board ignore connect (to see a
        connect time-out).
    :param record: keep a row per data frame for :meth:`record`.
    :param jump_at, jump_to: the channel-1 frame of round ``jump_at`` carries
        the packet count ``jump_to`` (one outlier; its codes and timer mark
        are the round's own).
    :param restart_at: from that round on, packet counts and timer marks
        start again from 0, as after a reboot (the signal goes on).
    :param flat: no wave and no noise: every sample of channel k is
        ``(2k - 33) * 1000`` as a code, so every block of a channel is alike.
    :param stall_at, stall_for: before round ``stall_at`` the board falls
        silent for ``stall_for`` seconds, as if its link were down: it sends
        nothing and ignores what it receives. Paced in real time it keeps
        sampling, so the count resumes where the clock is (the rounds due
        meanwhile are never sent); paced by acknowledgements it resumes with
        round ``stall_at``.
    :param die_at: before that round the board falls silent for good.

    Rounds count from 0 at a start; each of these happens once in the
    simulator's life, in the first start that reaches its round.

    :param replay: a recording to play instead of the signals (a CSV or
        HDF5 file as ``korvat acquire`` writes them, read by the files
        library as ``korvat sim --replay`` and :func:`korvat.load` read
        it): its channels' codes, recovered exactly from the volts for the
        recorded range, at the recorded rate; the other
        channels send code 0; lost blocks are not sent, rounds lost whole
        not at all. Recorded again with the same range, rate and channels it
        gives the same volts bit for bit. Rate and range set by the host
        change nothing played.
    :param replay_range: the range code of a file that does not say it
        (a file that says another range is refused).
    :param replay_group: one board of an instrument file (``"board1"``,
        ``"board2"``, ...; the ``group`` of :func:`korvat.load`); an
        instrument file without it is refused, naming its groups.
    :param loop: play the recording again and again (the count going on);
        without it the stream ends with the recording.
    :param clock_ppm: the board's sample clock runs fast (positive) or slow
        by this many ppm (-10000 to 10000), so its frames come at that rate
        against the host's clock (``korvat sim --clock-ppm``).
    :param jitter_ms: each datagram leaves up to this many milliseconds late
        (0 to 1000, drawn with ``jitter_seed``), never before the one before
        it (``--jitter-ms``).
    :param shared_signal: channel 32 carries a pulse at every whole second of
        the host's monotonic clock with a 100 us rise, sampled at the board's
        own instants: boards sampling it can be aligned (``--shared-signal``).
    :raises AddressError: for an address that is not loopback IPv4 text.
    :raises PortInUseError: when the port is taken.
    :raises ParameterError: for a code, fraction or duration out of bounds,
        or a recording that cannot be played (naming the first bad cell).
    """

    def __init__(
        self,
        address: str = "127.0.0.1",
        port: int = 0,
        *,
        pacing: str = "realtime",
        window: int = 64,
        ack_timeout: float = 0.2,
        rounds: int = 0,
        seed: int = 1,
        rate: int = 1,
        range: int = 1,
        drop: float = 0.0,
        corrupt: float = 0.0,
        duplicate: float = 0.0,
        reorder: float = 0.0,
        foreign: float = 0.0,
        fault_seed: int = 1,
        foreign_address: str = "",
        di_period: float = 1.0,
        answer_connect: bool = True,
        record: bool = False,
        jump_at: Optional[int] = None,
        jump_to: Optional[int] = None,
        restart_at: Optional[int] = None,
        flat: bool = False,
        stall_at: Optional[int] = None,
        stall_for: float = 0.0,
        die_at: Optional[int] = None,
        replay: Optional[Union[str, "os.PathLike[str]"]] = None,
        replay_range: Optional[int] = None,
        replay_group: Optional[str] = None,
        loop: bool = False,
        clock_ppm: float = 0.0,
        jitter_ms: float = 0.0,
        jitter_seed: int = 1,
        shared_signal: bool = False,
    ) -> None:
        if replay is None and (replay_range is not None or replay_group is not None):
            raise _korvat.ParameterError("replay_range and replay_group go with replay")
        played = (
            None
            if replay is None
            else _load_replay(os.fspath(replay), replay_range, replay_group)
        )
        self._sim = _korvat.Simulator(
            address, port, pacing, window, ack_timeout, rounds, seed, rate, range,
            drop, corrupt, duplicate, reorder, foreign, fault_seed, foreign_address,
            di_period, answer_connect, record, jump_at, jump_to, restart_at, flat,
            stall_at, stall_for, die_at, played, loop, clock_ppm, jitter_ms, jitter_seed,
            shared_signal,
        )

    def __repr__(self) -> str:
        if self._sim.closed:
            return "<korvat.Simulator closed>"
        return f"<korvat.Simulator {self.address}:{self.port}>"

    def close(self) -> None:
        """Stops the board's thread and closes its sockets. Idempotent."""
        self._sim.close()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._sim.closed

    @property
    def address(self) -> str:
        """The board's current address (it follows its own moves)."""
        return self._sim.address

    @property
    def port(self) -> int:
        """The board's current UDP port."""
        return self._sim.port

    @property
    def foreign_address(self) -> str:
        """The address stray datagrams come from."""
        return self._sim.foreign_address

    @property
    def seed(self) -> int:
        """The seed of the signals."""
        return self._sim.seed

    @property
    def counters(self) -> SimCounters:
        """A snapshot of the board's counters."""
        return SimCounters(**self._sim.counters())

    @property
    def state(self) -> SimState:
        """A snapshot of the board's settings."""
        return SimState(**self._sim.state())

    def record(self) -> npt.NDArray[np.void]:
        """Every data frame made since start or :meth:`clear_record` (needs
        ``record=True``), as a structured array with the fields ``channel``,
        ``round`` (from 0 at the start: :meth:`expected_volts` gives its
        volts), ``packet_count`` (the count it carried: its round but for
        ``jump_at`` and ``restart_at``), ``hash`` (of the 500 codes), ``fate``
        (see :class:`Fate`), ``burst_bit`` and ``burst_len`` (the flipped bits
        of a corrupted frame), ``range`` and ``rate`` (the codes in force)."""
        return self._sim.record()

    def clear_record(self) -> None:
        """Forgets the rows kept so far for :meth:`record`."""
        self._sim.clear_record()

    def set_faults(
        self,
        drop: float = 0.0,
        corrupt: float = 0.0,
        duplicate: float = 0.0,
        reorder: float = 0.0,
        foreign: float = 0.0,
        seed: int = 1,
    ) -> None:
        """Replaces the fault fractions while running; the draws restart from
        ``seed``."""
        self._sim.set_faults(drop, corrupt, duplicate, reorder, foreign, seed)

    def wait_stream_done(self, timeout: float) -> bool:
        """With ``rounds`` set: waits until every round of the current start
        has been made (and, paced by acknowledgements, acknowledged or given
        up). False on time-out. Ctrl-C ends the wait."""
        return self._sim.wait_stream_done(timeout)

    def expected_volts(
        self, channel: int, block: int, range: Optional[int] = None, rate: Optional[int] = None
    ) -> npt.NDArray[np.float32]:
        """The 500 volts the host should compute for block ``block`` (the
        round, counted from the start) of ``channel``, under the given range
        and rate codes (default: those in force now). float32."""
        return self._sim.expected_volts(channel, block, range, rate)

    def signal(self, channel: int, range: Optional[int] = None) -> Dict[str, Any]:
        """What the channel carries: ``wave`` (sine, square, ramp, noise),
        ``frequency`` (Hz), ``amplitude`` and ``offset`` (V), ``phase`` and
        ``noise`` (V)."""
        return _korvat.signal(self.seed, channel, self.state.range if range is None else range)
