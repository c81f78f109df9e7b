"""A board that stops sending, comes back or jumps its count, as the
results of read() and stream() show it: what arrived, the lost blocks of a
silence, reconnects and epochs."""

import numpy as np
import pytest

import korvat


def check_blocks(sim, volts_of, channels, blocks, first=0, block0=0):
    """volts_of(k, b): channel channels[k]'s 500 volts of block b, for blocks
    b in `blocks`; they must be what the board sent in block b - first + block0
    of its start (range 1, rate 2)."""
    for k, ch in enumerate(channels):
        for b in blocks:
            want = sim.expected_volts(ch, b - first + block0, 1, 2)
            assert np.array_equal(volts_of(k, b), want), (ch, b)


@pytest.mark.parametrize(
    "faults, reconnect",
    [(dict(rounds=3), False), (dict(die_at=3), 0.5)],
    ids=["silent", "never back"],
)
def test_a_board_that_stops_ends_the_read_with_what_arrived(faults, reconnect):
    with korvat.Simulator(pacing="ack", rate=2, **faults) as sim:
        with korvat.Board(sim.address, port=sim.port, rate=2) as board:
            with pytest.warns(RuntimeWarning, match=r"stopped sending after 3 blocks \("):
                rec = board.read(frames=6, channels=[2, 3], stall=1.0, reconnect=reconnect)
            assert rec.stalled and rec.reconnects == 0 and rec.epochs == ()
            assert rec.stats.stalls == 1 and rec.stats.rounds == 3
            # No NaN blocks for what never came: three blocks, all of them real.
            assert rec.volts.shape == (2, 1500) and not np.isnan(rec.volts).any()
            assert rec.missing.shape == (3, 2) and not rec.missing.any()
            assert list(rec.packet_counts) == [0, 1, 2] and len(rec.receive_times) == 3
            assert list(rec.lost) == [0, 0]
            check_blocks(sim, lambda k, b: rec.volts[k, b * 500:(b + 1) * 500], rec.channels,
                         range(3))


def stalling_board():
    # Paced in real time, a block every 10 ms; silent for 2.5 s before block 20.
    return korvat.Simulator(rate=2, stall_at=20, stall_for=2.5)


def test_read_reconnects_after_a_stall_and_records_on_to_the_length_asked():
    channels = [1, 32]
    with stalling_board() as sim:
        with korvat.Board(sim.address, port=sim.port, rate=2) as board:
            rec = board.read(frames=400, channels=channels, stall=1.0, reconnect=30)
    assert not rec.stalled and rec.reconnects == 1 and rec.stats.stalls == 1
    assert rec.volts.shape == (2, 400 * 500)
    (epoch,) = rec.epochs
    assert epoch.cause == "reconnect" and (epoch.count_before, epoch.count_after) == (19, 0)
    first = epoch.first_block
    # Two and a half seconds of silence at 100 blocks a second, and then some.
    assert 20 + 200 <= first < 400
    start_ns = rec.start_time * 1e9
    assert start_ns + 2.5e9 <= epoch.receive_time_ns <= start_ns + 60e9

    # Before the silence and from the new start on, every sample is the
    # board's; in between, lost blocks, counted as such.
    volts_of = lambda k, b: rec.volts[k, b * 500:(b + 1) * 500]
    check_blocks(sim, volts_of, channels, range(20))
    check_blocks(sim, volts_of, channels, range(first, 400), first=first)
    assert rec.missing[20:first].all() and not rec.missing[:20].any()
    assert not rec.missing[first:].any()
    assert np.isnan(rec.volts[:, 20 * 500:first * 500]).all()
    assert list(rec.lost) == [first - 20] * 2
    assert list(rec.packet_counts[first:first + 3]) == [0, 1, 2]


def test_a_stream_reconnects_after_a_stall_and_goes_on():
    with stalling_board() as sim:
        with korvat.Board(sim.address, port=sim.port, rate=2) as board:
            with board.stream(channels=[5], stall=1.0, reconnect=30) as stream:
                blocks = []
                while not blocks or blocks[-1].missing.any() or len(blocks) < 30:
                    blocks.append(stream.next_block(timeout=30))
                stats = stream.stats()
    # Every block number once, in order, through the silence.
    assert [b.index for b in blocks] == list(range(len(blocks)))
    first = next(b.index for b in blocks[20:] if not b.missing.any())
    assert all(b.missing.all() and np.isnan(b.volts).all() for b in blocks[20:first])
    assert all(b.receive_time_ns is None for b in blocks[20:first])
    check_blocks(sim, lambda k, b: blocks[b].volts[k], [5], range(20))
    check_blocks(sim, lambda k, b: blocks[b].volts[k], [5], range(first, len(blocks)), first=first)
    assert stats.reconnects == 1 and stats.stalls == 1
    assert [(e.first_block, e.cause) for e in stats.epochs] == [(first, "reconnect")]


def test_a_count_jump_does_not_flood_a_stream_without_a_limit():
    # One channel-1 frame claims to be 1,000,000 blocks ahead.
    with korvat.Simulator(pacing="ack", rate=2, jump_at=5, jump_to=1_000_000) as sim:
        with korvat.Board(sim.address, port=sim.port, rate=2) as board:
            with board.stream(channels=[1, 2]) as stream:
                blocks = [stream.next_block(timeout=10) for _ in range(30)]
                stats = stream.stats()
    assert [b.index for b in blocks] == list(range(30))
    # Channel 2 is whole, channel 1 at most loses the outlier's block.
    assert not any(b.missing[1] for b in blocks)
    assert sum(b.lost for b in blocks) <= 1
    check_blocks(sim, lambda k, b: blocks[b].channel(2), [2], range(30))
    assert stats.epoch_count == 0 and stats.unconfirmed >= 1


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda b: b.read(frames=1, stall=0), "stall"),
        (lambda b: b.read(frames=1, stall=-1), "stall"),
        (lambda b: b.read(frames=1, reconnect=-5), "reconnect"),
        (lambda b: b.stream(reconnect=float("nan")), "reconnect"),
        (lambda b: b.stream(reconnect="60"), "reconnect"),
    ],
)
def test_stall_and_reconnect_times_are_checked(sim, board, call, words):
    with pytest.raises(korvat.ParameterError, match=words):
        call(board)
