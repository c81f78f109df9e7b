"""korvat.load: files written by `korvat acquire` read back value by value."""

import csv
import os
import re
import shutil
import signal
import socket
import subprocess
import time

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


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    """Triggered captures of channel 5 (a square wave): one HDF5 with lost
    blocks in its window, two CSV events of one run."""
    d = tmp_path_factory.mktemp("captures")
    trig = ["-c", "4-6", "--trigger", "5:falling:0", "--pre", "0.0123", "--seconds", "0.0456"]
    subprocess.run([TOOL, "acquire", "--sim-seed", "2", "--sim-drop", "0.2", *trig, "-o",
                    str(d / "cap.h5")], check=True, capture_output=True, timeout=60)
    subprocess.run([TOOL, "acquire", "--sim-seed", "7", *trig, "--hysteresis", "0.5", "--repeat",
                    "2", "-o", str(d / "ev.csv")], check=True, capture_output=True, timeout=60)
    return d


def csv_meta(path):
    with open(path) as f:
        return dict(line[2:].rstrip("\n").split(": ", 1) for line in f if line.startswith("# "))


def check_window(rec, trigger_sample, offset, rate):
    """The window's place: pre samples before the trigger sample, starting
    offset samples into its first block, one per-block entry per block."""
    assert rec.pre_samples == round(rec.trigger.pre * rate) == 123
    assert rec.first_sample_offset == offset
    first = trigger_sample - rec.pre_samples
    assert rec.first_block == first // 500 and first % 500 == offset
    blocks = (offset + rec.samples - 1) // 500 + 1
    assert rec.missing.shape == (blocks, len(rec.channels))
    assert rec.receive_times.shape == rec.packet_counts.shape == (blocks,)
    assert rec.samples == 123 + 456
    np.testing.assert_array_equal(rec.times, (np.arange(rec.samples) - 123) / rate)


def test_triggered_hdf5_capture_reads_back_as_h5py_sees_it(captures):
    rec = korvat.load(captures / "cap.h5")
    with h5py.File(captures / "cap.h5") as f:
        a = f.attrs
        assert rec.trigger == korvat.Trigger(channel=5, edge="falling", level=0.0, pre=0.0123)
        assert (rec.trigger_sample, rec.trigger_time_ns) == (a["trigger_sample"],
                                                             a["trigger_time_ns"])
        check_window(rec, int(a["trigger_sample"]), int(a["first_sample_offset"]), rec.rate)
        np.testing.assert_array_equal(rec.volts, f["volts"][:].T)
        np.testing.assert_array_equal(rec.times, f["time"][:])
        assert list(f["round"][:]) == list(range(rec.first_block, rec.first_block +
                                                 rec.missing.shape[0]))
        check_rounds(rec, f)
    assert rec.missing.any(), "the fixture should lose a block in its window"
    lost = np.isnan(rec.volts)
    for k, block in enumerate(rec.missing):  # the window's part of each block
        lo = max(0, k * 500 - rec.first_sample_offset)
        hi = min(rec.samples, (k + 1) * 500 - rec.first_sample_offset)
        assert (lost[:, lo:hi].all(axis=1) == block).all() and (lost[:, lo:hi].any(axis=1) == block).all()


def test_triggered_csv_captures_read_back_as_the_tool_wrote_them(captures):
    for name in ("ev.0001.csv", "ev.0002.csv"):
        rec = korvat.load(captures / name)
        meta = csv_meta(captures / name)
        assert rec.trigger == korvat.Trigger(channel=5, edge="falling", level=0.0,
                                             hysteresis=0.5, pre=0.0123)
        assert rec.trigger_sample == int(meta["trigger_sample"])
        assert rec.trigger_time_ns == int(meta["trigger_time_ns"])
        check_window(rec, rec.trigger_sample, int(meta["first_sample_offset"]), rec.rate)
        _, volts = csv_volts(captures / name)
        np.testing.assert_array_equal(rec.volts, volts.astype(np.float32))
        with open(captures / name) as f:
            t = [float(r[0]) for r in csv.reader(f) if r and r[0][:1] not in "#t"]
        np.testing.assert_array_equal(rec.times, t)
    # Two events of one run are two captures, never joined as segments.
    with pytest.raises(korvat.KorvatError, match=r"a triggered capture is read one file at a time"):
        korvat.load(captures / "ev.csv")


