"""korvat.Simulator(replay=...): a recording played back is recorded again
bit for bit, lost rounds where they were, read by the files library as
korvat.load reads it; a file that is no recording of codes is refused,
naming the first bad cell."""

import os
import subprocess

import numpy as np
import pytest

import korvat

TOOL = os.environ.get("KORVAT_TOOL", "")
needs_tool = pytest.mark.skipif(not os.path.isfile(TOOL), reason="no korvat tool (KORVAT_TOOL)")

CHANNELS = [1, 4, 32]
LOST = (2, 5)  # rounds lost whole


def recorded(range_code):
    """Eight blocks of CHANNELS at rate code 2 from the simulator, two rounds lost."""
    with korvat.Simulator(pacing="ack", rounds=8, di_period=0) as sim:
        with korvat.Board(sim.address, port=sim.port, rate=2, range=range_code) as board:
            rec = board.read(frames=8, channels=CHANNELS)
    volts = rec.volts.copy()
    for r in LOST:
        volts[:, r * 500 : (r + 1) * 500] = np.nan
    return volts, rec.rate


def write_csv(path, volts, rate, range_code, say_range=True):
    lines = [f"# sample_rate_hz: {rate}"]
    if say_range:
        lines.append(f"# range_code: {range_code}")
    lines.append("time [s]," + ",".join(f"ch{c} [V]" for c in CHANNELS))
    for s in range(volts.shape[1]):
        cells = ["" if np.isnan(v) else repr(float(v)) for v in volts[:, s]]
        lines.append(",".join([repr(s / rate)] + cells))
    path.write_text("\n".join(lines) + "\n")


def write_h5(path, volts, rate, range_code):
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "w") as f:
        f["volts"] = volts.T.astype(np.float32)
        f["time"] = np.arange(volts.shape[1]) / rate
        f.attrs["channels"] = np.array(CHANNELS, dtype=np.int32)
        f.attrs["sample_rate_hz"] = float(rate)
        f.attrs["range_code"] = float(range_code)


@pytest.mark.parametrize("range_code", [0, 1, 2])
@pytest.mark.parametrize("form", ["csv", "csv without range", "hdf5"])
def test_a_replay_is_recorded_bit_for_bit(tmp_path, range_code, form):
    volts, rate = recorded(range_code)
    path = tmp_path / ("rec.h5" if form == "hdf5" else "rec.csv")
    if form == "hdf5":
        write_h5(path, volts, rate, range_code)
    else:
        write_csv(path, volts, rate, range_code, say_range=form == "csv")
    given = range_code if form == "csv without range" else None
    with korvat.Simulator(pacing="ack", di_period=0, replay=path, replay_range=given) as sim:
        with korvat.Board(sim.address, port=sim.port, rate=2, range=range_code) as board:
            again = board.read(frames=8, channels=CHANNELS, stall=2)
    assert again.volts.shape == volts.shape
    assert np.array_equal(again.volts.view(np.uint32), volts.view(np.uint32))
    assert list(np.flatnonzero(again.missing.all(axis=1))) == list(LOST)


def test_a_replay_loops_with_the_count_going_on(tmp_path):
    volts, rate = recorded(1)
    path = tmp_path / "rec.csv"
    write_csv(path, volts, rate, 1)
    with korvat.Simulator(pacing="ack", di_period=0, replay=path, loop=True) as sim:
        with korvat.Board(sim.address, port=sim.port, rate=2, range=1) as board:
            again = board.read(frames=16, channels=CHANNELS, stall=2)
    assert list(np.flatnonzero(again.missing.all(axis=1))) == [2, 5, 10, 13]
    twice = np.concatenate([volts, volts], axis=1)
    assert np.array_equal(again.volts.view(np.uint32), twice.view(np.uint32))


