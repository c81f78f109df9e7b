"""Board commands reach the simulated board, and the board follows its moves."""

import numpy as np

import korvat
from support import wait_until


def test_digital_output_comes_back_as_digital_input():
    with korvat.Simulator(di_period=0.05) as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            assert board.digital_out is None
            for value in (0x81, 0x00, 0xFF):
                board.digital_out = value
                assert board.digital_out == value
                assert wait_until(lambda: sim.state.digital_out == value)
                # The board mirrors DO into DI; a report it made just before the
                # change may still be on its way, the ones after carry the new word.
                assert wait_until(lambda: board.digital_in == value)
                assert board.read_digital_in(timeout=1.0) == value


def test_range_and_rate_reach_the_board_at_once(sim, board):
    assert (board.range, board.rate_code) == (1, 1)
    endpoint = sim.state.host
    board.set_range(2)
    board.set_rate(3)
    assert wait_until(lambda: (sim.state.range, sim.state.rate) == (2, 3))
    assert sim.state.host == endpoint  # the same connection, not a new one
    assert (board.range, board.rate_code, board.rate) == (2, 3, 100_000)
    board.set_rate(0, sample_rate=1234.0)  # what the code means on another board
    assert board.rate == 1234.0
    assert wait_until(lambda: sim.state.rate == 0)
    rec = board.read(frames=2, channels=[3])
    assert rec.rate == 1234.0 and (rec.range, rec.rate_code) == (2, 0)
    assert np.array_equal(rec.volts[0, 500:], sim.expected_volts(3, 1, 2, 0))


def test_the_board_moves_and_is_followed(sim, board):
    port = sim.port
    board.set_board_address("127.0.0.5", port)
    assert sim.address == "127.0.0.5" and sim.port == port
    assert board.address == ("127.0.0.5", port)
    assert sim.counters.moves == 1
    rec = board.read(frames=2, channels=[4])
    assert np.array_equal(rec.volts[0, 500:], sim.expected_volts(4, 1, 1, 1))


def test_the_server_address_is_stored_and_nothing_else_changes(sim, board):
    board.set_server_address("127.0.0.9", 9100)
    state = sim.state
    assert (state.server_address, state.server_port) == ("127.0.0.9", 9100)  # confirmed
    assert board.address == (sim.address, sim.port) and sim.counters.moves == 0
    assert board.read(frames=1, channels=[1]).lost.sum() == 0


def test_the_simulators_own_view(sim, board):
    assert sim.foreign_address == "127.0.0.2"
    assert korvat.SAMPLE_RATES == (1_000, 10_000, 50_000, 100_000)
    sig = sim.signal(5)
    assert sig["wave"] == "square" and sig["frequency"] == 2.5
    board.read(frames=2, channels=[1])
    assert wait_until(lambda: all(sim.counters.acks >= 2))  # acknowledgements arrive after
    c = sim.counters
    assert c.starts == 1 and c.rounds >= 2 and all(c.generated >= c.acks)
    assert repr(sim).startswith("<korvat.Simulator 127.0.0.1:")
    assert repr(board).startswith("<korvat.Board 127.0.0.1:")
