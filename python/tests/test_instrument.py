"""Several simulated boards as one instrument: each board's recording on the
common timeline, a shared pulse that lands at one instant on it for boards
whose clocks differ behind a jittery link, a board that stalls while the
other goes on, and the arguments checked before anything is sent."""

import contextlib
import warnings

import numpy as np
import pytest

import korvat


@contextlib.contextmanager
def boards(*configs):
    with contextlib.ExitStack() as stack:
        yield [stack.enter_context(korvat.Simulator(di_period=0, **c)) for c in configs]


def edge_times(rec, channel=32):
    """Common-timeline seconds of each rising half-height crossing of the
    shared pulse (0 to 5 V on range 1), interpolated between samples."""
    v = rec.channel(channel).astype(np.float64)
    t = rec.time
    up = np.flatnonzero((v[:-1] < 2.5) & (v[1:] >= 2.5))
    frac = (2.5 - v[up]) / (v[up + 1] - v[up])
    return t[up] + frac * (t[up + 1] - t[up])


def pace_missed(sims):
    """Why the boards' clocks cannot be judged ("" when they kept pace): a
    loaded machine can leave a simulated board sending late, which the host
    rightly sees as a slower clock."""
    for s in sims:
        c = s.counters
        if c.overruns or c.late_rounds * 20 > c.rounds:
            return f"a simulated board sent {c.late_rounds} of {c.rounds} rounds late"
    return ""


def test_boards_with_their_own_clocks_see_the_shared_pulse_at_one_instant():
    with boards(dict(clock_ppm=-100, jitter_ms=2, jitter_seed=3, shared_signal=True),
                dict(clock_ppm=100, jitter_ms=2, jitter_seed=4, shared_signal=True)) as sims:
        where = [f"{s.address}:{s.port}" for s in sims]
        with korvat.Instrument([(s.address, s.port) for s in sims], rate=2) as inst:
            assert len(inst) == 2 and inst.rate == 50_000
            recs = inst.read(seconds=1.3, channels=[1, 32])
        missed = pace_missed(sims)
    assert len(recs) == 2
    edges = []
    for rec, address in zip(recs, where):
        assert rec.board_address == address
        assert rec.time is not None and rec.time.shape == (rec.samples,)
        assert rec.time_origin_ns == recs[0].time_origin_ns
        assert np.all(np.diff(rec.time) > 0)
        # Both boards start near the timeline's zero and span the run.
        assert -0.1 < rec.time[0] < 1.0
        assert missed or rec.time[-1] - rec.time[0] == pytest.approx(1.3, abs=0.05)
        assert rec.lost.sum() == 0
        edges.append(edge_times(rec))
    # 1.3 s hold one or two pulses (a second apart); each that both boards
    # saw lies at one instant, well within the 2 ms the link's delays spread
    # over.
    pairs = [(e, edges[1][np.argmin(np.abs(edges[1] - e))]) for e in edges[0]
             if edges[1].size and np.min(np.abs(edges[1] - e)) < 0.1]
    assert pairs, edges
    for one, other in pairs:
        assert missed or abs(one - other) < 0.5e-3, edges
    assert len(inst.clocks) == 2 and 0 <= inst.start_skew_ns < 1e9
    for fit in inst.clocks:
        assert fit.jitter_ns > 100_000 and fit.timer_mark_linear
    # Aligned onto one grid, the pulse's edge is at one grid instant.
    a, b = korvat.align(recs, 50_000)
    np.testing.assert_array_equal(a.time, b.time)
    assert a.interpolated and a.samples == b.samples > 0
    if missed:
        pytest.skip(missed)


def test_a_board_that_stalls_does_not_stop_the_other():
    with boards(dict(pacing="ack"), dict(pacing="ack", die_at=20)) as sims:
        with korvat.Instrument([f"{s.address}:{s.port}" for s in sims], rate=0) as inst:
            frames = 60
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                whole, stalled = inst.read(frames=frames, channels=[1, 2], stall=0.5)
    assert not whole.stalled and whole.samples == frames * 500
    assert np.all(np.isfinite(whole.volts))
    assert stalled.stalled and stalled.samples == 20 * 500
    assert stalled.time.shape == (stalled.samples,)
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(messages) == 1 and messages[0].startswith("board 2 (")


