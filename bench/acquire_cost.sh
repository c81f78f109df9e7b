#!/usr/bin/env bash
# What `korvat acquire` costs as a whole process at the top rate (32 channels
# at 100 kS/s, -R 3) with the simulated board in another process: CPU as a
# share of one core ((user + sys) / wall) for HDF5 with each --compress
# setting and for CSV, the wall time and the blocks lost, all on two cores,
# with a spool of one second (--host-buffer 1) so that a writer that cannot
# keep up shows as loss within the run. Each figure is the median of --runs
# runs.
#
# Usage: bench/acquire_cost.sh [--korvat PATH] [--cores LIST] [--sim-cores LIST]
#                              [--seconds S] [--runs N] [--port P]
#   --cores LIST      the two cores korvat acquire may use (taskset; default 0,1)
#   --sim-cores LIST  where the simulated board runs (default: the last core)
set -euo pipefail
cd "$(dirname "$0")/.."
korvat=build/bench/tool/korvat
cores=0,1
sim_cores=$(($(nproc) - 1))
seconds=5
runs=3
port=18790
while [ $# -gt 0 ]; do
    case $1 in
        --korvat) korvat=$2; shift 2 ;;
        --cores) cores=$2; shift 2 ;;
        --sim-cores) sim_cores=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --port) port=$2; shift 2 ;;
        *) echo "usage: $0 [--korvat PATH] [--cores LIST] [--sim-cores LIST] [--seconds S] [--runs N] [--port P]" >&2; exit 2 ;;
    esac
done
work=$(mktemp -d)
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
taskset -c "$sim_cores" "$korvat" sim --port "$port" >"$work/sim.log" 2>&1 &
sim_pid=$!
sleep 1

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# label, output file, extra options
one() {
    local label=$1 out=$2
    shift 2
    local cpu=() lost=() sizes=() walls=() rc
    for _ in $(seq "$runs"); do
        rm -f "$work/$out"
        local t0 t1 u0 u1
        TIMEFORMAT='%R %U %S'
        { time taskset -c "$cores" "$korvat" acquire -b "127.0.0.1:$port" -R 3 -s "$seconds" \
            -o "$work/$out" --force --host-buffer 1 "$@" >"$work/out.txt" 2>"$work/err.txt"; } 2>"$work/time.txt" \
            && rc=0 || rc=$?
        read -r real user sys <"$work/time.txt"
        walls+=("$real")
        cpu+=("$(awk -v r="$real" -v u="$user" -v s="$sys" 'BEGIN {printf "%.1f", 100 * (u + s) / r}')")
        # The host's own losses: the end line of exit 5 (0 otherwise).
        local l
        l=$(sed -n 's/.*could not keep up: \([0-9]*\) blocks lost.*/\1/p' "$work/err.txt")
        lost+=("${l:-0}")
        sizes+=("$(stat -c %s "$work/$out" 2>/dev/null || echo 0)")
        if [ "$rc" != 0 ] && [ "$rc" != 5 ]; then
            echo "$label: korvat acquire exited $rc: $(tail -n1 "$work/err.txt")" >&2
        fi
    done
    printf '%-22s cpu %6s %% of a core  wall %6s s  host-lost blocks %6s (of %d)  file %7.1f MB\n' \
        "$label" "$(printf '%s\n' "${cpu[@]}" | median)" "$(printf '%s\n' "${walls[@]}" | median)" \
        "$(printf '%s\n' "${lost[@]}" | median)" \
        $((32 * 200 * seconds)) \
        "$(printf '%s\n' "${sizes[@]}" | median | awk '{print $1 / 1e6}')"
}

echo "== korvat acquire, whole process, -R 3 for ${seconds} s on cores $cores (median of $runs)"
one "hdf5 --compress none" x.h5 --compress none
one "hdf5 --compress fast" x.h5 --compress fast
one "hdf5 --compress best" x.h5 --compress best
one "csv" x.csv
