"""Triggered captures: Board.read(trigger=...) and Board.captures(...) on a
replayed signal whose crossings are known sample by sample."""

import numpy as np
import pytest

import korvat

RATE = 10_000  # rate code 1
STEP = 10 / 32768  # volts per code in range 1
LOW, HIGH = -6554, 6554  # codes of about -2 V and +2 V
# 30 rounds: the last ten quiet, so that the rounds after the lost one are
# handed out before the replay ends.
SAMPLES = 15_000
LOST_ROUND = 16


def signal():
    """Channel 3's codes: where it crosses 0 V and 1 V is known exactly.

    300..399 a pulse (inside a 500-sample pre-trigger window), 1200..1299
    chatter of +-1 code around 0 V, 2000..2498 a pulse that rises at a block's
    first sample and falls at its last, 4000..5999 a ramp through 0 V at 5500,
    8100..8599 a pulse that rises inside a lost round, 9000..9099 one after it.
    """
    ch3 = np.full(SAMPLES, LOW, dtype=np.int64)
    ch3[300:400] = HIGH
    ch3[1200:1300] = np.where(np.arange(100) % 2 == 0, 1, -1)
    ch3[2000:2499] = HIGH
    ch3[4000:6000] = (np.arange(4000, 6000) - 5500) * 4
    ch3[8100:8600] = HIGH
    ch3[9000:9100] = HIGH
    return ch3


def volts_of(codes):
    return (codes * STEP).astype(np.float32)


@pytest.fixture(scope="module")
def replay(tmp_path_factory):
    """The signal on channel 3, channel 1 counting samples (so that a
    window's place shows in its values); round 16 lost."""
    ch1 = volts_of(np.arange(SAMPLES) % 4096)
    ch3 = volts_of(signal())
    lost = slice(LOST_ROUND * 500, (LOST_ROUND + 1) * 500)
    ch1[lost] = np.nan
    ch3[lost] = np.nan
    lines = [f"# sample_rate_hz: {RATE}", "# range_code: 1", "time [s],ch1 [V],ch3 [V]"]
    for s in range(SAMPLES):
        cells = ["" if np.isnan(v) else repr(float(v)) for v in (ch1[s], ch3[s])]
        lines.append(",".join([repr(s / RATE)] + cells))
    path = tmp_path_factory.mktemp("trigger") / "signal.csv"
    path.write_text("\n".join(lines) + "\n")
    return path, ch1, ch3


@pytest.fixture
def board(replay):
    with korvat.Simulator(pacing="ack", di_period=0, replay=replay[0]) as sim:
        with korvat.Board(sim.address, port=sim.port, rate=1, range=1) as b:
            yield b


# trigger, and the trigger sample it finds
FIRST_EVENTS = [
    (dict(edge="rising", level=0.0, pre=0.0), 300),       # armed from sample 0
    (dict(edge="rising", level=0.0, pre=0.05), 1200),     # 300 is inside the 500 before
    (dict(edge="falling", level=0.0, pre=0.05), 1201),    # armed by 1200 (+1 code)
    (dict(edge="either", level=1.0, pre=0.15), 2000),     # a block's first sample
    (dict(edge="falling", level=1.0, pre=0.15), 2499),    # a block's last sample
    (dict(edge="rising", level=0.0, pre=0.3), 5500),      # the ramp, exactly at 0 V
    (dict(edge="rising", level=0.0, pre=0.75), 9000),     # the lost round disarms
]


