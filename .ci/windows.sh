#!/usr/bin/env bash
# The Windows build: korvat.dll with its import library, the tests and the
# korvat tool cross-built with mingw-w64, then the whole CTest suite under
# Wine (CTest runs every program through cmake/wine-run.sh).
#
# Usage: .ci/windows.sh
# Environment: BUILD_DIR (default build/mingw), JOBS (default the core count),
#              BUILD_TYPE (default RelWithDebInfo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh g++-mingw-w64-x86-64-posix wine64

dir=${BUILD_DIR:-build/mingw}
jobs=${JOBS:-$(nproc)}
wine=/usr/lib/wine/wine64

# Quiet, no offers to install Mono and Gecko, and a prefix of our own that
# goes away afterwards, together with the Wine session that used it.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/korvat-wine.XXXXXX")
export WINEPREFIX
cleanup() {
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

if cmake --list-presets 2>/dev/null | grep -q '"mingw"'; then
    cmake --preset mingw -B "$dir"
else
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DKORVAT_WERROR=ON
fi
cmake --build "$dir" -j "$jobs"

# The prefix is made and Wine's session started once, before the first test.
cmake/wine-run.sh "$wine" wineboot
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
