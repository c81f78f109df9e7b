"""What a board hands out: whole recordings and the blocks of a stream."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _korvat

if TYPE_CHECKING:
    from ._trigger import Trigger

SAMPLES_PER_BLOCK: int = _korvat.SAMPLES_PER_BLOCK
"""Samples of one channel in one data frame."""

CHANNELS: Tuple[int, ...] = tuple(range(1, _korvat.CHANNELS + 1))
"""The board's analog input channels."""

RANGES: Dict[int, Tuple[float, float]] = dict(enumerate(_korvat.RANGES))
"""Input range code to the span of volts it yields."""


class OverflowWarning(UserWarning):
    """The consumer fell behind: the acquisition library dropped blocks it
    had no room for (counted in ``Stats.overflow``). Given once per stream or
    recording, naming how many."""


@dataclass(frozen=True)
class Epoch:
    """A new run of channel 1's packet count within one recording: a confirmed
    jump or restart of the count, or a reconnect after a stall. Blocks from
    ``first_block`` on belong to it."""

    first_block: int
    """The epoch's first block (round) number."""
    count_before: int
    """Channel 1's last packet count before it."""
    count_after: int
    """Channel 1's packet count at ``first_block``."""
    receive_time_ns: int
    """Host receive time of the frame that began it, UTC nanoseconds."""
    cause: str
    """``"count jump"`` or ``"reconnect"``."""


def _row(channels: Tuple[int, ...], number: int) -> int:
    try:
        return channels.index(number)
    except ValueError:
        listed = ", ".join(map(str, channels))
        raise KeyError(f"channel {number!r} was not recorded; recorded: {listed}") from None


@dataclass(frozen=True)
class Stats:
    """The acquisition library's counts for a start of sampling. Per-channel
    fields are arrays in the order of ``channels``."""

    channels: Tuple[int, ...]
    """The channels of the per-channel fields, in their order."""
    elapsed: float
    """Seconds from start to stop (or to now, while sampling)."""
    total_frames: int
    """Blocks taken, all 32 channels."""
    total_lost: int
    """Blocks missing from the rounds spanned, all 32 channels."""
    rounds: int
    """Rounds spanned (blocks per channel expected)."""
    ch1_gaps: int
    """Packet counts missing from channel 1's sequence."""
    duplicates: int
    """Blocks that came a second time within their block, dropped."""
    unplaced: int
    """Blocks before the first channel-1 frame, dropped."""
    overflow: int
    """Blocks dropped because the consumer fell behind."""
    after_stop: int
    """Blocks that came after the stop (still on their way then), dropped."""
    driver_frames: int
    """The driver's own per-channel frame counters, summed."""
    expected_by_rate: float
    """Blocks per channel the rate predicts for the elapsed time."""
    late: int
    """Late channel-1 frames whose block already had one, dropped."""
    unconfirmed: int
    """Channel-1 frames whose packet count was not (yet) confirmed by the
    ones after it: placed by arrival, or dropped."""
    stalls: int
    """Times the board stopped sending for the stall time."""
    reconnects: int
    """Times the board was reconnected after a stall."""
    last_data_seconds: float
    """Seconds from the start to the latest data frame (0: none came)."""
    arrival_order: bool
    """Channel 1's packet count stepped by other than 1, so blocks were
    placed by arrival order instead."""
    epoch_count: int
    """Epochs begun: breaks in channel 1's packet count and reconnects."""
    epochs: Tuple["Epoch", ...]
    """The first of them (up to 256), in order."""
    frames: npt.NDArray[np.uint64]
    """Frames received per channel."""
    lost: npt.NDArray[np.uint64]
    """Frames lost per channel."""
    min: npt.NDArray[np.float64]
    """Lowest volts per channel (NaN without frames)."""
    max: npt.NDArray[np.float64]
    """Highest volts per channel (NaN without frames)."""
    mean: npt.NDArray[np.float64]
    """Mean volts per channel (NaN without frames)."""

    @classmethod
    def _from(cls, d: Dict[str, Any]) -> "Stats":
        fields = dict(d)
        fields["channels"] = tuple(d["channels"])
        fields["epochs"] = tuple(Epoch(**e) for e in d["epochs"])
        return cls(**fields)


