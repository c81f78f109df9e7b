"""Recordings compared with what the simulated board says it sent."""

import numpy as np
import pytest

import korvat
from support import wait_until


def expected_timer_mark(block, rate):
    return int(block * korvat.SAMPLES_PER_BLOCK * 1_000_000 // rate) % 2**32


def frames_sent(sim, below):
    """(channel, block) -> fate of every frame of blocks below `below`."""
    rows = sim.record()
    rows = rows[rows["packet_count"] < below]
    return {(int(r["channel"]), int(r["packet_count"])): korvat.Fate(r["fate"]) for r in rows}, rows


@pytest.mark.parametrize(
    "range_code, rate_code, channels",
    [
        (1, 1, [1, 8, 9, 16, 17, 24, 25, 32]),  # one channel each side of every group edge
        (0, 3, [5]),
        (2, 2, list(range(1, 33))),
    ],
)
def test_read_equals_what_the_board_sent(sim, board, range_code, rate_code, channels):
    blocks = 12
    board.set_range(range_code)
    board.set_rate(rate_code)
    rec = board.read(frames=blocks, channels=channels)

    assert rec.volts.dtype == np.float32
    assert rec.volts.shape == (len(channels), blocks * 500)
    assert rec.channels == tuple(channels)
    assert (rec.range, rec.rate_code, rec.rate) == (range_code, rate_code, korvat.SAMPLE_RATES[rate_code])

    fates, rows = frames_sent(sim, blocks)
    assert len(rows) == 32 * blocks  # every frame once
    assert set(fates.values()) == {korvat.Fate.SENT}
    assert set(rows["range"]) == {range_code} and set(rows["rate"]) == {rate_code}
    for k, ch in enumerate(channels):
        for b in range(blocks):
            got = rec.volts[k, b * 500 : (b + 1) * 500]
            assert np.array_equal(got, sim.expected_volts(ch, b, range_code, rate_code)), (ch, b)
    lo, hi = korvat.RANGES[range_code]
    assert lo <= rec.volts.min() and rec.volts.max() < hi

    assert not rec.missing.any() and not rec.stalled
    assert list(rec.lost) == [0] * len(channels)
    assert list(rec.frames) == [blocks] * len(channels)
    assert list(rec.packet_counts) == list(range(blocks))
    assert list(rec.timer_marks) == [expected_timer_mark(b, rec.rate) for b in range(blocks)]
    assert np.all(np.diff(rec.receive_times) >= 0) and rec.receive_times[0] >= 0
    assert rec.start_time > 1e9  # wall clock


def test_seconds_become_whole_blocks(sim, board):
    board.set_rate(1)  # 10 kS/s: a block is 50 ms
    rec = board.read(seconds=0.12, channels=[3])
    assert rec.volts.shape == (1, 3 * 500)
    assert rec.times[-1] == pytest.approx(1499 / 10_000)
    assert np.array_equal(rec.channel(3)[1000:], sim.expected_volts(3, 2, 1, 1))


def test_channels_by_numpy_numbers_and_picked_by_number(sim, board):
    rec = board.read(frames=1, channels=np.array([7, 2]))
    assert rec.channels == (7, 2)
    assert np.array_equal(rec.channel(2), sim.expected_volts(2, 0))
    with pytest.raises(KeyError, match="channel 3 was not recorded; recorded: 7, 2"):
        rec.channel(3)
    stats = board.stats(channels=[np.int32(2)])
    assert stats.channels == (2,) and list(stats.frames) == [1]


def test_the_board_stops_after_a_read(sim, board):
    board.read(frames=3, channels=[1])
    assert wait_until(lambda: not sim.state.sampling)
    assert sim.counters.starts == 1


@pytest.mark.parametrize(
    "faults, loses",
    [
        (dict(drop=0.05), True),
        (dict(corrupt=0.05), True),
        (dict(drop=0.03, corrupt=0.03, foreign=0.05), True),
        (dict(duplicate=0.05), False),
        (dict(foreign=0.1), False),
    ],
)
def test_faults_show_up_as_lost_frames(faults, loses):
    blocks = 60
    with korvat.Simulator(pacing="ack", record=True, fault_seed=7, di_period=0, **faults) as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            rec = board.read(frames=blocks, stall=0.5)
            stats = board.stats()
        fates, _ = frames_sent(sim, blocks)

    lost_fates = {korvat.Fate.DROPPED, korvat.Fate.CORRUPTED}
    for k, ch in enumerate(rec.channels):
        lost_blocks = [b for b in range(blocks) if fates[(ch, b)] in lost_fates]
        assert rec.lost[k] == len(lost_blocks), ch
        assert rec.missing[:, k].sum() == len(lost_blocks), ch
        # Missing blocks are NaN throughout, the others nowhere.
        per_block = np.isnan(rec.volts[k].reshape(blocks, 500))
        assert np.array_equal(per_block.all(axis=1), rec.missing[:, k])
        assert np.array_equal(per_block.any(axis=1), rec.missing[:, k])
        # What did arrive is exactly what the board sent, in order.
        arrived = rec.volts[k].reshape(blocks, 500)[~rec.missing[:, k]]
        sent = [sim.expected_volts(ch, b, 1, 1) for b in range(blocks) if b not in lost_blocks]
        assert np.array_equal(arrived, np.array(sent)), ch
    assert (rec.lost.sum() > 0) == loses
    if "duplicate" in faults:
        assert stats.duplicates > 0


def test_a_board_that_sends_nothing_raises_instead_of_returning_nans():
    with korvat.Simulator(drop=1.0) as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            with pytest.raises(korvat.BoardTimeoutError, match="no data"):
                board.read(frames=2, stall=0.3)
