"""Triggered captures: a window of every selected channel around the moment
one channel crosses a level, with what came before it. The acquisition
library's detector (the one ``korvat acquire --trigger`` uses) decides; this
module only gathers the blocks around what it finds."""

from __future__ import annotations

import collections
import math
import numbers
import time
from dataclasses import dataclass
from typing import Deque, Iterator, List, Optional, Tuple

import numpy as np

from . import _korvat
from ._blocks import CHANNELS, SAMPLES_PER_BLOCK, Block, Recording, Stats

EDGES: Tuple[str, ...] = ("rising", "falling", "either")
"""The edges a trigger can fire on."""

# As the tool bounds its own options: levels and bands within what any range
# can give and more, windows of up to an hour.
_MAX_VOLTS = 1000.0
_MAX_SECONDS = 3600.0


class TriggerTimeoutError(_korvat.KorvatError, TimeoutError):
    """No trigger came within ``trigger_timeout`` seconds of arming."""


def _real(name: str, value: object, low: float, high: float) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise _korvat.ParameterError(f"{name} must be a number, not {value!r}")
    v = float(value)
    if not (math.isfinite(v) and low <= v <= high):
        raise _korvat.ParameterError(f"{name} must be from {low:g} to {high:g}, not {value!r}")
    return v


@dataclass(frozen=True)
class Trigger:
    """Where a capture starts: ``channel`` crossing ``level`` volts on
    ``edge``, keeping ``pre`` seconds before that moment.

    The detector arms once the pre-trigger window is full, on a sample on the
    far side of the band ``hysteresis`` volts wide below ``level`` (rising)
    or above it (falling), and fires at the first later sample at or beyond
    ``level``; ``"either"`` fires on whichever comes first. Every sample of
    the channel counts as it arrives; samples of lost blocks neither arm nor
    fire.

    :raises ParameterError: a channel, edge, level, band or time out of bounds.
    """

    channel: int
    """The channel watched, 1-32 (recorded whether or not it is asked for)."""
    edge: str = "rising"
    """``"rising"``, ``"falling"`` or ``"either"``."""
    level: float = 0.0
    """The level, in volts."""
    hysteresis: float = 0.0
    """Volts beyond the level a sample must reach to arm (0: any on the far side)."""
    pre: float = 0.0
    """Seconds kept before the trigger sample."""

    def __post_init__(self) -> None:
        ch = self.channel
        if isinstance(ch, bool) or not isinstance(ch, numbers.Integral):
            raise _korvat.ParameterError(f"trigger channel {ch!r} is not a whole number (1-32)")
        if not CHANNELS[0] <= int(ch) <= CHANNELS[-1]:
            raise _korvat.ParameterError(f"trigger channel {int(ch)} is out of bounds (1-32)")
        if self.edge not in EDGES:
            raise _korvat.ParameterError(
                f"trigger edge must be rising, falling or either, not {self.edge!r}")
        # Stored as plain numbers, so that the facts compare and print as given.
        object.__setattr__(self, "channel", int(ch))
        object.__setattr__(self, "level", _real("trigger level", self.level, -_MAX_VOLTS, _MAX_VOLTS))
        object.__setattr__(
            self, "hysteresis", _real("trigger hysteresis", self.hysteresis, 0.0, _MAX_VOLTS))
        object.__setattr__(self, "pre", _real("pre-trigger time", self.pre, 0.0, _MAX_SECONDS))


def pre_samples(trigger: Trigger, rate: float) -> int:
    """Samples kept before the trigger sample at ``rate``."""
    return int(round(trigger.pre * rate))


class _Window:
    """One event's window while its blocks come in."""

    def __init__(self, sample: int, first: int, end: int, blocks: List[Block]) -> None:
        self.sample = sample  # the trigger sample, its index in the run
        self.first = first  # the window's first sample
        self.end = end  # one past its last
        self.blocks = blocks

    def complete(self) -> bool:
        last = self.blocks[-1]
        return last.first_sample + SAMPLES_PER_BLOCK >= self.end


