"""Recordings resampled onto one grid of the common timeline by linear
interpolation: how several boards' samples are compared instant by instant.
The grid's samples are interpolated, never measured, so no file holds them."""

from __future__ import annotations

import math
import dataclasses
from typing import TYPE_CHECKING, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from ._blocks import Recording

MAX_GRID_SAMPLES: int = 1 << 30
"""The most samples per channel a grid may hold."""


def _source_times(rec: "Recording") -> npt.NDArray[np.float64]:
    return np.asarray(rec.times, dtype=np.float64)


def _check_rate(rate: float) -> float:
    if isinstance(rate, bool) or not isinstance(rate, (int, float, np.floating, np.integer)):
        raise TypeError(f"rate must be a number of samples per second, not {rate!r}")
    r = float(rate)
    if not (math.isfinite(r) and r > 0):
        raise ValueError(f"rate must be a positive number of samples per second, not {rate!r}")
    return r


def _grid(rate: float, start: float, stop: float) -> npt.NDArray[np.float64]:
    """The instants k / rate of the common timeline from start to stop."""
    if not (math.isfinite(start) and math.isfinite(stop)):
        raise ValueError("start and stop must be finite seconds of the timeline")
    first = math.ceil(start * rate - 1e-9)
    last = math.floor(stop * rate + 1e-9)
    if last < first:
        return np.empty(0, dtype=np.float64)
    if last - first + 1 > MAX_GRID_SAMPLES:
        raise ValueError(
            f"the grid would hold {last - first + 1} samples per channel, "
            f"more than {MAX_GRID_SAMPLES}: choose a lower rate or a shorter span")
    grid: npt.NDArray[np.float64] = np.arange(first, last + 1, dtype=np.float64) / rate
    return grid


def _span(rec: "Recording") -> Tuple[float, float]:
    t = _source_times(rec)
    finite = t[np.isfinite(t)]
    if finite.size == 0:
        return (math.inf, -math.inf)
    return (float(finite.min()), float(finite.max()))


def _interpolate(t: npt.NDArray[np.float64], volts: npt.NDArray[np.float32],
                 grid: npt.NDArray[np.float64]) -> npt.NDArray[np.float32]:
    """volts (channels x samples, at times t) at the grid's instants. A grid
    instant takes its two neighbouring samples, which must be next to each
    other in the recording; where either is lost (NaN) or has no time, or
    the instant lies outside every stretch of rising times, it is NaN.
    Where the times step back (a new segment of the board's clock), each
    rising stretch is read on its own and a later one wins."""
    out = np.full((volts.shape[0], grid.size), np.nan, dtype=np.float32)
    n = t.size
    if n == 0 or grid.size == 0:
        return out
    # Stretches of strictly rising finite times.
    ok = np.isfinite(t)
    rising = np.zeros(n, dtype=bool)
    rising[1:] = (t[1:] > t[:-1]) & ok[1:] & ok[:-1]
    starts = np.flatnonzero(~rising)
    ends = np.append(starts[1:], n)
    for a, b in zip(starts.tolist(), ends.tolist()):
        if not ok[a]:
            continue
        ts = t[a:b]
        lo = int(np.searchsorted(grid, ts[0], side="left"))
        hi = int(np.searchsorted(grid, ts[-1], side="right"))
        if hi <= lo:
            continue
        g = grid[lo:hi]
        # Left neighbour i (ts[i] <= g), the right one i + 1.
        i = np.clip(np.searchsorted(ts, g, side="right") - 1, 0, ts.size - 1)
        j = np.minimum(i + 1, ts.size - 1)
        span = ts[j] - ts[i]
        frac = np.where(span > 0, (g - ts[i]) / np.where(span > 0, span, 1.0), 0.0)
        v = volts[:, a:b].astype(np.float64)
        left = v[:, i]
        right = v[:, j]
        # On a sample's own instant its value stands, whatever its neighbour.
        exact = frac == 0
        value = np.where(exact, left, left + frac * (right - left))
        out[:, lo:hi] = value.astype(np.float32)
    return out


def aligned(rec: "Recording", rate: float, start: Optional[float] = None,
            stop: Optional[float] = None) -> "Recording":
    """See :meth:`Recording.aligned`."""
    r = _check_rate(rate)
    lo, hi = _span(rec)
    grid = _grid(r, lo if start is None else float(start), hi if stop is None else float(stop))
    return _on_grid(rec, r, grid)


def align(recordings: Sequence["Recording"], rate: float) -> Tuple["Recording", ...]:
    """Several boards' recordings on one grid of the common timeline.

    Every recording is resampled by linear interpolation (as
    :meth:`Recording.aligned`) onto the instants ``k / rate`` that all of
    them span: from the latest first sample to the earliest last one. So
    ``volts[:, i]`` of every result is the same instant. The results are
    interpolated (``interpolated`` is True), never measured samples.

    :raises ValueError: fewer than one recording, one without a common
        timeline (``time`` is None) among several, recordings of
        different instruments (another ``time_origin_ns``, where known), a rate that is
        not positive, or no instant they all span.
    """
    recs = tuple(recordings)
    if not recs:
        raise ValueError("align needs at least one recording")
    r = _check_rate(rate)
    if len(recs) > 1:
        for k, rec in enumerate(recs, 1):
            if rec.time is None:
                raise ValueError(
                    f"recording {k} holds no common timeline (time is None): only "
                    "recordings of one instrument can be aligned")
        origins = {rec.time_origin_ns for rec in recs if rec.time_origin_ns is not None}
        if len(origins) > 1:
            raise ValueError("the recordings are of different instruments (time_origin_ns differ)")
    spans = [_span(rec) for rec in recs]
    lo = max(s[0] for s in spans)
    hi = min(s[1] for s in spans)
    if not lo <= hi:
        raise ValueError("the recordings span no common instant")
    grid = _grid(r, lo, hi)
    return tuple(_on_grid(rec, r, grid) for rec in recs)


def _on_grid(rec: "Recording", rate: float, grid: npt.NDArray[np.float64]) -> "Recording":
    volts = _interpolate(_source_times(rec), rec.volts, grid)
    channels = len(rec.channels)
    return dataclasses.replace(
        rec,
        volts=volts,
        rate=rate,
        time=grid,
        interpolated=True,
        receive_times=np.empty(0, dtype=np.float64),
        packet_counts=np.empty(0, dtype=np.uint32),
        timer_marks=np.empty(0, dtype=np.uint32),
        missing=np.empty((0, channels), dtype=np.bool_),
        pre_samples=0,
        first_block=0,
        first_sample_offset=0,
    )
