#!/bin/sh
# Runs a program against `korvat sim` on a free port of 127.0.0.1, stopped by
# its process id at the end: with_sim.sh <korvat tool> <program> [args...];
# the board's port is appended to the arguments.
set -eu
tool=$1
shift
out=$(mktemp)
"$tool" sim --address 127.0.0.1 --port 0 --seconds 120 >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
port=
tries=0
while :; do
    port=$(sed -n 's/^simulated board at 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$out")
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the simulated board ended before it started" >&2; exit 1; }
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { echo "the simulated board did not start within 60 s" >&2; exit 1; }
    sleep 0.1
done
"$@" "$port"
