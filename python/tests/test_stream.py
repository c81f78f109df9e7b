"""Streams: blocks as they arrive, bounded memory, and nothing left running
or open once a stream or a board is left."""

import time

import numpy as np
import pytest

import korvat
from support import open_sockets, os_threads, threads_since, wait_until


def test_a_stream_of_frames_hands_out_each_block_once_in_order(sim, board):
    channels = [2, 31]
    with board.stream(frames=20, channels=channels) as stream:
        blocks = list(stream)
        assert stream.ended and stream.blocks == 20
    assert [b.index for b in blocks] == list(range(20))
    for b in blocks:
        assert b.volts.shape == (2, 500) and b.volts.dtype == np.float32
        assert b.channels == (2, 31) and b.lost == 0 and b.packet_count == b.index
        for k, ch in enumerate(channels):
            assert np.array_equal(b.volts[k], sim.expected_volts(ch, b.index, 1, 1))
    assert blocks[3].times[0] == pytest.approx(3 * 500 / board.rate)
    assert np.all(np.diff([b.receive_time for b in blocks]) >= 0)


def test_every_block_carries_its_utc_receive_time():
    with korvat.Simulator() as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            before = time.time()
            with board.stream(frames=6, channels=[1]) as stream:
                blocks = list(stream)
            after = time.time()
    assert before - 1 <= stream.start_time <= after
    ns = [b.receive_time_ns for b in blocks]
    assert all(isinstance(t, int) for t in ns) and ns == sorted(ns)
    assert before * 1e9 - 1e9 <= ns[0] and ns[-1] <= after * 1e9 + 1e9
    for b in blocks:
        # The two times are the same instant: UTC = start + seconds from the start.
        assert b.receive_time_ns / 1e9 == pytest.approx(stream.start_time + b.receive_time, abs=1e-3)


def test_leaving_a_stream_halfway_stops_the_board(sim, board):
    for block in board.stream(channels=[1]):
        if block.index == 3:
            break
    # The stream was dropped with the loop: sampling has stopped.
    assert wait_until(lambda: not sim.state.sampling)
    assert board.read(frames=2, channels=[1]).lost.sum() == 0


def test_a_read_right_after_a_stream_gets_only_its_own_frames(sim, board):
    # Frames the board sent before the stream's stop are still on their way
    # when the read starts; they must not be taken for the read's.
    for _ in range(5):
        stream = board.stream(channels=[1])
        stream.next_block(), stream.next_block()
        rec = board.read(frames=3, channels=[1, 32])
        assert list(rec.packet_counts) == [0, 1, 2]
        for k, ch in enumerate(rec.channels):
            for b in range(3):
                assert np.array_equal(rec.volts[k, b * 500 : (b + 1) * 500],
                                      sim.expected_volts(ch, b, 1, 1))


def test_a_new_start_ends_the_old_stream(sim, board):
    first = board.stream(channels=[1])
    assert first.next_block() is not None
    board.read(frames=2)
    assert first.next_block() is None and first.ended
    second = board.stream(frames=2)
    board.set_range(0)  # its blocks would change range halfway: it ends too
    assert second.next_block() is None


def test_a_slow_consumer_loses_counted_frames_instead_of_growing_memory():
    # A ring of 64 frames, a consumer that takes nothing until the board has
    # sent far more than that.
    with korvat.Simulator(pacing="ack", window=64, ack_timeout=0.05, rounds=20) as sim:
        with korvat.Board(sim.address, port=sim.port, ring_blocks=64) as board:
            stream = board.stream(frames=20, window=2, stall=0.5)
            assert sim.wait_stream_done(5.0)
            with pytest.warns(korvat.OverflowWarning) as told:
                blocks = list(stream)
            stats = stream.stats()
    assert stats.overflow > 0 and stats.total_frames <= 64
    # Told once, with the count.
    assert len([w for w in told if w.category is korvat.OverflowWarning]) == 1
    assert f"{stats.overflow} frames dropped" in str(told[0].message)
    # Every block asked for is handed out; what the ring had no room for is
    # lost, and counted.
    assert [b.index for b in blocks] == list(range(20))
    assert sum(b.lost for b in blocks) == 20 * 32 - stats.total_frames


def test_no_thread_or_socket_outlives_a_stream_stopped_halfway():
    threads, sockets = os_threads(), open_sockets()
    with korvat.Simulator(pacing="ack") as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            assert threads_since(threads) and len(open_sockets()) > len(sockets)
            stream = board.stream(channels=[1, 2])
            for _ in range(5):
                stream.next_block()
            stream.close()
            assert stream.next_block() is None
            with board.stream() as other:
                other.next_block()
    assert wait_until(lambda: not threads_since(threads))
    assert open_sockets() == sockets


def test_a_board_closed_under_a_stream_ends_it(sim):
    threads, sockets = os_threads(), open_sockets()
    board = korvat.Board(sim.address, port=sim.port)
    stream = board.stream()
    stream.next_block()
    board.close()
    assert stream.next_block() is None and stream.ended
    stream.close()
    with pytest.raises(korvat.ClosedError):
        board.stream()
    del stream
    assert wait_until(lambda: not threads_since(threads))
    assert open_sockets() == sockets


def test_a_board_going_silent_mid_stream_raises():
    with korvat.Simulator(pacing="ack", rounds=3) as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            stream = board.stream(channels=[1], stall=0.3)
            assert [stream.next_block().index for _ in range(3)] == [0, 1, 2]
            with pytest.raises(korvat.BoardTimeoutError, match=r"stopped sending after 3 blocks \("):
                stream.next_block()
