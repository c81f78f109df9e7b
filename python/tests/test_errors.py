"""Every failure is a Python exception of the package's own types, with a
message that says what was wrong."""

import socket

import pytest

import korvat


def test_error_types_are_also_the_builtin_ones():
    assert issubclass(korvat.AddressError, ValueError)
    assert issubclass(korvat.ParameterError, ValueError)
    assert issubclass(korvat.PortInUseError, OSError)
    assert issubclass(korvat.BoardTimeoutError, TimeoutError)
    for e in (korvat.AddressError, korvat.ParameterError, korvat.PortInUseError,
              korvat.BoardTimeoutError, korvat.ClosedError):
        assert issubclass(e, korvat.KorvatError)


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda s: korvat.Board("127.0.0.300", port=s.port), korvat.AddressError, "127.0.0.300"),
        (lambda s: korvat.Board("127.1.2", port=s.port), korvat.AddressError, "dotted-decimal"),
        (lambda s: korvat.Board("", port=s.port), korvat.AddressError, "or a host name"),
        # Nothing after a NUL is cut off, nor a line break passed to the name look-up.
        (lambda s: korvat.Board("127.0.0.1\0junk", port=s.port), korvat.AddressError,
         "control character"),
        (lambda s: korvat.Board("local\nhost", port=s.port), korvat.AddressError,
         "control character"),
        (lambda s: korvat.Board(b"127.0.0.1", port=s.port), korvat.AddressError, "a string"),
        (lambda s: korvat.Board(s.address, port=0), korvat.ParameterError, "port 0"),
        (lambda s: korvat.Board(s.address, port=s.port, local_port=70000),
         korvat.ParameterError, "70000"),
        (lambda s: korvat.Board(s.address, port=s.port, range=3), korvat.ParameterError,
         "range code 3"),
        (lambda s: korvat.Board(s.address, port=s.port, rate=4), korvat.ParameterError,
         "rate code 4"),
        (lambda s: korvat.Board(s.address, port=s.port, timeout=0), korvat.ParameterError,
         "timeout"),
        (lambda s: korvat.Simulator(address="127.1"), korvat.AddressError, "127.1"),
        (lambda s: korvat.Simulator(drop=1.5), korvat.ParameterError, "drop"),
        (lambda s: korvat.Simulator(pacing="fast"), korvat.ParameterError, "pacing"),
        (lambda s: korvat.Simulator(window=0), korvat.ParameterError, "window"),
    ],
)
def test_bad_arguments_raise_before_anything_opens(sim, make, error, words):
    with pytest.raises(error, match=words):
        make(sim)


def test_a_host_name_is_looked_up_as_the_tool_does(sim):
    with korvat.Board("localhost", port=sim.port) as b:
        assert b.address == ("127.0.0.1", sim.port)
        assert b.read(frames=1, channels=[1]).volts.shape == (1, 500)


def test_a_taken_port_raises_port_in_use(sim):
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", 0))
    port = taken.getsockname()[1]
    try:
        with pytest.raises(korvat.PortInUseError, match="in use") as info:
            korvat.Board(sim.address, port=sim.port, local_port=port)
        assert str(port) in str(info.value)
        with pytest.raises(korvat.PortInUseError, match="in use"):
            korvat.Simulator(port=sim.port)
    finally:
        taken.close()


