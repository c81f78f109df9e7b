#!/usr/bin/env bash
# Builds the wheel from a clean copy of the source tree as a new user would,
# installs it into a fresh venv beside Debian's numpy, and runs mypy and the
# pytest suite against the installed package.
# Usage: wheel.sh SOURCE_DIR WORK_DIR [PYTHON]
set -euo pipefail
src=$(cd "$1" && pwd)
work=$2
python=${3:-/usr/bin/python3}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}  # beside ctest -j
unset PYTHONPATH

rm -rf "$work"
mkdir -p "$work/src"
# What a clone holds: no build trees, wheels or metadata of earlier builds.
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./dist --exclude='*.egg-info' \
    --exclude=__pycache__ -cf - . | tar -C "$work/src" -xf -

(cd "$work/src" && "$python" -m pip wheel . --no-deps --no-build-isolation --no-index -w "$work/dist" -q)
wheel=$(echo "$work"/dist/korvat-*.whl)
listing=$("$python" -m zipfile -l "$wheel")
for f in korvat/py.typed korvat/_korvat.pyi korvat/_version.py; do
    grep -q "^$f " <<<"$listing" || { echo "wheel: $wheel lacks $f"; exit 1; }
done

"$python" -m venv --system-site-packages "$work/venv"
venv="$work/venv/bin/python"
"$venv" -m pip install -q --no-index "$wheel"

cd "$work"  # nowhere near the sources
"$venv" - "$work/venv" "$src/CMakeLists.txt" <<'EOF'
import importlib.metadata, pathlib, re, sys
import korvat
venv, cmake = map(pathlib.Path, sys.argv[1:])
assert pathlib.Path(korvat.__file__).resolve().is_relative_to(venv.resolve()), korvat.__file__
version = re.search(r"project\(\s*korvat\s+VERSION\s+([0-9.]+)", cmake.read_text()).group(1)
assert korvat.__version__ == importlib.metadata.version("korvat") == version, korvat.__version__
with korvat.Simulator() as sim, korvat.Board(sim.address, port=sim.port) as board:
    rec = board.read(frames=2, channels=[1, 2])
assert rec.volts.shape == (2, 1000) and not rec.missing.any()
print(f"wheel: korvat {korvat.__version__} from {pathlib.Path(korvat.__file__).parent}")
EOF
"$venv" -m mypy --strict --cache-dir=/dev/null -p korvat
MPLBACKEND=Agg PYTHONDONTWRITEBYTECODE=1 "$venv" -m pytest -q -p no:cacheprovider "$src/python/tests"
