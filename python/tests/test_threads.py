"""Blocking calls release the GIL and give way to Ctrl-C."""

import os
import signal
import threading

import numpy as np
import pytest

import korvat
from support import os_threads, threads_since, wait_until


class Interrupted(Exception):
    pass


@pytest.fixture
def sigint_raises():
    """SIGINT raises Interrupted (not KeyboardInterrupt, which would end the
    test run if it came late); interrupt(after) sends one from a timer."""

    def handler(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGINT, handler)
    timers = []

    def interrupt(after=0.3, once=None):
        if once is None:
            t = threading.Timer(after, os.kill, (os.getpid(), signal.SIGINT))
        else:  # as soon as once() holds
            t = threading.Thread(
                target=lambda: (wait_until(once, 30), os.kill(os.getpid(), signal.SIGINT)))
        timers.append(t)
        t.start()

    yield interrupt
    for t in timers:
        t.join()
    signal.signal(signal.SIGINT, old)


def test_ctrl_c_ends_a_long_read_and_the_board_carries_on(sigint_raises):
    with korvat.Simulator(rate=0) as sim:  # real time, 1 kS/s: a block per 0.5 s
        with korvat.Board(sim.address, port=sim.port, rate=0) as board:
            sigint_raises()
            with pytest.raises(Interrupted):
                board.read(seconds=30, channels=[1])
            assert wait_until(lambda: not sim.state.sampling)
            assert board.read(frames=1, channels=[1]).lost.sum() == 0


def test_ctrl_c_ends_a_wait_for_the_next_block(sigint_raises):
    with korvat.Simulator(pacing="ack", rounds=2) as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            stream = board.stream(channels=[1], stall=30)
            stream.next_block(), stream.next_block()
            sigint_raises()
            with pytest.raises(Interrupted):
                stream.next_block()  # the board has nothing more to send
            stream.close()


@pytest.mark.parametrize(
    "record",
    [
        lambda b: b.read(frames=1000, channels=[1], stall=0.5, reconnect=3600),
        lambda b: [None for _ in b.stream(channels=[1], stall=0.5, reconnect=3600)],
    ],
    ids=["read", "stream"],
)
def test_ctrl_c_ends_a_reconnect(sigint_raises, record):
    # What the dead board does not hear may start with acknowledgements a
    # loaded host sent late, one at most per frame it never heard acknowledged;
    # three beyond those are the host trying to reconnect, so the stall came.
    def reconnecting() -> bool:
        c = sim.counters
        late_acks = int(c.sent.sum()) - int(c.acks.sum())
        return c.unheard - late_acks >= 3

    with korvat.Simulator(rate=2, die_at=5) as sim:
        with korvat.Board(sim.address, port=sim.port, rate=2) as board:
            sigint_raises(once=reconnecting)
            with pytest.raises(Interrupted):
                record(board)
            assert board.stats().reconnects == 0 and board.stats().stalls == 1


def test_ctrl_c_ends_a_wait_for_the_simulator(sigint_raises):
    with korvat.Simulator(rounds=10**6) as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            with board.stream():
                sigint_raises()
                with pytest.raises(Interrupted):
                    sim.wait_stream_done(30)


def test_ctrl_c_ends_a_wait_for_the_connect_answer(sigint_raises):
    threads = os_threads()
    with korvat.Simulator(answer_connect=False) as mute:
        sigint_raises()
        with pytest.raises(Interrupted):
            korvat.Board(mute.address, port=mute.port, timeout=3600)
    assert wait_until(lambda: not threads_since(threads))


def test_ctrl_c_ends_a_wait_for_a_reply_and_the_board_carries_on(sigint_raises):
    with korvat.Simulator(pacing="ack", di_period=0) as sim:  # DI only on a change
        with korvat.Board(sim.address, port=sim.port) as board:
            sigint_raises()
            with pytest.raises(Interrupted):
                board.read_digital_in(timeout=3600)
            board.set_server_address("127.0.0.1", 9000, timeout=1.0)
            assert board.read(frames=2, channels=[1]).lost.sum() == 0


def test_a_read_lets_other_python_threads_run():
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    worker = threading.Thread(target=count)
    with korvat.Simulator() as sim:  # real time: the read takes 6 x 50 ms
        with korvat.Board(sim.address, port=sim.port) as board:
            worker.start()
            wait_until(lambda: ticks[0] > 0)
            before = ticks[0]
            board.read(frames=6, channels=[1])
            during = ticks[0] - before
    stop.set()
    worker.join()
    assert during > 0


def test_boards_in_threads_record_side_by_side():
    results = {}

    def record(seed):
        with korvat.Simulator(pacing="ack", seed=seed) as sim:
            with korvat.Board(sim.address, port=sim.port) as board:
                rec = board.read(frames=30, channels=[7])
                results[seed] = np.array_equal(rec.volts[0, -500:], sim.expected_volts(7, 29, 1, 1))

    threads_before = os_threads()
    workers = [threading.Thread(target=record, args=(seed,)) for seed in (1, 2, 3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == {1: True, 2: True, 3: True}
    assert wait_until(lambda: not threads_since(threads_before))


def test_closing_from_another_thread_ends_waits_without_a_crash():
    with korvat.Simulator(rounds=10**6) as sim:
        board = korvat.Board(sim.address, port=sim.port)
        stream = board.stream(channels=[1])
        stream.next_block()
        threading.Timer(0.2, board.close).start()
        while stream.next_block() is not None:  # until the board is closed under it
            pass
        assert stream.ended and board.closed
        threading.Timer(0.2, sim.close).start()
        with pytest.raises(korvat.ClosedError):
            sim.wait_stream_done(30)
