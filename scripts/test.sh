#!/usr/bin/env bash
# Sets up, builds and runs the whole native test suite (unit, loopback,
# simulator, tool, consumer and Python tests). Prints a line per step, the
# suite's summary and every failed test's output in full; the whole log goes
# to build/test.log.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/test.log
: >"$log"
echo "test: the whole log goes to $log"

step() { # step "what it does" command...
    local what=$1 t0=$SECONDS
    shift
    printf 'test: %s ... ' "$what"
    if "$@" >>"$log" 2>&1; then
        echo "done ($((SECONDS - t0)) s)"
    else
        echo "failed; the last lines of $log:"
        tail -n 30 "$log"
        exit 1
    fi
}

step "installing what the tests need (scripts/setup.sh)" scripts/setup.sh
step "configuring build/ci" cmake --preset ci
step "building" cmake --build --preset ci
printf 'test: running the suite ... '
t0=$SECONDS
status=0
start=$(wc -l <"$log")
ctest --preset ci >>"$log" 2>&1 || status=$?
echo "done ($((SECONDS - t0)) s)"
# The summary, and each failed test's status line with the output CTest
# printed after it; the dots that pad the names to one width left out.
tail -n +"$((start + 1))" "$log" | awk '
    / Test +#[0-9]+: / { failing = ($0 ~ /\*\*\*|Not Run/ && $0 !~ /Skipped/) }
    /^ *Start +[0-9]+: / { failing = 0 }
    failing { print; next }
    /tests passed, [0-9]+ tests? failed out of/ { summary = 1 }
    summary { print }
' | sed -E 's/ \.{3,}/ /'
exit $status
