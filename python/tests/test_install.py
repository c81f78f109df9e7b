"""The package as installed by `cmake --install`, and the example script."""

import os
import pathlib
import subprocess
import sys

import pytest

import korvat

BUILD = os.environ.get("KORVAT_BUILD_DIR")
SOURCE = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = pathlib.Path(korvat.__file__).resolve().parent
needs_build = pytest.mark.skipif(not BUILD, reason="run through CTest (needs the build tree)")

USE = """
import sys
sys.path.insert(0, SITE)
import korvat
assert korvat.__file__.startswith(SITE), korvat.__file__
with korvat.Simulator(pacing="ack") as sim:
    with korvat.Board(sim.address, port=sim.port) as board:
        rec = board.read(frames=4, channels=[1, 2])
print(korvat.__version__, rec.volts.shape, rec.volts.dtype, int(rec.lost.sum()))
"""


@needs_build
def test_installed_package_records_from_the_simulator(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(
        [os.environ["CMAKE_COMMAND"], "--install", BUILD, "--component", "python",
         "--prefix", str(prefix)],
        check=True, capture_output=True,
    )
    site = prefix / os.environ["KORVAT_PYTHON_INSTALL_DIR"]
    installed = sorted(p.name for p in (site / "korvat").iterdir())
    assert "py.typed" in installed and "_korvat.pyi" in installed
    assert any(n.startswith("_korvat.") and n.endswith(".so") for n in installed)
    # Isolated from PYTHONPATH and the user's site, run from elsewhere.
    out = subprocess.run(
        [sys.executable, "-I", "-c", f"SITE = {str(site)!r}\n" + USE],
        check=True, capture_output=True, text=True, cwd=tmp_path,
    ).stdout.split()
    assert out == [korvat.__version__, "(2,", "2000)", "float32", "0"]
    assert korvat._korvat.__version__ == korvat.__version__


def test_example_writes_a_png(tmp_path):
    png = tmp_path / "record.png"
    # Run from elsewhere, the script must find the package this test imported,
    # even when that came from a relative PYTHONPATH.
    here = str(PACKAGE.parent)
    subprocess.run(
        [sys.executable, str(SOURCE / "python" / "examples" / "record_and_plot.py"), str(png)],
        check=True, capture_output=True, cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": here},
    )
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
