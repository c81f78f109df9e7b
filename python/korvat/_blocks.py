"""What a board hands out: whole recordings and the blocks of a stream."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, Tuple

import numpy as np

SAMPLES_PER_BLOCK = 500
"""Samples of one channel in one data frame."""

CHANNELS = tuple(range(1, 33))
"""The board's analog input channels."""

RANGES: Dict[int, Tuple[float, float]] = {0: (-5.0, 5.0), 1: (-10.0, 10.0), 2: (-20.0, 0.0)}
"""Input range code to the span of volts it yields."""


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
    frames: np.ndarray
    lost: np.ndarray
    min: np.ndarray
    max: np.ndarray
    mean: np.ndarray

    @classmethod
    def _from(cls, d: dict) -> "Stats":
        return cls(**{**d, "channels": tuple(d["channels"])})


@dataclass(frozen=True)
class Recording:
    """A recording from :meth:`Board.read`.

    ``volts[k]`` holds channel ``channels[k]``; a block that never arrived is
    NaN in ``volts`` and True in ``missing``. Per-block fields have one entry
    per block of 500 samples (a round: the same instant on every channel).
    """

    volts: np.ndarray
    """float32, channels x samples, in volts."""
    channels: Tuple[int, ...]
    rate: float
    """Samples per second per channel."""
    range: int
    """Input range code (see RANGES)."""
    rate_code: int
    start_time: float
    """Wall-clock time of the start, seconds since the epoch."""
    receive_times: np.ndarray
    """Host receive time of each block, seconds from the start (NaN if none
    of its frames came)."""
    packet_counts: np.ndarray
    """Channel 1's packet count as of each block."""
    timer_marks: np.ndarray
    """Channel 1's timer mark as of each block."""
    missing: np.ndarray
    """bool, blocks x channels: the block never arrived."""
    stats: Stats = field(repr=False)
    stalled: bool = False
    """The board went silent before the end; the rest is NaN and lost."""

    @property
    def lost(self) -> np.ndarray:
        """Lost frames per channel, as the acquisition library counts them."""
        return self.stats.lost

    @property
    def frames(self) -> np.ndarray:
        """Frames received per channel."""
        return self.stats.frames

    @property
    def samples(self) -> int:
        return self.volts.shape[1]

    @property
    def times(self) -> np.ndarray:
        """Seconds of each sample from the first, by the rate."""
        return np.arange(self.samples) / self.rate

    def channel(self, number: int) -> np.ndarray:
        """The volts of one channel (1-32) of this recording.

        :raises KeyError: the channel was not recorded (the message lists those
            that were)."""
        return self.volts[_row(self.channels, number)]


@dataclass(frozen=True)
class Block:
    """One block from :meth:`Board.stream`: 500 samples of every selected
    channel, taken at the same instants."""

    volts: np.ndarray
    """float32, channels x 500, in volts; NaN where ``missing``."""
    channels: Tuple[int, ...]
    index: int
    """Block number from the start; samples ``index * 500`` onwards."""
    receive_time: float
    """Host receive time, seconds from the start (its latest frame)."""
    packet_count: int
    """Channel 1's packet count as of this block."""
    timer_mark: int
    """Channel 1's timer mark as of this block."""
    missing: np.ndarray
    """bool per channel: that channel's frame of this block never arrived."""
    rate: float

    @property
    def lost(self) -> int:
        """Frames of this block that never arrived."""
        return int(self.missing.sum())

    @property
    def first_sample(self) -> int:
        return self.index * SAMPLES_PER_BLOCK

    @property
    def times(self) -> np.ndarray:
        """Seconds of each sample from the start of sampling, by the rate."""
        return (self.first_sample + np.arange(SAMPLES_PER_BLOCK)) / self.rate

    def channel(self, number: int) -> np.ndarray:
        """The 500 volts of one channel (1-32) of this block.

        :raises KeyError: the channel is not in this block (the message lists
            those that are)."""
        return self.volts[_row(self.channels, number)]