@dataclass(frozen=True)
class Recording:
    """A recording from :meth:`Board.read`.

    ``volts[k]`` holds channel ``channels[k]``; a block that never arrived is
    NaN in ``volts`` and True in ``missing``. Per-block fields have one entry
    per block of 500 samples (a round: the same instant on every channel).
    """

    volts: npt.NDArray[np.float32]
    """float32, channels x samples, in volts."""
    channels: Tuple[int, ...]
    """The channels recorded, in the order of the rows of ``volts``."""
    rate: float
    """Samples per second per channel."""
    range: int
    """Input range code (see RANGES)."""
    rate_code: int
    """Sample-rate code (0-3) the recording was made at."""
    start_time: float
    """Wall-clock time of the start, seconds since the epoch."""
    receive_times: npt.NDArray[np.float64]
    """Host receive time of each block, seconds from the start (NaN if none
    of its frames came)."""
    packet_counts: npt.NDArray[np.uint32]
    """Channel 1's packet count as of each block."""
    timer_marks: npt.NDArray[np.uint32]
    """Channel 1's timer mark as of each block."""
    missing: npt.NDArray[np.bool_]
    """bool, blocks x channels: the block never arrived."""
    stats: Stats = field(repr=False)
    """The acquisition library's counts for this recording."""
    stalled: bool = False
    """The board stopped sending before the end (and was not reconnected):
    the recording holds the blocks up to the last that arrived."""
    reconnects: int = 0
    """Times the board was reconnected after a stall (``reconnect=``)."""
    epochs: Tuple[Epoch, ...] = ()
    """Breaks in channel 1's packet count and reconnects, in order."""
    trigger: Optional["Trigger"] = None
    """The trigger of a triggered capture (None: recorded from the start)."""
    trigger_sample: Optional[int] = None
    """The trigger sample's index in the run (samples since the start)."""
    trigger_time_ns: Optional[int] = None
    """The trigger sample's time, UTC nanoseconds since 1970: the start's
    time plus ``trigger_sample`` samples at the rate."""
    pre_samples: int = 0
    """Samples before the trigger sample: ``round(trigger.pre * rate)``."""
    first_block: int = 0
    """The number (from the start) of the first block the window touches;
    the per-block fields cover every block it touches from there."""
    first_sample_offset: int = 0
    """The first sample's position in the first block (0-499)."""
    names: Tuple[str, ...] = ()
    """Per channel (in the order of ``channels``) its name, "" where none;
    empty where nothing named them (:meth:`Board.read`)."""
    units: Tuple[str, ...] = ()
    """Per channel its physical unit, "" where none (then not scaled)."""
    scales: Tuple[float, ...] = ()
    """Per channel: physical value = volts x scale + offset."""
    offsets: Tuple[float, ...] = ()
    """Per channel: the offset of its physical value."""
    notes: Tuple[str, ...] = ()
    """Free notes the recording was given (``--note``)."""
    run_id: Optional[str] = None
    """The run a file read back is of (None: the file does not say)."""
    files: Tuple[str, ...] = ()
    """The files :func:`korvat.load` read, in order (a split run's segments)."""
    receive_time_ns: Optional[npt.NDArray[np.int64]] = None
    """int64, blocks x channels: when each block arrived, UTC nanoseconds
    since 1970; 0 where it was lost. As a file read back keeps them (None
    where it keeps none: CSV, HDF5 layout 1, :meth:`Board.read`)."""
    time: Optional[npt.NDArray[np.float64]] = None
    """Seconds of each sample on an instrument's common timeline (one board
    of an instrument file read back, or of :class:`Instrument`); None where
    the samples' times follow from the rate (:attr:`times`)."""
    time_origin_ns: Optional[int] = None
    """Host time of the common timeline's zero (the instrument's start), UTC
    nanoseconds since 1970; None where it is not known."""
    board_address: Optional[str] = None
    """The board of an instrument this recording is of ("ip:port")."""
    interpolated: bool = False
    """The samples were interpolated onto a grid (:meth:`aligned`), not
    measured; the per-block fields are then empty."""

    @property
    def lost(self) -> npt.NDArray[np.uint64]:
        """Lost frames per channel, as the acquisition library counts them."""
        return self.stats.lost

    @property
    def frames(self) -> npt.NDArray[np.uint64]:
        """Frames received per channel."""
        return self.stats.frames

    @property
    def samples(self) -> int:
        """Samples per channel."""
        return int(self.volts.shape[1])

    @property
    def times(self) -> npt.NDArray[np.float64]:
        """Seconds of each sample from the first, by the rate; in a triggered
        capture from the trigger sample (earlier samples negative); on an
        instrument's common timeline where :attr:`time` holds one."""
        if self.time is not None:
            return self.time
        return (np.arange(self.samples) - self.pre_samples) / self.rate

    def aligned(self, rate: float, start: Optional[float] = None,
                stop: Optional[float] = None) -> "Recording":
        """This recording resampled by linear interpolation onto the instants
        ``k / rate`` (k whole) of the common timeline (:attr:`time`; for a
        board recorded on its own, :attr:`times` by the rate), from ``start`` to ``stop``
        seconds (default: the span of its samples). Every board of one
        instrument aligned at one rate lands on the same instants;
        :func:`korvat.align` also cuts them to the span they share.

        This is interpolation, not measurement: the result says so
        (``interpolated``), and no file the tool writes holds it. An instant
        next to a lost sample (NaN) is NaN: lost samples are never
        interpolated across. Instants outside the recording are NaN too.
        :attr:`time` of the result is the grid; ``rate`` its rate; its
        per-block fields are empty.

        :raises ValueError: a rate that is not a positive number, a start or
            stop that is not finite, or a grid of more than 2^30 samples.
        """
        from ._align import aligned

        return aligned(self, rate, start, stop)

    def channel(self, number: int) -> npt.NDArray[np.float32]:
        """The volts of one channel (1-32) of this recording.

        :raises KeyError: the channel was not recorded (the message lists those
            that were)."""
        row: npt.NDArray[np.float32] = self.volts[_row(self.channels, number)]
        return row

    def unit(self, number: int) -> str:
        """The unit of :meth:`scaled` for one channel: its own, else "V"."""
        k = _row(self.channels, number)
        return self.units[k] if k < len(self.units) and self.units[k] else "V"

    def scaled(self, number: int) -> npt.NDArray[np.float64]:
        """The physical values of one channel: volts x scale + offset in its
        unit, or its volts where it has no unit (see :meth:`unit`); NaN where
        a block was lost.

        :raises KeyError: the channel was not recorded."""
        k = _row(self.channels, number)
        volts: npt.NDArray[np.float64] = self.volts[k].astype(np.float64)
        if k >= len(self.units) or not self.units[k]:
            return volts
        out: npt.NDArray[np.float64] = volts * self.scales[k] + self.offsets[k]
        return out


