#!/usr/bin/env bash
# Sets up, builds and runs the whole native test suite (unit, loopback,
# simulator, tool, consumer and Python tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
