#!/usr/bin/env bash
# Sets up, builds and records three seconds from the built-in simulated board.
# Extra arguments go to `korvat acquire`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target korvat_tool >/dev/null
exec build/release/tool/korvat acquire --seconds 3 --out demo.csv "$@"
