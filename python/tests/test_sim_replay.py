"""korvat.Simulator(replay=...): a recording played back is recorded again
bit for bit, lost rounds where they were; a file that is no recording of
codes is refused, naming the first bad cell."""

import numpy as np
import pytest

import korvat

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
    with pytest.raises(korvat.ParameterError, match="does not say its range"):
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