@dataclass(frozen=True)
class Block:
    """One block from :meth:`Board.stream`: 500 samples of every selected
    channel, taken at the same instants."""

    volts: npt.NDArray[np.float32]
    """float32, channels x 500, in volts; NaN where ``missing``."""
    channels: Tuple[int, ...]
    """The channels, in the order of the rows of ``volts``."""
    index: int
    """Block number from the start; samples ``index * 500`` onwards."""
    receive_time: float
    """Host receive time, seconds from the start (its latest frame)."""
    packet_count: int
    """Channel 1's packet count as of this block."""
    timer_mark: int
    """Channel 1's timer mark as of this block."""
    missing: npt.NDArray[np.bool_]
    """bool per channel: that channel's frame of this block never arrived."""
    rate: float
    """Samples per second per channel."""
    receive_time_ns: Optional[int] = None
    """Host receive time of its latest frame, UTC nanoseconds since 1970, on
    a clock that never steps back within a stream; None if none came."""
    board: int = 0
    """The board of an instrument's stream it came from (the 1-based place
    of its address); 0 for a board's own stream."""
    time: Optional[npt.NDArray[np.float64]] = None
    """Seconds of its 500 samples on the instrument's common timeline (its
    board's clock model as it stood when the block came); None for a board's
    own stream."""

    @classmethod
    def _from(cls, d: Dict[str, Any], channels: Tuple[int, ...], rate: float) -> "Block":
        return cls(
            volts=d["volts"],
            channels=channels,
            index=d["round"],
            receive_time=d["receive_time"],
            packet_count=d["packet_count"],
            timer_mark=d["timer_mark"],
            missing=d["missing"],
            rate=rate,
            receive_time_ns=d["receive_time_ns"],
            board=int(d.get("board", 0)),
            time=d.get("time"),
        )

    @property
    def lost(self) -> int:
        """Frames of this block that never arrived."""
        return int(self.missing.sum())

    @property
    def first_sample(self) -> int:
        """Number of this block's first sample, counted from the start."""
        return self.index * SAMPLES_PER_BLOCK

    @property
    def times(self) -> npt.NDArray[np.float64]:
        """Seconds of each sample from the start of sampling, by the rate; on
        an instrument's common timeline where :attr:`time` holds them."""
        if self.time is not None:
            return self.time
        return (self.first_sample + np.arange(SAMPLES_PER_BLOCK)) / self.rate

    def channel(self, number: int) -> npt.NDArray[np.float32]:
        """The 500 volts of one channel (1-32) of this block.

        :raises KeyError: the channel is not in this block (the message lists
            those that are)."""
        row: npt.NDArray[np.float32] = self.volts[_row(self.channels, number)]
        return row
