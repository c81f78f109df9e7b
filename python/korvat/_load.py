"""Recordings read back from the files ``korvat acquire`` and ``korvat record``
write."""

from __future__ import annotations

import os
import warnings
from typing import Any, Dict, Optional, Union

import numpy as np

from . import _korvat
from ._blocks import Recording, Stats
from ._trigger import Trigger


def _rate_code(rate: float) -> int:
    for code, nominal in enumerate(_korvat.SAMPLE_RATES):
        if float(nominal) == rate:
            return code
    return -1


def load(path: Union[str, "os.PathLike[str]"], group: Optional[str] = None) -> Recording:
    """A recording read back from a CSV or HDF5 file (any layout the tool
    writes), or from a split run given by its base name: ``run.h5`` stands
    for ``run.0001.h5``, ``run.0002.h5``, ..., joined in order.

    The files are read by the same library as ``korvat plot`` and
    ``korvat sim --replay``. Names, units, scales, offsets and notes come
    from the file where it has them. From HDF5 (layouts 2 and 3) come each
    block's receive time (``receive_time_ns``; ``receive_times`` per round
    as :meth:`Board.read` gives them: the latest arrival among the round's
    blocks, seconds from the start), channel 1's packet counts and timer
    marks; where a file keeps none (CSV, layout 1) they are NaN and 0.
    ``rate_code`` is -1 for a rate that is not a nominal one.

    A triggered capture (``korvat acquire --trigger``) comes back as
    :meth:`Board.captures` hands one out: its window, its ``trigger`` and
    the facts of where the window lies (``trigger_sample``,
    ``trigger_time_ns``, ``pre_samples``, ``first_block``,
    ``first_sample_offset``), read one file at a time.

    ``group`` chooses one board of an instrument file (``"board1"``,
    ``"board2"``, ... as ``korvat acquire -b A -b B`` writes them); its
    ``time`` (the instrument's common timeline) becomes the recording's
    :attr:`~Recording.time`. An instrument file without a group is refused.

    :raises KorvatError: the file cannot be read or is not a recording (the
        message names the file and, where one is to blame, its line or
        attribute), a segment of the numbering is missing, the segments
        are of different runs, or an instrument file is given without a
        group (the message names the groups).
    """
    if group is not None and not isinstance(group, str):
        raise _korvat.ParameterError(f"group must be a str such as 'board1', not {group!r}")
    d = _korvat.load(os.fspath(path), group or "")
    volts = d["volts"]
    missing = d["missing"]
    channels = tuple(d["channels"])
    rate = float(d["rate"])
    rounds = int(missing.shape[0])
    lost = missing.sum(axis=0).astype(np.uint64)
    frames = (rounds - lost).astype(np.uint64)
    with warnings.catch_warnings():  # a channel lost throughout is NaN
        warnings.simplefilter("ignore", RuntimeWarning)
        lo = np.nanmin(volts, axis=1).astype(np.float64)
        hi = np.nanmax(volts, axis=1).astype(np.float64)
        mean = np.nanmean(volts, axis=1).astype(np.float64)
    elapsed = volts.shape[1] / rate
    stats = Stats(
        channels=channels,
        elapsed=elapsed,
        total_frames=int(frames.sum()),
        total_lost=int(lost.sum()),
        rounds=rounds,
        ch1_gaps=0,
        duplicates=0,
        unplaced=0,
        overflow=0,
        after_stop=0,
        driver_frames=int(frames.sum()),
        expected_by_rate=float(rounds),
        late=0,
        unconfirmed=0,
        stalls=0,
        reconnects=0,
        last_data_seconds=elapsed,
        arrival_order=False,
        epoch_count=0,
        epochs=(),
        frames=frames,
        lost=lost,
        min=lo,
        max=hi,
        mean=mean,
    )
    names = tuple(d["names"])
    trig = d["trigger"]
    window: Dict[str, Any] = {}
    if trig is not None:
        window = dict(
            trigger=Trigger(channel=trig["channel"], edge=trig["edge"], level=trig["level"],
                            hysteresis=trig["hysteresis"], pre=trig["pre"]),
            trigger_sample=int(trig["sample"]),
            trigger_time_ns=int(trig["time_ns"]),
            pre_samples=int(trig["pre_samples"]),
            first_block=int(trig["first_block"]),
            first_sample_offset=int(trig["first_sample_offset"]),
        )
    return Recording(
        volts=volts,
        channels=channels,
        rate=rate,
        range=int(d["range"]),
        rate_code=_rate_code(rate),
        start_time=int(d["start_time_ns"]) / 1e9,
        receive_times=d["receive_times"],
        packet_counts=d["packet_counts"],
        timer_marks=d["timer_marks"],
        missing=missing,
        stats=stats,
        names=names if names else ("",) * len(channels),
        units=tuple(d["units"]) if names else ("",) * len(channels),
        scales=tuple(d["scales"]) if names else (1.0,) * len(channels),
        offsets=tuple(d["offsets"]) if names else (0.0,) * len(channels),
        notes=tuple(d["notes"]),
        run_id=d["run_id"] or None,
        files=tuple(d["files"]),
        receive_time_ns=d["receive_time_ns"],
        time=d["time"],
        time_origin_ns=d["time_origin_ns"],
        board_address=d["board_address"],
        **window,
    )