def test_refuses_what_is_no_recording_of_codes(tmp_path):
    volts, rate = recorded(1)
    volts[1, 1734] += 1e-5  # between two codes
    path = tmp_path / "rec.csv"
    write_csv(path, volts, rate, 1)
    with pytest.raises(korvat.ParameterError, match="line 1738: ch4 .* is not a code's volts"):
        korvat.Simulator(replay=path)
    write_csv(path, volts, rate, 1, say_range=False)
    with pytest.raises(korvat.ParameterError, match="does not say its range: give replay_range"):
        korvat.Simulator(replay=path)
    with pytest.raises(korvat.ParameterError, match="cannot read"):
        korvat.Simulator(replay=tmp_path / "missing.csv")
    h5 = tmp_path / "rec.h5"
    write_h5(h5, volts, rate, 1)
    with pytest.raises(korvat.ParameterError, match="volts row 1734, ch4"):
        korvat.Simulator(replay=h5)
    with pytest.raises(korvat.ParameterError, match="recorded in range 1, not 2"):
        korvat.Simulator(replay=h5, replay_range=2)
    h5py = pytest.importorskip("h5py")
    with h5py.File(h5, "r+") as f:
        f["time"][7] += 0.4 / rate  # before the bad cell
    with pytest.raises(korvat.ParameterError, match="time of row 7 is not a sample's time"):
        korvat.Simulator(replay=h5)


@pytest.fixture(scope="module")
def instrument(tmp_path_factory):
    """An instrument file and its CSV twin from `korvat acquire` with two
    simulated boards of different signals."""
    d = tmp_path_factory.mktemp("instrument")
    for out in ("inst.h5", "inst.csv"):
        sims = [korvat.Simulator(pacing="ack", rounds=8, di_period=0, seed=s) for s in (3, 4)]
        try:
            args = [TOOL, "acquire", "-R", "2", "-r", "2", "-c", "1,4,32", "-n", "8", "-q",
                    "-o", str(d / out)]
            for sim in sims:
                args += ["-b", f"{sim.address}:{sim.port}"]
            subprocess.run(args, check=True, capture_output=True, timeout=60)
        finally:
            for sim in sims:
                sim.close()
    return d


@needs_tool
@pytest.mark.parametrize("name", ["inst.h5", "inst.csv"])
def test_an_instrument_board_replays_as_korvat_load_reads_it(instrument, name):
    path = instrument / name
    played = []
    for group in ("board1", "board2"):
        with korvat.Simulator(pacing="ack", di_period=0, replay=path, replay_group=group) as sim:
            with korvat.Board(sim.address, port=sim.port, rate=2, range=2) as board:
                again = board.read(frames=8, channels=CHANNELS, stall=2)
        loaded = korvat.load(path, group=group)
        assert again.volts.shape == loaded.volts.shape
        assert np.array_equal(again.volts.view(np.uint32), loaded.volts.view(np.uint32))
        played.append(again.volts)
    assert not np.array_equal(played[0], played[1])  # each group its own board
    with pytest.raises(korvat.ParameterError,
                       match=r"holds 2 boards: choose one with replay_group='board1' \.\. 'board2'"):
        korvat.Simulator(replay=path)


@needs_tool
def test_refuses_what_cannot_be_replayed_in_one_line(instrument, tmp_path):
    subprocess.run([TOOL, "acquire", "-c", "4-6", "--trigger", "5:falling:0", "--pre", "0.01",
                    "--seconds", "0.02", "-q", "-o", str(tmp_path / "cap.h5")],
                   check=True, capture_output=True, timeout=60)
    (tmp_path / "junk.h5").write_bytes(b"\x89HDF\r\n\x1a\n" + bytes(100))
    one = instrument / "inst.board1.csv"
    cases = [
        (dict(replay=tmp_path / "cap.h5"), "is a triggered capture .*: it cannot be replayed"),
        (dict(replay=tmp_path / "junk.h5"), r"junk\.h5"),
        (dict(replay=one, replay_group="board1"),
         r"one board's recording, not an instrument's: .* \(leave out replay_group\)"),
        (dict(replay=instrument / "inst.h5", replay_group="board3"),
         r"no group board3: it holds 2 boards \(board1\.\.board2\)"),
        (dict(replay=instrument / "inst.h5", replay_group="../x"), r"no group \.\./x"),
        (dict(replay=instrument / "inst.csv", replay_group="../x"),
         r"a group is board1, board2, \.\.\., not"),
        (dict(replay=instrument / "inst.h5", replay_group=1), "replay_group must be a str"),
        (dict(replay=one, replay_range="1"), "replay_range must be a range code"),
        (dict(replay=one, replay_range=-1), "replay_range must be a range code 0-2, not -1"),
        (dict(replay_group="board1"), "replay_range and replay_group go with replay"),
    ]
    for kwargs, message in cases:
        with pytest.raises(korvat.ParameterError, match=message) as e:
            korvat.Simulator(**kwargs)
        assert "\n" not in str(e.value)