@pytest.mark.parametrize("spec, sample", FIRST_EVENTS)
def test_read_finds_the_first_event(board, replay, spec, sample):
    _, ch1, ch3 = replay
    trigger = korvat.Trigger(channel=3, **spec)
    rec = board.read(seconds=0.05, channels=[1], trigger=trigger)
    pre = round(trigger.pre * RATE)
    assert rec.trigger == trigger and rec.trigger_sample == sample
    assert rec.channels == (1,)  # the trigger channel is watched, not recorded
    assert rec.pre_samples == pre and rec.volts.shape == (1, pre + 500)
    assert rec.times[pre] == 0 and rec.times[0] == pytest.approx(-pre / RATE)
    first = sample - pre
    assert (rec.first_block, rec.first_sample_offset) == (first // 500, first % 500)
    # The start's time plus the samples at the rate (start_time is a float).
    assert abs(rec.trigger_time_ns - (rec.start_time * 1e9 + sample * 100_000)) < 1e3
    # Every row exactly where it was sent; the lost round NaN and missing.
    want = ch1[first:sample + 500]
    assert np.array_equal(rec.volts[0], want, equal_nan=True)
    blocks = range(first // 500, (sample + 499) // 500 + 1)
    assert rec.missing.shape == (len(blocks), 1) and len(rec.receive_times) == len(blocks)
    assert list(rec.missing[:, 0]) == [b == LOST_ROUND for b in blocks]
    arrived = ~rec.missing[:, 0]
    assert list(rec.packet_counts[arrived]) == [b for b in blocks if b != LOST_ROUND]


def test_the_trigger_channel_recorded_too(board, replay):
    _, _, ch3 = replay
    rec = board.read(frames=1, channels=[3, 1],
                     trigger=korvat.Trigger(channel=3, edge="either", level=1.0, pre=0.15))
    p = rec.pre_samples
    assert rec.trigger_sample == 2000 and rec.volts.shape == (2, 1500 + 500)
    assert np.array_equal(rec.channel(3), ch3[500:2500])
    assert rec.channel(3)[p - 1] < 1.0 <= rec.channel(3)[p]


# hysteresis and holdoff, and the events they let through
REPEATS = [
    (0.0, 0.0, [1200, 1212, 1224]),   # after each 10-sample window the chatter fires again
    (1.0, 0.0, [1200, 2000, 5500]),   # a band wider than the chatter: once per pulse
    (0.0, 0.08, [1200, 5500, 9000]),  # 800 samples of holdoff pass the chatter and a pulse by
]


@pytest.mark.parametrize("hysteresis, holdoff, samples", REPEATS)
def test_captures_repeat(board, hysteresis, holdoff, samples):
    trigger = korvat.Trigger(channel=3, level=0.0, hysteresis=hysteresis, pre=0.05)
    got = list(board.captures(trigger, 0.001, repeat=3, holdoff=holdoff, channels=[1]))
    assert [r.trigger_sample for r in got] == samples
    assert all(r.volts.shape == (1, 510) for r in got)


def test_windows_of_consecutive_events_overlap(board, replay):
    _, ch1, _ = replay
    trigger = korvat.Trigger(channel=3, level=0.0, pre=0.05)
    got = list(board.captures(trigger, 0.001, repeat=2, channels=[1]))
    a, b = got
    assert (a.trigger_sample, b.trigger_sample) == (1200, 1212)
    # Each whole on its own, though they share most of their samples.
    assert np.array_equal(a.volts[0], ch1[700:1210])
    assert np.array_equal(b.volts[0], ch1[712:1222])


def test_no_trigger_in_time(board):
    never = korvat.Trigger(channel=3, level=9.5)  # the signal stays within +-2 V
    with pytest.raises(korvat.TriggerTimeoutError, match="no trigger within 0.3 s"):
        board.read(seconds=0.1, trigger=never, trigger_timeout=0.3)


def test_captures_end_when_no_more_events_come(board):
    # Until the time-out (repeat=0): every pulse of the replay, which then ends.
    once = korvat.Trigger(channel=3, level=0.0, hysteresis=1.0, pre=0.05)
    got = list(board.captures(once, 0.001, channels=[1], trigger_timeout=0.5, stall=10))
    assert [r.trigger_sample for r in got] == [1200, 2000, 5500, 9000]


BAD = [
    (lambda: korvat.Trigger(channel=0), "out of bounds"),
    (lambda: korvat.Trigger(channel=33), "out of bounds"),
    (lambda: korvat.Trigger(channel=True), "not a whole number"),
    (lambda: korvat.Trigger(channel=3, edge="up"), "rising, falling or either"),
    (lambda: korvat.Trigger(channel=3, level=float("nan")), "trigger level"),
    (lambda: korvat.Trigger(channel=3, level="2"), "must be a number"),
    (lambda: korvat.Trigger(channel=3, hysteresis=-0.1), "trigger hysteresis"),
    (lambda: korvat.Trigger(channel=3, pre=-1), "pre-trigger time"),
    (lambda: korvat.Trigger(channel=3, pre=float("inf")), "pre-trigger time"),
]


@pytest.mark.parametrize("make, message", BAD)
def test_bad_triggers(make, message):
    with pytest.raises(korvat.ParameterError, match=message):
        make()


def test_bad_capture_arguments(board):
    t = korvat.Trigger(channel=3)
    for call, message in [
        (lambda: board.read(trigger=t), "seconds or frames"),
        (lambda: board.read(seconds=1, frames=2, trigger=t), "not both"),
        (lambda: board.read(seconds=1, trigger_timeout=1), "needs a trigger"),
        (lambda: board.read(seconds=1, trigger=t, trigger_timeout=0), "trigger_timeout"),
        (lambda: board.captures(t, 0.1, repeat=-1), "repeat"),
        (lambda: board.captures(t, 0.1, holdoff=-1), "holdoff"),
        (lambda: board.captures("3:rising:0", 0.1), "korvat.Trigger"),
        (lambda: board.read(seconds=1, trigger=korvat.Trigger(channel=3, level=10.5)),
         "outside the range's -10 to 10 V"),
        (lambda: board.read(seconds=1, trigger=korvat.Trigger(channel=3, hysteresis=21)),
         "wider than the range"),
    ]:
        with pytest.raises(korvat.ParameterError, match=message):
            call()
