"""Recordings read back as a Python user reads them: HDF5 through h5py for
every --compress setting, CSV through numpy with its '#' lines skipped.

Usage: h5py_readback.py KORVAT   (exit 77: h5py or numpy missing, skipped)
"""
import os
import subprocess
import sys
import tempfile
import tomllib

try:
    import h5py
    import numpy as np
except ImportError as e:  # pragma: no cover - the machine lacks them
    print(f"skipped: {e}")
    sys.exit(77)

KORVAT = sys.argv[1]
ATTRIBUTES = {
    "format_version", "korvat_version", "board", "simulated", "range_code", "rate_code",
    "range_low_v", "range_high_v", "sample_rate_hz", "start_time", "start_time_ns", "run_id",
    "channels", "channel_names", "channel_units", "channel_scales", "channel_offsets", "notes",
    "configuration",
    "clock_rate_hz", "clock_drift_ppm", "clock_jitter_ns", "timer_mark_rate_hz", "timer_mark_linear",
}
DATASETS = {"volts", "time", "lost", "receive_time_ns", "pkg_count", "timer_mark", "epochs",
            "round", "channel"}
# What the HDF5 library's dimension scales keep on the datasets themselves.
SCALE_BOOKKEEPING = {"CLASS", "NAME", "REFERENCE_LIST", "DIMENSION_LIST"}
UNITS = {"volts": "V", "time": "s", "receive_time_ns": "ns", "timer_mark": "ticks"}


def check_self_described(f):
    """Every string attribute a str, every dataset its units and description,
    the axes their scales."""
    for key, value in f.attrs.items():
        if isinstance(value, np.ndarray) and value.dtype == object:
            assert all(isinstance(v, str) for v in value), key
        assert not isinstance(value, bytes), key
    for name, d in f.items():
        own = set(d.attrs) - SCALE_BOOKKEEPING
        assert own == {"units", "description"}, (name, own)
        assert isinstance(d.attrs["units"], str) and isinstance(d.attrs["description"], str)
        assert d.attrs["units"] == UNITS.get(name, ""), name
        assert d.attrs["description"], name
    dims = f["volts"].dims
    assert [s.name for s in dims[0].values()] == ["/time"]
    assert [s.name for s in dims[1].values()] == ["/channel"]
    for name in ("lost", "receive_time_ns", "pkg_count", "timer_mark"):
        assert [s.name for s in f[name].dims[0].values()] == ["/round"], name
    for name in ("lost", "receive_time_ns"):
        assert [s.name for s in f[name].dims[1].values()] == ["/channel"], name
    assert list(f["channel"][:]) == list(f.attrs["channels"])
    np.testing.assert_array_equal(f["round"][:], np.arange(len(f["pkg_count"])))


def acquire(*args):
    subprocess.run([KORVAT, "acquire", "-q", *args], check=True)


def check_hdf5(path, compression):
    with h5py.File(path, "r") as f:
        assert set(f.attrs) == ATTRIBUTES, set(f.attrs) ^ ATTRIBUTES
        assert set(f) == DATASETS, set(f) ^ DATASETS
        assert f.attrs["format_version"] == 3
        check_self_described(f)
        assert isinstance(f.attrs["board"], str) and "simulated" in f.attrs["board"]
        assert list(f.attrs["channel_names"]) == ["", ""]
        assert list(f.attrs["channel_units"]) == ["", ""]
        assert list(f.attrs["channel_scales"]) == [1, 1]
        assert list(f.attrs["channel_offsets"]) == [0, 0]
        assert list(f.attrs["notes"]) == []
        assert list(f.attrs["channels"]) == [2, 7]
        rate = f.attrs["sample_rate_hz"]
        volts, time, lost = f["volts"][:], f["time"][:], f["lost"][:]
        assert volts.dtype == np.float32 and volts.shape == (12 * 500, 2)
        assert lost.dtype == np.uint8 and lost.shape == (12, 2)
        assert f["receive_time_ns"].dtype == np.int64
        assert f["pkg_count"].dtype == np.uint32 and f["timer_mark"].dtype == np.uint32
        assert f["volts"].compression == (None if compression == "none" else "gzip")
        assert f["volts"].shuffle == (compression != "none")
        assert f["epochs"].dtype.names == (
            "first_round", "count_before", "count_after", "host_time_ns")
        # The measurement file of the run, which runs it again.
        config = f.attrs["configuration"]
        config = tomllib.loads(config)
        assert config["channels"] == "2,7" and config["compress"] == compression, config
        assert config["sim-drop"] == 0.2 and config["frames"] == 12, config
        np.testing.assert_array_equal(time, np.arange(len(time)) / rate)
        # NaN exactly where the block was lost, 500 rows each.
        np.testing.assert_array_equal(np.isnan(volts), np.repeat(lost, 500, axis=0) == 1)
        np.testing.assert_array_equal(f["receive_time_ns"][:] == 0, lost == 1)


def same_at_every_level(d):
    """The built-in board's signals repeat exactly: every setting stores the
    same values, the last chunk (a part of one) included."""
    read = {}
    for compression in ("none", "fast", "best"):
        path = os.path.join(d, f"same-{compression}.h5")
        acquire("-n", "13", "-c", "1,2,32", "--compress", compression, "-o", path)
        with h5py.File(path, "r") as f:
            read[compression] = {name: f[name][:] for name in
                                 ("volts", "time", "lost", "pkg_count", "timer_mark")}
    assert read["none"]["volts"].shape == (13 * 500, 3)
    for compression in ("fast", "best"):
        for name, values in read["none"].items():
            np.testing.assert_array_equal(read[compression][name], values,
                                          err_msg=f"{compression}: {name}")


def main():
    with tempfile.TemporaryDirectory() as d:
        for compression in ("none", "fast", "best"):
            path = os.path.join(d, f"{compression}.h5")
            acquire("-n", "12", "-c", "2,7", "--sim-drop", "0.2", "--compress", compression,
                    "-o", path)
            check_hdf5(path, compression)
        same_at_every_level(d)
        # Names, units and notes: arrays of str in channel order.
        path = os.path.join(d, "labels.h5")
        acquire("-n", "1", "-c", "4,2,9", "--name", "2=Druck ü", "--unit", "2=bar:2.5:0.1",
                "--unit", "9=mA:4", "--note", "pump on, valve shut", "--note", "second",
                "-o", path)
        with h5py.File(path, "r") as f:
            check_self_described(f)
            assert list(f.attrs["channel_names"]) == ["", "Druck ü", ""]
            assert list(f.attrs["channel_units"]) == ["", "bar", "mA"]
            assert list(f.attrs["channel_scales"]) == [1, 2.5, 4]
            assert list(f.attrs["channel_offsets"]) == [0, 0.1, 0]
            assert list(f.attrs["notes"]) == ["pump on, valve shut", "second"]
        for meta in ([], ["--no-csv-meta"]):
            path = os.path.join(d, "rec.csv")
            acquire("-n", "2", "-c", "1,3", "-o", path, *meta)
            # numpy skips the '#' lines; the header row reads as NaN.
            table = np.genfromtxt(path, delimiter=",")
            assert np.isnan(table[0]).all()
            assert table[1:].shape == (1000, 3), table.shape
            assert table[2, 0] == 1e-4
            assert not np.isnan(table[1:]).any()
    print("h5py and numpy read every recording back")


if __name__ == "__main__":
    main()