def _attr(name, value):
    def edit(f):
        f.attrs[name] = value
    return edit


@pytest.mark.parametrize("edit, message", [
    (_attr("first_sample_offset", np.int64(0)),
     r"its rows begin at position \d+ of their round, not at its first_sample_offset 0"),
    # Its rows would begin before the run did.
    (_attr("trigger_sample", np.uint64(5)), r"time of row 0 is not a sample's time"),
    (_attr("trigger_edge", "sideways"), r"trigger_edge is not rising, falling or either"),
    (_attr("pre_trigger_s", 1e9), r"pre_trigger_s is out of bounds"),
    (lambda f: f.attrs.__delitem__("trigger_level_v"), r"attributes .* come together"),
])
def test_triggered_capture_whose_facts_do_not_fit_is_refused(captures, tmp_path, edit, message):
    path = tmp_path / "cap.h5"
    shutil.copy(captures / "cap.h5", path)
    with h5py.File(path, "r+") as f:
        edit(f)
    with pytest.raises(korvat.KorvatError, match=message) as e:
        korvat.load(path)
    assert "\n" not in str(e.value) and str(path) in str(e.value)


@pytest.mark.parametrize("facts", ["root", "group"])
def test_triggered_capture_of_an_instrument_board_reads_back(captures, tmp_path, facts):
    own = GROUP_ATTRS + (TRIGGER_ATTRS if facts == "group" else ())
    path = instrument(tmp_path / "icap.h5", [captures / "cap.h5"] * 2, own)
    one = korvat.load(captures / "cap.h5")
    rec = korvat.load(path, group="board2")
    np.testing.assert_array_equal(rec.volts, one.volts)
    np.testing.assert_array_equal(rec.missing, one.missing)
    assert (rec.trigger, rec.trigger_sample, rec.first_sample_offset, rec.pre_samples) == (
        one.trigger, one.trigger_sample, one.first_sample_offset, one.pre_samples)
    with h5py.File(path) as f:
        np.testing.assert_array_equal(rec.times, f["board2"]["time"][:])


def test_an_instruments_capture_files_are_chosen_by_group(captures, tmp_path):
    # korvat acquire -b A -b B --trigger writes a capture file per board.
    for k in (1, 2):
        shutil.copy(captures / "cap.h5", tmp_path / f"icap.board{k}.h5")
    rec = korvat.load(tmp_path / "icap.h5", group="board2")
    assert rec.files == (str(tmp_path / "icap.board2.h5"),) and rec.trigger is not None
    with pytest.raises(korvat.KorvatError, match=r"icap\.h5 holds 2 boards: choose one with group="):
        korvat.load(tmp_path / "icap.h5")


