#!/usr/bin/env bash
# Sets up, builds and records three seconds from the built-in simulated board.
# Extra arguments go to `korvat acquire`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
# The library too, so that `cmake --install build/release` works right after.
cmake --build --preset release --target korvat_tool korvat >/dev/null
exec build/release/tool/korvat acquire --seconds 3 --out demo.csv "$@"
