"""A trigger across an instrument in Python: one board's trigger fires as
:meth:`Board.captures` does; each event's instant on the common timeline
becomes, on every other board, the window around its own sample nearest to
that instant."""

from __future__ import annotations

import collections
import dataclasses
from typing import TYPE_CHECKING, Deque, Dict, Generator, List, Optional, Tuple

import numpy as np

from ._blocks import SAMPLES_PER_BLOCK, Block, Recording, Stats
from ._trigger import Deadline, Gatherer, TriggerTimeoutError

if TYPE_CHECKING:
    from ._instrument import InstrumentStream


def _stats(channels: Tuple[int, ...], blocks: List[Block], keep: List[int]) -> Stats:
    """A window's counts: its blocks and their lost frames per channel."""
    missing = np.stack([b.missing[keep] for b in blocks])
    lost = missing.sum(axis=0).astype(np.uint64)
    frames = (len(blocks) - lost).astype(np.uint64)
    nan = np.full(len(channels), np.nan)
    return Stats(channels=channels, elapsed=0.0, total_frames=int(frames.sum()),
                 total_lost=int(lost.sum()), rounds=len(blocks), ch1_gaps=0, duplicates=0,
                 unplaced=0, overflow=0, after_stop=0, driver_frames=int(frames.sum()),
                 expected_by_rate=float(len(blocks)), late=0, unconfirmed=0, stalls=0,
                 reconnects=0, last_data_seconds=0.0, arrival_order=False, epoch_count=0,
                 epochs=(), frames=frames, lost=lost, min=nan, max=nan, mean=nan)


def sample_at(blocks: Deque[Block], seconds: float, rate: float) -> Optional[int]:
    """The index of the sample nearest to ``seconds`` of the common timeline
    among a board's recent blocks (after the latest: on at the rate); None
    before them all or without any."""
    if not blocks or blocks[0].time is None or seconds < blocks[0].time[0]:
        return None
    for b in blocks:
        t = b.time
        if t is not None and seconds <= t[-1]:
            return b.first_sample + int(np.argmin(np.abs(t - seconds)))
    last = blocks[-1]
    t_last = last.time[-1] if last.time is not None else seconds
    return last.first_sample + SAMPLES_PER_BLOCK - 1 + max(
        0, int(round((seconds - t_last) * rate)))


class _Window:
    """One board's window of one event while its blocks come in."""

    def __init__(self, event: int, sample: int, first: int, end: int) -> None:
        self.event = event
        self.sample = sample
        self.first = first
        self.end = end
        self.blocks: List[Block] = []

    def take(self, block: Block) -> None:
        if block.first_sample + SAMPLES_PER_BLOCK > self.first and block.first_sample < self.end:
            self.blocks.append(block)

    def complete(self) -> bool:
        return bool(self.blocks) and self.blocks[-1].first_sample + SAMPLES_PER_BLOCK >= self.end


def captures(stream: "InstrumentStream", gathers: List[Gatherer], leader: int, count: int,
             timeout: Optional[float], settle: int,
             ) -> Generator[Tuple[Optional[Recording], ...], None, None]:
    """One tuple of every board's window (gathers[k] makes board k's) per
    event of board ``leader`` (0-based); None for a board whose blocks of
    that window had already gone. Only blocks from ``settle`` on can fire."""
    n = len(gathers)
    lead = gathers[leader]
    rate = lead.rate
    margin = int(rate // SAMPLES_PER_BLOCK) + 8  # a second of blocks, for the later boards
    recent: List[Deque[Block]] = [
        collections.deque(maxlen=g.pre // SAMPLES_PER_BLOCK + 2 + margin) for g in gathers]
    open_: List[List[_Window]] = [[] for _ in range(n)]
    done: Dict[int, List[Optional[Recording]]] = {}
    waiting: Dict[int, int] = {}  # event -> windows still to complete
    events = yielded = 0
    deadline = Deadline(timeout)
    with stream:
        while count == 0 or yielded < count:
            left = None if waiting else deadline.left()
            block = stream.next_block(left)
            if block is None:
                if stream.ended:
                    return
                if left is not None and deadline.left() == 0:
                    if yielded == 0:
                        raise TriggerTimeoutError(f"no trigger within {timeout:g} s")
                    return
                continue
            k = block.board - 1
            recent[k].append(block)
            for w in open_[k]:
                w.take(block)
            if k == leader and block.index >= settle and (count == 0 or events < count):
                volts = None if block.missing[lead.row] else block.volts[lead.row]
                for sample in lead.detector.feed(block.first_sample, volts):
                    if count and events >= count:
                        break
                    assert block.time is not None
                    at = next((b for b in recent[k] if b.first_sample <= sample
                               < b.first_sample + SAMPLES_PER_BLOCK), block)
                    assert at.time is not None
                    instant = float(at.time[min(sample - at.first_sample, SAMPLES_PER_BLOCK - 1)])
                    done[events] = [None] * n
                    waiting[events] = 0
                    for j in range(n):
                        s = sample if j == leader else sample_at(recent[j], instant, rate)
                        g = gathers[j]
                        if s is None or s < g.pre:
                            continue
                        w = _Window(events, s, s - g.pre, s + g.post)
                        for b in recent[j]:
                            w.take(b)
                        # Its first rows no longer held: nothing of it to wait for.
                        if w.blocks and w.blocks[0].first_sample > w.first:
                            continue
                        if not w.blocks and recent[j] and recent[j][0].first_sample > w.first:
                            continue
                        open_[j].append(w)
                        waiting[events] += 1
                    events += 1
                    deadline.restart()
            for j in range(n):
                for w in [x for x in open_[j] if x.complete()]:
                    g = gathers[j]
                    keep = list(g.keep)
                    rec = g.recording(w.sample, w.blocks, _stats(g.channels, w.blocks, keep))
                    times = np.concatenate([b.times for b in w.blocks])
                    offset = w.first - w.blocks[0].first_sample
                    done[w.event][j] = dataclasses.replace(
                        rec, time=times[offset:offset + g.pre + g.post])
                    waiting[w.event] -= 1
                open_[j] = [x for x in open_[j] if not x.complete()]
            while yielded in waiting and waiting[yielded] == 0:
                yield tuple(done.pop(yielded))
                del waiting[yielded]
                yielded += 1
                if count and yielded >= count:
                    return