class Gatherer:
    """Blocks in, one :class:`Recording` per event out. ``row`` is the
    trigger channel's row in the blocks, ``keep`` the rows recorded."""

    def __init__(
        self,
        trigger: Trigger,
        seconds: float,
        rate: float,
        rate_code: int,
        range_code: int,
        channels: Tuple[int, ...],
        keep: Tuple[int, ...],
        start_time_ns: int,
        holdoff: float,
    ) -> None:
        self.trigger = trigger
        self.rate = rate
        self.rate_code = rate_code
        self.range_code = range_code
        self.pre = pre_samples(trigger, rate)
        self.post = int(round(seconds * rate))
        if self.post < 1:
            raise _korvat.ParameterError(
                f"seconds must give at least one sample at {rate:g} S/s, not {seconds!r}")
        self.row = channels.index(trigger.channel)
        self.keep = keep
        self.channels = tuple(channels[k] for k in keep)
        self.start_time_ns = start_time_ns
        # An event's own window fires nothing more; then the holdoff.
        self.detector = _korvat.TriggerDetector(
            trigger.edge, trigger.level, trigger.hysteresis, self.pre, self.post,
            int(round(holdoff * rate)))
        # The blocks a window that begins now may reach back to.
        self.recent: Deque[Block] = collections.deque(maxlen=self.pre // SAMPLES_PER_BLOCK + 2)
        self.open: List[_Window] = []
        self.crossings_ignored = 0

    def add(self, block: Block) -> List[Tuple[int, List[Block]]]:
        """Takes the next block; the windows it completes."""
        self.recent.append(block)
        for w in self.open:
            w.blocks.append(block)
        volts = None if block.missing[self.row] else block.volts[self.row]
        for sample in self.detector.feed(block.first_sample, volts):
            first = sample - self.pre
            blocks = [b for b in self.recent
                      if b.first_sample + SAMPLES_PER_BLOCK > first]
            self.open.append(_Window(sample, first, sample + self.post, blocks))
        done = [w for w in self.open if w.complete()]
        self.open = [w for w in self.open if not w.complete()]
        return [(w.sample, w.blocks) for w in done] if done else []

    def recording(self, sample: int, blocks: List[Block], stats: Stats) -> Recording:
        """The window of the event at ``sample`` from its blocks."""
        first = sample - self.pre
        offset = first - blocks[0].first_sample
        n = self.pre + self.post
        keep = list(self.keep)
        volts = np.concatenate([b.volts[keep] for b in blocks], axis=1)[:, offset:offset + n]
        missing = np.stack([b.missing[keep] for b in blocks])
        return Recording(
            volts=np.ascontiguousarray(volts, dtype=np.float32),
            channels=self.channels,
            rate=self.rate,
            range=self.range_code,
            rate_code=self.rate_code,
            start_time=self.start_time_ns / 1e9,
            receive_times=np.array([b.receive_time for b in blocks], dtype=np.float64),
            packet_counts=np.array([b.packet_count for b in blocks], dtype=np.uint32),
            timer_marks=np.array([b.timer_mark for b in blocks], dtype=np.uint32),
            missing=missing,
            stats=stats,
            reconnects=stats.reconnects,
            epochs=stats.epochs,
            trigger=self.trigger,
            trigger_sample=sample,
            trigger_time_ns=self.start_time_ns + int(round(sample * 1e9 / self.rate)),
            pre_samples=self.pre,
            first_block=blocks[0].index,
            first_sample_offset=offset,
        )


class Deadline:
    """The trigger time-out: restarts at each arming (each event)."""

    def __init__(self, seconds: Optional[float]) -> None:
        self.seconds = seconds
        self.restart()

    def restart(self) -> None:
        """From now on again."""
        self.at = None if self.seconds is None else time.monotonic() + self.seconds

    def left(self) -> Optional[float]:
        """Seconds left (None: no limit), at least 0."""
        return None if self.at is None else max(0.0, self.at - time.monotonic())


def check_timeout(timeout: Optional[float]) -> Optional[float]:
    """The trigger time-out, checked (None: no limit)."""
    if timeout is None:
        return None
    return _real("trigger_timeout", timeout, 1e-3, 86400.0)


def check_holdoff(holdoff: float) -> float:
    """The holdoff in seconds, checked."""
    return _real("holdoff", holdoff, 0.0, _MAX_SECONDS)


def check_repeat(repeat: int) -> int:
    """The number of events to capture (0: no limit), checked."""
    if isinstance(repeat, bool) or not isinstance(repeat, numbers.Integral) or repeat < 0:
        raise _korvat.ParameterError(f"repeat must be a whole number from 0, not {repeat!r}")
    return int(repeat)