def test_a_silent_board_raises_timeout_not_an_empty_result():
    with korvat.Simulator(answer_connect=False) as mute:
        with pytest.raises(korvat.BoardTimeoutError, match="no connect answer.*0.3 s"):
            korvat.Board(mute.address, port=mute.port, timeout=0.3)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda b: b.set_range(3), korvat.ParameterError, "range code 3"),
        (lambda b: b.set_range(-1), korvat.ParameterError, "range code -1"),
        (lambda b: b.set_rate(4), korvat.ParameterError, "rate code 4"),
        (lambda b: b.read(), korvat.ParameterError, "seconds or frames"),
        (lambda b: b.read(seconds=1, frames=2), korvat.ParameterError, "not both"),
        (lambda b: b.read(seconds=0), korvat.ParameterError, "seconds must be above 0, not 0"),
        # A value of the wrong type is told that a number is wanted.
        (lambda b: b.read(seconds="2"), korvat.ParameterError,
         "seconds must be a number .*not str '2'"),
        (lambda b: b.read(frames="2"), korvat.ParameterError, "frames must be a number"),
        (lambda b: b.read(frames=1, stall="1"), korvat.ParameterError, "stall must be a number"),
        (lambda b: b.read(frames=1, reconnect="1"), korvat.ParameterError,
         "reconnect must be True, False or a number"),
        (lambda b: b.read(frames=0), korvat.ParameterError, "frames"),
        (lambda b: b.read(frames=1.5), korvat.ParameterError, "frames"),
        (lambda b: b.read(frames=1, channels=[0]), korvat.ParameterError, "channel 0"),
        (lambda b: b.read(frames=1, channels=[33]), korvat.ParameterError, "channel 33"),
        (lambda b: b.read(frames=1, channels=[-3]), korvat.ParameterError, "channel -3"),
        (lambda b: b.read(frames=1, channels=[2, 2]), korvat.ParameterError, "twice"),
        (lambda b: b.read(frames=1, channels=[]), korvat.ParameterError, "at least one"),
        # Neither the digits of a string nor a fraction is a channel.
        (lambda b: b.read(frames=1, channels="12"), korvat.ParameterError, "'12'"),
        (lambda b: b.read(frames=1, channels=[1.5]), korvat.ParameterError, "channel 1.5"),
        (lambda b: b.read(frames=1, channels=[True]), korvat.ParameterError, "channel True"),
        # Sizes that would wrap around in the arithmetic behind them.
        (lambda b: b.read(frames=2**63, channels=[1]), korvat.ParameterError, "memory"),
        (lambda b: b.read(frames=2**64 // 500 + 1), korvat.ParameterError, "memory"),
        (lambda b: b.stream(frames=2**64), korvat.ParameterError, "frames"),
        (lambda b: b.read(seconds=float("inf")), korvat.ParameterError, "seconds"),
        (lambda b: b.read(seconds=float("nan")), korvat.ParameterError, "seconds"),
        (lambda b: b.read(seconds=1e300), korvat.ParameterError, "seconds"),
        (lambda b: b.stats(channels=[99]), korvat.ParameterError, "channel 99"),
        (lambda b: b.stats(channels="7"), korvat.ParameterError, "'7'"),
        (lambda b: b.stream(channels=[40]), korvat.ParameterError, "channel 40"),
        (lambda b: b.stream(window=0), korvat.ParameterError, "window"),
        (lambda b: setattr(b, "digital_out", 256), korvat.ParameterError, "256"),
        (lambda b: setattr(b, "digital_out", -1), korvat.ParameterError, "-1"),
        (lambda b: b.set_board_address("127.0.0", 9000), korvat.AddressError, "127.0.0"),
        (lambda b: b.set_server_address("not an address", 9000), korvat.AddressError, "not an"),
        (lambda b: b.set_board_address("127.0.0.9", 0), korvat.ParameterError, "port 0"),
    ],
)
def test_bad_calls_raise_and_leave_the_board_working(sim, board, call, error, words):
    with pytest.raises(error, match=words):
        call(board)
    assert board.read(frames=1, channels=[1]).volts.shape == (1, 500)


def test_a_closed_board_or_simulator_raises_closed(sim):
    b = korvat.Board(sim.address, port=sim.port)
    b.close()
    b.close()  # idempotent
    assert b.closed
    for call in (lambda: b.read(frames=1), lambda: b.stream(), lambda: b.set_range(0),
                 lambda: b.digital_in, lambda: b.rate):
        with pytest.raises(korvat.ClosedError, match="closed"):
            call()
    sim.close()
    with pytest.raises(korvat.ClosedError):
        sim.counters