def test_plot_draws_a_capture_and_sim_refuses_to_play_it(captures, tmp_path):
    r = subprocess.run([TOOL, "plot", str(captures / "cap.h5"), "--no-png", "--end", "0", "-o",
                        str(tmp_path / "cap.svg")], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    r = subprocess.run([TOOL, "sim", "--replay", str(captures / "ev.0001.csv"), "--seconds",
                        "0.1"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and "is a triggered capture" in r.stderr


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


def check_rounds(rec, f):
    """The per-round arrays as Board.read gives them, from the file's datasets."""
    ns = f["receive_time_ns"][:]
    np.testing.assert_array_equal(rec.receive_time_ns, ns)
    assert ((ns == 0) == rec.missing).all()
    latest = ns.max(axis=1)
    start = int(f.attrs["start_time_ns"])
    # Whole rounds lost have no time; the others their latest block's.
    want = np.where(latest > 0, (latest - start) / 1e9, np.nan)
    np.testing.assert_array_equal(rec.receive_times, want)
    np.testing.assert_array_equal(rec.packet_counts, f["pkg_count"][:])
    np.testing.assert_array_equal(rec.timer_marks, f["timer_mark"][:])
    assert rec.packet_counts.dtype == np.uint32 and rec.timer_marks.dtype == np.uint32
    assert rec.time is None


def test_hdf5_per_round_data_reads_back_as_h5py_sees_it(files):
    rec = korvat.load(files / "rec.h5")
    with h5py.File(files / "rec.h5") as f:
        check_rounds(rec, f)
        assert (f["pkg_count"][:] > 0).any() and np.isfinite(rec.receive_times).any()


def test_split_run_joins_its_per_round_data(files):
    rec = korvat.load(files / "a" / "run.h5")
    parts = {k: [] for k in ("receive_time_ns", "pkg_count", "timer_mark", "round")}
    for s in sorted((files / "a").glob("run.*.h5")):
        with h5py.File(s) as f:
            for k in parts:
                parts[k].append(f[k][:])
    assert list(np.concatenate(parts["round"])) == list(range(rec.samples // 500))
    np.testing.assert_array_equal(rec.receive_time_ns, np.concatenate(parts["receive_time_ns"]))
    np.testing.assert_array_equal(rec.packet_counts, np.concatenate(parts["pkg_count"]))
    np.testing.assert_array_equal(rec.timer_marks, np.concatenate(parts["timer_mark"]))


def _flip_lost(f):
    lost = f["lost"][:]
    lost[0, 0] ^= 1
    f["lost"][...] = lost


def _shuffle_rounds(f):
    r = f["round"][:]
    f["round"][...] = r[::-1]


def _short_counts(f):
    n = f["pkg_count"].shape[0]
    del f["pkg_count"]
    f["pkg_count"] = np.zeros(n - 1, dtype=np.uint32)


def _more_rounds(f):
    # An entry for a round the volts hold no rows for: nothing to read it by.
    r = f["round"][:]
    del f["round"]
    f["round"] = np.append(r, r[-1] + 1)


def _wide_lost(f):
    n = f["lost"].shape[0]
    del f["lost"]
    f["lost"] = np.zeros((n, 4), dtype=np.uint8)


@pytest.mark.parametrize("edit, message", [
    (_flip_lost, r"round 0 ch1 is (not )?lost in dataset lost but (has|lacks) its volts"),
    (_shuffle_rounds, r"dataset round entry 1 \(\d+\) is not a round of the volts after"),
    (_short_counts, r"dataset pkg_count holds \d+ rows where the volts give \d+"),
    (_wide_lost, r"dataset lost has 4 columns for 3 channels"),
    (_more_rounds, r"dataset round holds \d+ rows where the volts give \d+"),
])
def test_per_round_data_that_contradicts_the_volts_is_refused(files, tmp_path, edit, message):
    path = tmp_path / "rec.h5"
    shutil.copy(files / "rec.h5", path)
    with h5py.File(path, "r+") as f:
        edit(f)
    with pytest.raises(korvat.KorvatError, match=message) as e:
        korvat.load(path)
    assert "\n" not in str(e.value) and str(path) in str(e.value)


@pytest.mark.parametrize("name", ["sample_rate_hz", "range_code"])
def test_an_attribute_of_several_values_where_one_belongs_is_refused(files, tmp_path, name):
    path = tmp_path / "rec.h5"
    shutil.copy(files / "rec.h5", path)
    with h5py.File(path, "r+") as f:
        f.attrs[name] = np.array([f.attrs[name]] * 2)
    with pytest.raises(korvat.KorvatError, match=rf"rec\.h5 cannot be replayed: its {name} is not "
                                                 r"one number"):
        korvat.load(path)


def test_plot_refuses_a_run_id_of_several_texts_in_one_line(files, tmp_path):
    path = tmp_path / "rec.h5"
    shutil.copy(files / "rec.h5", path)
    with h5py.File(path, "r+") as f:
        f.attrs["run_id"] = [f.attrs["run_id"]] * 3
    r = subprocess.run([TOOL, "plot", str(path), "--no-png", "-o", str(tmp_path / "rec.svg")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and r.stderr.count("\n") == 1 and "run_id" in r.stderr, r.stderr


GROUP_ATTRS = ("channels", "channel_names", "channel_units", "channel_scales", "channel_offsets",
               "board", "simulated")


TRIGGER_ATTRS = ("trigger_channel", "trigger_edge", "trigger_level_v", "trigger_hysteresis_v",
                 "pre_trigger_s", "trigger_sample", "trigger_time_ns", "first_sample_offset")


def instrument(path, boards, own=GROUP_ATTRS):
    """An instrument file as the agreed layout has it, made from one board's
    files with h5py: what is common at the root, a group per board holding
    its datasets, its own attributes and a time on the common timeline
    (not on the board's sample grid)."""
    with h5py.File(path, "w") as out:
        for k, src in enumerate(boards, 1):
            with h5py.File(src) as f:
                if k == 1:
                    for name, value in f.attrs.items():
                        if name not in own:
                            out.attrs[name] = value
                g = out.create_group(f"board{k}")
                for name in ("volts", "round", "lost", "receive_time_ns", "pkg_count",
                             "timer_mark", "channel"):
                    g[name] = f[name][:]
                for name in own:
                    if name in f.attrs:
                        g.attrs[name] = f.attrs[name]
                g["time"] = f["time"][:] * (1 + 50e-6 * k) + 1.3e-3 * k
                g.attrs["time_origin_ns"] = np.int64(f.attrs["start_time_ns"])
        out.attrs["boards"] = np.int64(len(boards))
        out.attrs["start_skew_ns"] = np.int64(1234)
    return path


def instrument_csv(base, boards):
    """An instrument's CSV as the agreed layout has it: a file per board
    (NAME.boardK.csv), its "# board: K of N" lines and its time column on
    the common timeline; made from one board's CSV files."""
    times = []
    for k, src in enumerate(boards, 1):
        lines = src.read_text().splitlines()
        at = next(i for i, line in enumerate(lines) if line.startswith("# board:"))
        lines[at:at + 1] = [f"# board: {k} of {len(boards)}", f"# board_address: 127.0.0.{k}:700{k}",
                            "# start_skew_ns: 1234", f"# time_origin_ns: {k}000"]
        head = next(i for i, line in enumerate(lines) if line.startswith("time"))
        t = []
        for i in range(head + 1, len(lines)):
            cells = lines[i].split(",")
            t.append(float(cells[0]) * (1 + 50e-6 * k) + 1.3e-3 * k)
            cells[0] = repr(t[-1])
            lines[i] = ",".join(cells)
        (base.parent / f"{base.stem}.board{k}.csv").write_text("\n".join(lines) + "\n")
        times.append(np.array(t))
    return times


def test_instrument_csv_board_reads_back_as_the_tool_wrote_it(files, tmp_path):
    base = tmp_path / "inst.csv"
    times = instrument_csv(base, [files / "rec.csv", files / "rec.csv"])
    one = korvat.load(files / "rec.csv")
    for rec in (korvat.load(base, group="board2"), korvat.load(tmp_path / "inst.board2.csv")):
        np.testing.assert_array_equal(rec.volts, one.volts)
        np.testing.assert_array_equal(rec.missing, one.missing)
        np.testing.assert_array_equal(rec.times, times[1])
        assert rec.board_address == "127.0.0.2:7002" and rec.time_origin_ns == 2000
        assert rec.files == (str(tmp_path / "inst.board2.csv"),)
    with pytest.raises(korvat.KorvatError,
                       match=r"inst\.csv holds 2 boards: choose one with group='board1' \.\. 'board2'"):
        korvat.load(base)
    r = subprocess.run([TOOL, "plot", str(base), "--group", "board1", "--no-png", "-o",
                        str(tmp_path / "b1.svg")], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert f"{times[0][-1] - times[0][0]:.3g} s" in (tmp_path / "b1.svg").read_text()


def test_instrument_group_reads_back_as_h5py_sees_it(files, tmp_path):
    path = instrument(tmp_path / "inst.h5", [files / "rec.h5", files / "a" / "run.0001.h5"])
    for k, src in ((1, files / "rec.h5"), (2, files / "a" / "run.0001.h5")):
        rec = korvat.load(path, group=f"board{k}")
        one = korvat.load(src)
        np.testing.assert_array_equal(rec.volts, one.volts)
        np.testing.assert_array_equal(rec.missing, one.missing)
        assert (rec.channels, rec.names, rec.rate) == (one.channels, one.names, one.rate)
        with h5py.File(path) as f:
            assert list(rec.notes) == list(f.attrs["notes"])  # the instrument's, at the root
            g = f[f"board{k}"]
            np.testing.assert_array_equal(rec.time, g["time"][:])
            np.testing.assert_array_equal(rec.times, g["time"][:])
            np.testing.assert_array_equal(rec.receive_time_ns, g["receive_time_ns"][:])
            np.testing.assert_array_equal(rec.packet_counts, g["pkg_count"][:])
            assert rec.time_origin_ns == g.attrs["time_origin_ns"]
            assert rec.board_address == g.attrs["board"]


@pytest.mark.parametrize("group, message", [
    (None, r"inst\.h5 holds 2 boards: choose one with group='board1' \.\. 'board2'"),
    ("board3", r"inst\.h5: no group board3: it holds 2 boards \(board1\.\.board2\)"),
    ("/board1", r"no group /board1: it holds 2 boards"),
    ("board01", r"no group board01"),
])
def test_instrument_file_needs_one_of_its_groups(files, tmp_path, group, message):
    path = instrument(tmp_path / "inst.h5", [files / "rec.h5", files / "rec.h5"])
    with pytest.raises(korvat.KorvatError, match=message) as e:
        korvat.load(path, group=group)
    assert "\n" not in str(e.value)


def test_group_whose_datasets_only_say_they_are_long_is_refused_at_its_first_bad_row(tmp_path):
    """A few KB stating 2**36 rounds in chunks never written: the refusal
    comes at the first row out of order, not after taking memory for every
    round the file states."""
    path = tmp_path / "long.h5"
    rounds = 1 << 36
    with h5py.File(path, "w") as f:
        f.attrs["boards"] = np.int64(1)
        g = f.create_group("board1")
        g.create_dataset("volts", shape=(rounds * 500, 1), dtype="f4", chunks=(500, 1))
        g.create_dataset("time", shape=(rounds * 500,), dtype="f8", chunks=(500,))
        g.create_dataset("round", shape=(rounds,), dtype="u8", chunks=(1024,))
        g.attrs.update({"channels": np.array([1]), "sample_rate_hz": 1000.0, "range_code": 1.0})
    with pytest.raises(korvat.KorvatError, match=r"group board1 cannot be replayed: row 500: "):
        korvat.load(path, group="board1")


@pytest.mark.parametrize("name", ["rec.h5", "rec.csv"])
def test_a_group_of_a_single_board_file_is_refused(files, name):
    with pytest.raises(korvat.KorvatError, match=r"(not an instrument's|holds one board).*leave out"):
        korvat.load(files / name, group="board1")


def test_plot_draws_one_group_and_names_the_groups_without_one(files, tmp_path):
    path = instrument(tmp_path / "inst.h5", [files / "rec.h5", files / "rec.h5"])
    r = subprocess.run([TOOL, "plot", str(path), "--group", "board2", "--no-png", "-o",
                        str(tmp_path / "b2.svg")], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    svg = (tmp_path / "b2.svg").read_text()
    assert "inst.h5 board2: 3 channels" in svg and "inlet pressure" in svg
    with h5py.File(path) as f:  # drawn on the common timeline
        t = f["board2"]["time"][:]
    assert f"{t[-1] - t[0]:.3g} s" in svg
    for args in ([], ["--group", "board9"]):
        r = subprocess.run([TOOL, "plot", str(path), "--no-png", *args], capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 1 and len(r.stderr.strip().splitlines()) == 1, r.stderr
        assert ("choose one with --group board1..board2" in r.stderr if not args
                else "no group board9: it holds 2 boards" in r.stderr), r.stderr


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_sim_replays_one_group_of_an_instrument_file(files, tmp_path):
    src = files / "a" / "run.0001.h5"
    path = instrument(tmp_path / "inst.h5", [files / "rec.h5", src])
    r = subprocess.run([TOOL, "sim", "--replay", str(path)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 1 and "holds 2 boards: choose one with --group" in r.stderr
    port = free_port()
    sim = subprocess.Popen([TOOL, "sim", "--replay", str(path), "--group", "board2", "--port",
                            str(port), "--pacing", "ack"], stdout=subprocess.PIPE, text=True)
    try:
        assert "simulated board at" in sim.stdout.readline()
        want = korvat.load(src)
        with korvat.Board("127.0.0.1", port=port, rate=want.rate_code, range=want.range) as board:
            got = board.read(frames=want.samples // 500, channels=list(want.channels), stall=5)
    finally:
        sim.terminate()
        sim.wait(timeout=30)
    np.testing.assert_array_equal(got.volts, want.volts)


def test_instrument_files_from_acquire_read_back_board_by_board(tmp_path):
    with korvat.Simulator() as one, korvat.Simulator() as two:
        boards = ["-b", f"{one.address}:{one.port}", "-b", f"{two.address}:{two.port}"]
        for out, extra in (("inst.h5", ["-n", "6"]), ("inst.csv", ["-n", "10", "--split", "0.25"])):
            subprocess.run([TOOL, "acquire", *boards, "-c", "1-3", "-q", *extra, "-o",
                            str(tmp_path / out)], check=True, capture_output=True, timeout=60)
    for k in (1, 2):
        rec = korvat.load(tmp_path / "inst.h5", group=f"board{k}")
        with h5py.File(tmp_path / "inst.h5") as f:
            g = f[f"board{k}"]
            np.testing.assert_array_equal(rec.volts, g["volts"][:].T)
            np.testing.assert_array_equal(rec.times, g["time"][:])
            np.testing.assert_array_equal(rec.receive_time_ns, g["receive_time_ns"][:])
            np.testing.assert_array_equal(rec.packet_counts, g["pkg_count"][:])
            assert rec.board_address == g.attrs["board"] == f.attrs["board_addresses"][k - 1]
            assert rec.time_origin_ns == g.attrs["time_origin_ns"]
            assert rec.run_id == f.attrs["run_id"]
        rec = korvat.load(tmp_path / "inst.csv", group=f"board{k}")
        segs = sorted(tmp_path.glob(f"inst.board{k}.*.csv"))
        assert len(segs) == 2 and rec.files == tuple(map(str, segs))
        volts = np.concatenate([csv_volts(s)[1] for s in segs], axis=1)
        np.testing.assert_array_equal(rec.volts, volts.astype(np.float32))
        t = []
        for s in segs:
            with open(s) as f:
                t += [float(r[0]) for r in csv.reader(f) if r and r[0][:1] not in "#t"]
        np.testing.assert_array_equal(rec.times, t)
    for name in ("inst.h5", "inst.csv"):
        with pytest.raises(korvat.KorvatError, match=r"holds 2 boards: choose one with group="):
            korvat.load(tmp_path / name)


def test_split_instrument_hdf5_from_acquire_reads_back_board_by_board(tmp_path):
    # Board 2 falls silent for good after 6 rounds (0.3 s): its groups in
    # the later segments are empty, and the segment it stopped in is
    # complete while board 1 records on.
    split = 0.2
    with korvat.Simulator() as one, korvat.Simulator(die_at=6) as two:
        run = subprocess.Popen([TOOL, "acquire", "-b", f"{one.address}:{one.port}", "-b",
                                f"{two.address}:{two.port}", "-c", "1-3", "--continuous",
                                "--split", str(split), "--stall", "0.3", "-q", "-o",
                                str(tmp_path / "inst.h5")], stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 30
            while not (tmp_path / "inst.0004.h5").exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            assert run.poll() is None and (tmp_path / "inst.0002.h5").exists()
        finally:
            run.send_signal(signal.SIGINT)
            err = run.communicate(timeout=30)[1]
    assert run.returncode == 3 and "board 2 (" in err, err
    segs = sorted(tmp_path.glob("inst.*.h5"))
    assert [s.name for s in segs] == [f"inst.{j:04d}.h5" for j in range(1, len(segs) + 1)]
    assert len(segs) >= 4 and not (tmp_path / "inst.h5").exists()
    parts = {1: [], 2: []}
    for j, s in enumerate(segs):
        with h5py.File(s) as f:
            assert f.attrs["boards"] == 2 and sorted(f) == ["board1", "board2"]
            with h5py.File(segs[0]) as first:
                for a in ("run_id", "time_origin_ns", "start_skew_ns", "start_time_ns"):
                    assert f.attrs[a] == first.attrs[a], a
            for k in (1, 2):
                g = f[f"board{k}"]
                t, rounds = g["time"][:], g["round"][:]
                assert g["volts"].shape == (len(t), 3) and len(rounds) * 500 == len(t)
                # Each round where its first sample's time falls, give or take
                # the fit's change since the round was written.
                firsts = t[::500]
                assert np.all(firsts >= j * split - 1e-3) and np.all(firsts < (j + 1) * split + 1e-3)
                parts[k].append((g["volts"][:].T, t, g["receive_time_ns"][:]))
    for k in (1, 2):
        volts = np.concatenate([p[0] for p in parts[k]], axis=1)
        t = np.concatenate([p[1] for p in parts[k]])
        assert volts.shape[1] == (6 * 500 if k == 2 else len(t)) and np.all(np.diff(t) > 0)
        rec = korvat.load(tmp_path / "inst.h5", group=f"board{k}")
        np.testing.assert_array_equal(rec.volts, volts)
        np.testing.assert_array_equal(rec.times, t)
        np.testing.assert_array_equal(rec.receive_time_ns,
                                      np.concatenate([p[2] for p in parts[k]]))
        # The segments it has rows in.
        assert rec.files == tuple(str(s) for s, p in zip(segs, parts[k]) if len(p[1]))
    with pytest.raises(korvat.KorvatError, match=r"holds 2 boards: choose one with group="):
        korvat.load(tmp_path / "inst.h5")
    p = subprocess.run([TOOL, "plot", str(tmp_path / "inst.h5"), "--group", "board1", "-o",
                        str(tmp_path / "inst.svg")], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr


def test_csv_keeps_no_per_round_data(files):
    rec = korvat.load(files / "rec.csv")
    rounds = rec.samples // 500
    assert rec.receive_time_ns is None and rec.time is None
    assert np.isnan(rec.receive_times).all() and rec.receive_times.shape == (rounds,)
    assert not rec.packet_counts.any() and rec.packet_counts.shape == (rounds,)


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


def test_instrument_csv_board_that_stalls_and_resumes_has_every_round_in_its_place(tmp_path):
    # Board 2 falls silent before its round 8 for 0.5 s, less than the stall
    # time-out, and resumes where its clock is: the rounds it never sent are
    # rows with empty cells, so each row is where its sample is.
    with korvat.Simulator() as one, korvat.Simulator(stall_at=8, stall_for=0.5) as two:
        r = subprocess.run([TOOL, "acquire", "-b", f"{one.address}:{one.port}", "-b",
                            f"{two.address}:{two.port}", "-c", "1-2", "-n", "30", "-o",
                            str(tmp_path / "run.csv")], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    steady = korvat.load(tmp_path / "run.csv", group="board1")
    stalled = korvat.load(tmp_path / "run.csv", group="board2")
    assert steady.samples == stalled.samples == 30 * 500
    # The truth per round: board 2's summary counts the rounds it lost, and
    # they are one stretch from round 8, with every round after it whole.
    lost_frames = int(re.search(r"frames: \d+ received, (\d+) lost",
                                r.stdout.split("board 2 of 2")[1]).group(1))
    assert stalled.missing.shape == (30, 2)
    gone = np.flatnonzero(stalled.missing.all(axis=1))
    assert len(gone) * 32 == lost_frames and len(gone) >= 5
    np.testing.assert_array_equal(gone, np.arange(8, 8 + len(gone)))
    assert not stalled.missing[8 + len(gone):].any() and not steady.missing.any()
    # Row by row on the common timeline, the boards' samples of one instant.
    assert np.abs(stalled.times - steady.times).max() < 5e-3

    # The same file without a stretch of its rows (a file cut by hand): its
    # later rows could not be placed, so it is refused, naming the row.
    src = (tmp_path / "run.board2.csv").read_text().splitlines()
    head = next(i for i, line in enumerate(src) if line.startswith("time"))
    cut = head + 1 + 20 * 500
    (tmp_path / "cut.board2.csv").write_text("\n".join(src[:cut] + src[cut + 3 * 500:]) + "\n")
    with pytest.raises(korvat.KorvatError,
                       match=rf"cut\.board2\.csv line {cut + 1}: time .* is 0\.15\d* s after the row "
                             r"before: rows are missing there, so the rows after it cannot be placed"):
        korvat.load(tmp_path / "cut.csv", group="board2")
