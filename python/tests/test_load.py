"""korvat.load: files written by `korvat acquire` read back value by value."""

import csv
import os
import shutil
import subprocess

import numpy as np
import pytest

import korvat

TOOL = os.environ.get("KORVAT_TOOL", "")
h5py = pytest.importorskip("h5py")

pytestmark = pytest.mark.skipif(not os.path.isfile(TOOL), reason="no korvat tool (KORVAT_TOOL)")

LABELS = ["--name", "1=inlet pressure", "--unit", "2=bar:2.5:0.1", "--note", "first run",
          "--note", "valve half open"]


def acquire(out, *extra):
    subprocess.run([TOOL, "acquire", "-c", "1-3", "--sim-seed", "7", "-o", str(out), *extra],
                   check=True, capture_output=True, timeout=60)
    return out


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("load")
    # Dropped frames: lost blocks read back as NaN and missing.
    acquire(d / "rec.csv", "-n", "8", "--sim-drop", "0.2", *LABELS)
    acquire(d / "rec.h5", "-n", "8", "--sim-drop", "0.2", *LABELS)
    for run in ("a", "b"):
        (d / run).mkdir()
        acquire(d / run / "run.h5", "-n", "6", "--split", "0.1")
    return d


def csv_volts(path):
    """The tool's CSV as rows: its volts columns, NaN for an empty cell."""
    with open(path, newline="") as f:
        rows = [r for r in csv.reader(f) if r and not r[0].startswith("#")]
    header, body = rows[0], rows[1:]
    cols = [k for k, h in enumerate(header) if h.endswith("[V]")]
    volts = np.array([[float(r[k]) if r[k] else np.nan for k in cols] for r in body])
    return [header[k] for k in cols], volts.T


def check_labels(rec):
    assert rec.channels == (1, 2, 3)
    assert rec.names == ("inlet pressure", "", "")
    assert rec.units == ("", "bar", "")
    assert rec.scales[1] == 2.5 and rec.offsets[1] == 0.1
    assert rec.notes == ("first run", "valve half open")
    assert rec.rate == 10000 and rec.range == 1 and rec.rate_code == 1
    assert rec.run_id and rec.start_time > 0


def check_missing(rec):
    lost = np.isnan(rec.volts).reshape(len(rec.channels), -1, 500)
    assert (lost.all(axis=2) == rec.missing.T).all() and (lost.any(axis=2) == lost.all(axis=2)).all()
    assert rec.missing.any(), "the fixture should lose some blocks"
    assert list(rec.stats.lost) == list(rec.missing.sum(axis=0))


def test_csv_reads_back_as_the_tool_wrote_it(files):
    rec = korvat.load(files / "rec.csv")
    header, volts = csv_volts(files / "rec.csv")
    assert header == ["ch1 inlet pressure [V]", "ch2 [V]", "ch3 [V]"]
    # The CSV's text is the float32 volts, printed to round trip.
    np.testing.assert_array_equal(rec.volts, volts.astype(np.float32))
    check_labels(rec)
    check_missing(rec)
    assert rec.files == (str(files / "rec.csv"),)


def test_hdf5_reads_back_as_h5py_sees_it(files):
    rec = korvat.load(str(files / "rec.h5"))
    with h5py.File(files / "rec.h5") as f:
        np.testing.assert_array_equal(rec.volts, f["volts"][:].T)
        assert list(rec.channels) == list(f.attrs["channels"])
        assert list(rec.names) == list(f.attrs["channel_names"])
        assert list(rec.units) == list(f.attrs["channel_units"])
        assert list(rec.notes) == list(f.attrs["notes"])
        assert rec.run_id == f.attrs["run_id"]
        assert rec.start_time == pytest.approx(f.attrs["start_time_ns"] / 1e9)
    check_labels(rec)
    check_missing(rec)


def test_scaled_gives_physical_values(files):
    rec = korvat.load(files / "rec.h5")
    v = rec.volts.astype(np.float64)
    np.testing.assert_array_equal(rec.scaled(2), v[1] * 2.5 + 0.1)
    np.testing.assert_array_equal(rec.scaled(1), v[0])  # a name, no unit: volts
    assert (rec.unit(1), rec.unit(2)) == ("V", "bar")
    with pytest.raises(KeyError, match="recorded: 1, 2, 3"):
        rec.scaled(4)


def test_split_run_joins_its_segments_in_order(files):
    rec = korvat.load(files / "a" / "run.h5")
    segs = sorted((files / "a").glob("run.*.h5"))
    assert len(segs) > 1 and rec.files == tuple(map(str, segs))
    parts = []
    for s in segs:
        with h5py.File(s) as f:
            parts.append(f["volts"][:].T)
    np.testing.assert_array_equal(rec.volts, np.concatenate(parts, axis=1))
    assert rec.missing.shape == (rec.samples // 500, 3)


@pytest.mark.parametrize("case, message", [
    ("gap", r"run\.0002\.h5 is missing"),
    ("mixed", r"run\.0002\.h5 is of another run than .*run\.0001\.h5 \(run_id"),
    ("none", r"no such file, nor segments .*run\.0001\.h5"),
    ("skip", r"run\.0002\.h5 does not go on from .*run\.0001\.h5 \(its first round is 4, not 2\)"),
    ("text", r"is not a korvat recording"),
])
def test_refused_with_one_clear_line(files, tmp_path, case, message):
    segs = sorted((files / "a").glob("run.*.h5"))
    if case == "gap":
        for s in segs[:1] + segs[2:]:
            shutil.copy(s, tmp_path)
    elif case == "mixed":
        shutil.copy(segs[0], tmp_path)
        shutil.copy(sorted((files / "b").glob("run.*.h5"))[1], tmp_path)
    elif case == "skip":
        # A segment of the run, numbered as if it came next: its rounds would shift.
        shutil.copy(segs[0], tmp_path)
        shutil.copy(segs[2], tmp_path / "run.0002.h5")
    elif case == "text":
        (tmp_path / "run.h5").write_text("hello\n")
    with pytest.raises(korvat.KorvatError, match=message) as e:
        korvat.load(tmp_path / "run.h5")
    assert "\n" not in str(e.value)