@pytest.mark.parametrize("spec, error, text", [
    ([], korvat.ParameterError, "1 to 16 boards"),
    ("127.0.0.1", korvat.ParameterError, "list of board addresses"),
    ([("127.0.0.1", 9) for _ in range(17)], korvat.ParameterError, "1 to 16 boards"),
    (["127.0.0.1:9", "127.0.0.1:9"], korvat.ParameterError, "given twice"),
    ([("127.0.0.1", 9, 4000), ("127.0.0.1", 10, 4000)], korvat.ParameterError,
     "local port 4000"),
    (["127.0.0.1:x"], korvat.ParameterError, "board 1: the port"),
    ([("127.0.0.1", 0)], korvat.ParameterError, "board 1's port 0"),
    ([("127.0.0.1", 9, 70000)], korvat.ParameterError, "local port 70000"),
    ([("127.0.0.1", True)], korvat.ParameterError, "whole number"),
    ([("127.0.0.1",)], korvat.ParameterError, "board 1 must be"),
    ([3], korvat.ParameterError, "board 1 must be"),
    (["127.0.0.1\x00:9"], korvat.AddressError, "control character"),
    (["999.1.1.1"], korvat.AddressError, "dotted-decimal"),
])
def test_bad_boards_are_refused_before_anything_is_sent(spec, error, text):
    with pytest.raises(error, match=text):
        korvat.Instrument(spec)


def test_bad_settings_and_a_closed_instrument(sim):
    for kwargs, text in [(dict(rate=4), "rate code 4"), (dict(range=3), "range code 3"),
                         (dict(timeout=0), "timeout")]:
        with pytest.raises(korvat.ParameterError, match=text):
            korvat.Instrument([(sim.address, sim.port)], **kwargs)
    inst = korvat.Instrument([(sim.address, sim.port)])
    with pytest.raises(korvat.ParameterError, match="seconds or frames"):
        inst.read()
    with pytest.raises(korvat.ParameterError, match="channel 33"):
        inst.read(frames=1, channels=[33])
    inst.close()
    inst.close()
    assert inst.closed and "closed" in repr(inst)
    with pytest.raises(korvat.ClosedError, match="instrument is closed"):
        inst.read(frames=1)


def test_a_stream_hands_out_every_boards_blocks_in_order_on_the_timeline():
    with boards(dict(pacing="ack"), dict(pacing="ack")) as sims:
        with korvat.Instrument([(s.address, s.port) for s in sims], rate=0) as inst:
            with inst.stream(frames=6, channels=[1, 2]) as stream:
                got = {1: [], 2: []}
                for block in stream:
                    got[block.board].append(block)
                assert stream.ended and stream.dropped == 0
            for board, blocks in got.items():
                assert [b.index for b in blocks] == list(range(6)), board
                # Each block's times from its board's fit as it stood then.
                for b in blocks:
                    assert b.time.shape == (500,) and np.all(np.diff(b.time) > 0)
                assert np.array_equal(blocks[0].times, blocks[0].time)
                assert blocks[0].volts.shape == (2, 500) and blocks[0].lost == 0
            # Closing a stream that would not end stops sampling; the
            # instrument records on.
            endless = inst.stream(channels=[1])
            assert endless.next_block(timeout=10) is not None
            endless.close()
            endless.close()
            rec, _ = inst.read(frames=2, channels=[3])
            assert rec.samples == 1000
            # A read ends the stream under way: what it had taken, then None.
            again = inst.stream(channels=[1])
            inst.read(frames=1, channels=[1])
            for _ in range(100_000):
                if again.next_block(timeout=5) is None:
                    break
            assert again.ended


def test_a_trigger_on_one_board_captures_every_boards_window_at_its_instant():
    with boards(dict(clock_ppm=100, jitter_ms=2, jitter_seed=5, shared_signal=True),
                dict(clock_ppm=-100, jitter_ms=2, jitter_seed=6, shared_signal=True)) as sims:
        with korvat.Instrument([(s.address, s.port) for s in sims], rate=2) as inst:
            trig = korvat.Trigger(channel=32, edge="rising", level=2.5, pre=0.004)
            with pytest.raises(korvat.ParameterError, match="board must be"):
                inst.captures(trig, 0.006, board=3)
            caps = inst.captures(trig, 0.006, board=2, channels=[1, 32], trigger_timeout=5)
            recs = next(caps)
            caps.close()
        missed = pace_missed(sims)
    assert len(recs) == 2 and all(r is not None for r in recs)
    edges = []
    for rec in recs:
        assert rec.channels == (1, 32) and rec.samples == 200 + 300
        assert rec.pre_samples == 200 and rec.time.shape == (500,)
        found = edge_times(rec)
        assert found.size == 1, found
        edges.append(found[0] - rec.time[200])
    # The trigger board's edge just before its trigger sample; the other
    # board's at the same instant, well within the link's 2 ms of jitter.
    assert -20e-6 <= edges[1] <= 0
    if missed:
        pytest.skip(missed)
    assert abs(edges[0]) < 0.5e-3, edges
