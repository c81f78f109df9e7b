"""Recordings resampled onto one grid of the common timeline: exact on a
straight line, lost samples never bridged, the times' steps kept apart, and
the arguments checked."""

import math

import numpy as np
import pytest

import korvat
from korvat import Recording, Stats


def recording(volts, times=None, rate=1000.0, origin=7):
    volts = np.atleast_2d(np.asarray(volts, dtype=np.float32))
    channels = tuple(range(1, volts.shape[0] + 1))
    n = len(channels)
    zeros = np.zeros(n, dtype=np.uint64)
    nan = np.full(n, np.nan)
    stats = Stats(channels=channels, elapsed=0.0, total_frames=0, total_lost=0, rounds=0,
                  ch1_gaps=0, duplicates=0, unplaced=0, overflow=0, after_stop=0,
                  driver_frames=0, expected_by_rate=0.0, late=0, unconfirmed=0, stalls=0,
                  reconnects=0, last_data_seconds=0.0, arrival_order=False, epoch_count=0,
                  epochs=(), frames=zeros, lost=zeros, min=nan, max=nan, mean=nan)
    return Recording(
        volts=volts, channels=channels, rate=rate, range=1, rate_code=1, start_time=0.0,
        receive_times=np.zeros(1), packet_counts=np.zeros(1, dtype=np.uint32),
        timer_marks=np.zeros(1, dtype=np.uint32), missing=np.zeros((1, n), dtype=bool),
        stats=stats,
        time=None if times is None else np.asarray(times, dtype=np.float64),
        time_origin_ns=None if times is None else origin)


def line(t):
    return 3.0 * t - 1.0


def board(rate, first, ppm, samples=400):
    """A board sampling the line at its own clock's instants."""
    t = first + np.arange(samples) / (rate * (1 + ppm * 1e-6))
    return recording([line(t), -line(t)], t, rate=rate)


def test_boards_at_their_own_clocks_land_on_one_grid_and_a_line_stays_exact():
    a = board(1000.0, 0.0123, 80)
    b = board(1250.0, 0.0301, -60)
    ra, rb = korvat.align([a, b], 2000)
    assert ra.interpolated and rb.interpolated
    assert not a.interpolated
    np.testing.assert_array_equal(ra.time, rb.time)
    grid = ra.time
    # The span both cover, on the instants k / 2000.
    assert grid[0] >= b.time[0] and grid[-1] <= a.time[-1]
    assert grid[0] - 1 / 2000 < b.time[0]
    np.testing.assert_allclose(grid * 2000, np.round(grid * 2000), atol=1e-6)
    for r in (ra, rb):
        assert r.rate == 2000 and r.volts.dtype == np.float32
        np.testing.assert_allclose(r.channel(1), line(grid), atol=1e-4)
        np.testing.assert_allclose(r.channel(2), -line(grid), atol=1e-4)
        assert r.missing.shape == (0, 2) and r.receive_times.size == 0
    # One board alone covers its own span, on the same instants.
    alone = a.aligned(2000)
    assert alone.time[0] == pytest.approx(0.0125)
    assert np.isin(grid, alone.time).all()


def test_lost_samples_are_never_interpolated_across():
    v = np.arange(10, dtype=np.float32)
    v[4:6] = np.nan
    t = np.arange(10) * 1.0
    cases = [
        # (instant, expected): NaN wherever a neighbour is lost
        (2.5, 2.5),
        (3.0, 3.0),       # on a sample next to a lost one: its own value
        (3.5, math.nan),
        (4.5, math.nan),
        (5.5, math.nan),
        (6.0, 6.0),
        (6.25, 6.25),
        (-0.5, math.nan),  # before the recording
        (9.5, math.nan),   # after it
    ]
    got = recording(v, t).aligned(4, start=-0.5, stop=9.5)
    by_time = dict(zip(got.time.tolist(), got.channel(1).tolist()))
    for at, want in cases:
        if math.isnan(want):
            assert math.isnan(by_time[at]), at
        else:
            assert by_time[at] == pytest.approx(want), at


def test_a_step_back_of_the_times_is_not_bridged_and_the_later_samples_win():
    # A new segment of the clock model: the times step back by 0.4 s.
    t = np.concatenate([np.arange(0, 5) * 1.0, 3.6 + np.arange(0, 4) * 1.0])
    v = np.concatenate([np.full(5, 1.0), np.full(4, 2.0)])
    got = recording(v, t).aligned(2)
    by_time = dict(zip(got.time.tolist(), got.channel(1).tolist()))
    assert by_time[1.0] == 1.0 and by_time[3.5] == 1.0
    assert by_time[4.0] == 2.0 and by_time[6.5] == 2.0
    # A sample without a time (before its board's first block) is as lost.
    t2 = np.array([np.nan, 1.0, 2.0, 3.0])
    got = recording([5.0, 5.0, 6.0, 7.0], t2).aligned(2)
    np.testing.assert_allclose(got.channel(1), [5.0, 5.5, 6.0, 6.5, 7.0])


def test_a_board_recorded_alone_is_resampled_on_its_own_times():
    rec = recording(np.arange(8, dtype=np.float32), rate=4.0)
    got = rec.aligned(8)
    assert got.time[0] == 0 and got.time[-1] == pytest.approx(1.75)
    np.testing.assert_allclose(got.channel(1), np.arange(15) / 2)


@pytest.mark.parametrize("call, error, text", [
    (lambda a, b, c: a.aligned(0), ValueError, "positive"),
    (lambda a, b, c: a.aligned(-5), ValueError, "positive"),
    (lambda a, b, c: a.aligned(math.nan), ValueError, "positive"),
    (lambda a, b, c: a.aligned(math.inf), ValueError, "positive"),
    (lambda a, b, c: a.aligned("100"), TypeError, "number"),
    (lambda a, b, c: a.aligned(True), TypeError, "number"),
    (lambda a, b, c: a.aligned(100, start=math.nan), ValueError, "finite"),
    (lambda a, b, c: a.aligned(1e9, start=0, stop=1e3), ValueError, "2^30|more than"),
    (lambda a, b, c: korvat.align([], 100), ValueError, "at least one"),
    (lambda a, b, c: korvat.align([a, c], 100), ValueError, "no common timeline"),
    (lambda a, b, c: korvat.align([a, b], 100), ValueError, "different instruments"),
    (lambda a, b, c: korvat.align([a, a.aligned(1000, start=5, stop=6)], 100), ValueError,
     "no common instant"),
])
def test_bad_arguments_are_refused(call, error, text):
    a = recording(np.zeros(10), np.arange(10) / 1000.0)
    b = recording(np.zeros(10), np.arange(10) / 1000.0, origin=8)
    c = recording(np.zeros(10))
    with pytest.raises(error, match=text):
        call(a, b, c)
