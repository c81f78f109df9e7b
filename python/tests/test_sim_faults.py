"""The simulator's stream faults: the counts its frames carry, flat signals,
silence for a while and for good, and the parameters it refuses."""

import numpy as np
import pytest

import korvat
from support import wait_until


def streamed(sim):
    """Streams from sim until its rounds are done; what it made."""
    with korvat.Board(sim.address, port=sim.port) as board:
        stream = board.stream(channels=[2])
        assert sim.wait_stream_done(20)
        stream.close()
    return sim.record()


def counts(rows, channel):
    return [int(c) for c in rows[rows["channel"] == channel]["packet_count"]]


@pytest.mark.parametrize(
    "faults, channel1, others",
    [
        (dict(jump_at=2, jump_to=40), [0, 1, 40, 3, 4], [0, 1, 2, 3, 4]),
        (dict(restart_at=3), [0, 1, 2, 0, 1], [0, 1, 2, 0, 1]),
        (
            dict(restart_at=1, jump_at=4, jump_to=2**32 - 1),
            [0, 0, 1, 2, 2**32 - 1],
            [0, 0, 1, 2, 3],
        ),
    ],
)
def test_frames_carry_the_faulty_counts(faults, channel1, others):
    with korvat.Simulator(pacing="ack", rounds=5, record=True, di_period=0, **faults) as sim:
        rows = streamed(sim)
    assert counts(rows, 1) == channel1
    assert counts(rows, 32) == others
    assert list(rows[rows["channel"] == 1]["round"]) == list(range(5))


def test_a_flat_board_sends_the_same_block_every_round():
    with korvat.Simulator(pacing="ack", rounds=4, record=True, di_period=0, flat=True) as sim:
        rows = streamed(sim)
        for ch in (1, 17, 32):
            hashes = set(rows[rows["channel"] == ch]["hash"])
            assert len(hashes) == 1, ch
            volts = sim.expected_volts(ch, 3)
            assert np.all(volts == volts[0])
            assert np.array_equal(volts, sim.expected_volts(ch, 0))
        assert len(set(rows[rows["round"] == 0]["hash"])) == 32  # each channel its own level
        assert sim.expected_volts(1, 0)[0] == pytest.approx(-31000 / 32768 * 10, abs=1e-6)


def test_a_stall_in_real_time_skips_the_rounds_due_meanwhile():
    with korvat.Simulator(
        rate=1, rounds=12, record=True, di_period=0, stall_at=2, stall_for=0.3
    ) as sim:
        rows = streamed(sim)
        silenced = sim.counters.silenced_rounds
        assert not sim.state.stalled
    # Six rounds were due in the 0.3 s (fewer if the board thread was held up).
    assert 1 <= silenced <= 6
    assert counts(rows, 1) == [0, 1] + list(range(2 + silenced, 12))


def test_a_dead_board_answers_nothing_more():
    with korvat.Simulator(pacing="ack", record=True, di_period=0, die_at=2) as sim:
        rows = streamed(sim)
        assert sim.state.dead
        assert counts(rows, 1) == [0, 1]
        with pytest.raises(korvat.BoardTimeoutError):
            korvat.Board(sim.address, port=sim.port, timeout=0.3)
        assert wait_until(lambda: sim.counters.unheard > 0)


@pytest.mark.parametrize(
    "faults, says",
    [
        (dict(jump_at=3), "jump_at and jump_to"),
        (dict(jump_to=3), "jump_at and jump_to"),
        (dict(jump_at=1, jump_to=2**32), "jump_to"),
        (dict(jump_at=1, jump_to=-1), "jump_to"),
        (dict(stall_at=3), "stall_at and stall_for"),
        (dict(stall_for=1.0), "stall_at and stall_for"),
        (dict(stall_at=1, stall_for=float("nan")), "stall_for"),
        (dict(stall_at=1, stall_for=1e6), "stall_for"),
        (dict(die_at=-1), "die_at"),
        (dict(restart_at=-5), "restart_at"),
    ],
)
def test_refuses_stream_faults_that_make_no_sense(faults, says):
    with pytest.raises(korvat.ParameterError, match=says):
        korvat.Simulator(**faults)
