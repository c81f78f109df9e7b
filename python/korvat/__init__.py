"""korvat: record from a Pellix data-acquisition board (or its simulator)
into numpy arrays of volts.

    import korvat
    with korvat.Simulator() as sim:
        with korvat.Board(sim.address, port=sim.port) as board:
            board.set_rate(2)
            rec = board.read(seconds=2, channels=[1, 2, 3])
    rec.volts  # float32, channels x samples

The work is done by the C++ acquisition library (connect, configure,
start, placing frames in blocks, counting loss); its receive thread never
calls into Python, and every blocking call releases the GIL and can be
interrupted with Ctrl-C.

``korvat.subscribe(url, subject)`` hands out the same blocks from a NATS
JetStream stream that ``korvat acquire --publish`` fills on another host.
"""

from ._version import __version__
from ._korvat import (
    AddressError,
    BoardTimeoutError,
    ClosedError,
    KorvatError,
    NatsError,
    ParameterError,
    PortInUseError,
    StreamTimeoutError,
)
from ._blocks import (
    CHANNELS,
    RANGES,
    SAMPLES_PER_BLOCK,
    Block,
    Epoch,
    OverflowWarning,
    Recording,
    Stats,
)
from ._board import Board, Stream
from ._instrument import ClockFit, Instrument, InstrumentStream
from ._load import load
from ._align import align
from ._trigger import EDGES, Trigger, TriggerTimeoutError
from ._subscribe import NATS_AVAILABLE, Subscription, subscribe
from ._simulator import SAMPLE_RATES, Fate, SimCounters, Simulator, SimState

__all__ = [
    "__version__",
    "Board",
    "Stream",
    "Instrument",
    "InstrumentStream",
    "ClockFit",
    "load",
    "align",
    "Trigger",
    "TriggerTimeoutError",
    "EDGES",
    "subscribe",
    "Subscription",
    "NATS_AVAILABLE",
    "Block",
    "Recording",
    "Stats",
    "Epoch",
    "OverflowWarning",
    "Simulator",
    "SimCounters",
    "SimState",
    "Fate",
    "CHANNELS",
    "RANGES",
    "SAMPLES_PER_BLOCK",
    "SAMPLE_RATES",
    "KorvatError",
    "AddressError",
    "PortInUseError",
    "BoardTimeoutError",
    "ParameterError",
    "ClosedError",
    "NatsError",
    "StreamTimeoutError",
]
