#!/usr/bin/env bash
# Sets up, builds and records three seconds from the built-in simulated board.
# One line per step; what the steps print goes to build/demo.log, shown
# where a step fails. Extra arguments go to `korvat acquire`.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/demo.log
: >"$log"

step() { # step "what it does" command...: one line, the command's output to the log
    local what=$1 t0=$SECONDS
    shift
    printf 'demo: %s ... ' "$what"
    if "$@" >>"$log" 2>&1; then
        echo "done ($((SECONDS - t0)) s)"
    else
        echo "failed; the last lines of $log:"
        tail -n 20 "$log"
        exit 1
    fi
}

step "installing what the build needs (scripts/setup.sh --demo)" scripts/setup.sh --demo
step "configuring build/release" cmake --preset release
# Everything `cmake --install build/release` installs, so that it works
# right after the demo; on a terminal with the build's count on the line.
building="demo: building the tool and its libraries"
build=(cmake --build --preset release --target korvat_install_set)
t0=$SECONDS
if [ -t 1 ]; then
    if "${build[@]}" 2>&1 | tee -a "$log" |
        awk -v what="$building" '/^\[[0-9]+\/[0-9]+\]/ { printf "\r%s %s ", what, $1; fflush() }'; then
        ok=1
    else
        ok=0
    fi
    printf '\r\033[K'
elif "${build[@]}" >>"$log" 2>&1; then
    ok=1
else
    ok=0
fi
if [ $ok = 1 ]; then
    echo "$building ... done ($((SECONDS - t0)) s)"
else
    echo "$building ... failed; the last lines of $log:"
    tail -n 20 "$log"
    exit 1
fi
echo "demo: recording 3 s: build/release/tool/korvat acquire --seconds 3 --out demo.csv"
exec build/release/tool/korvat acquire --seconds 3 --out demo.csv "$@"
