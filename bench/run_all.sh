#!/usr/bin/env bash
# Runs every benchmark: CRC, conversion, frame handling, the acquisition
# session's per-block work with the trigger detector beside it, and the HDF5
# writer in process (Google Benchmark), korvat acquire's whole-process cost,
# then the loopback
# bench (driver against the plain-socket ceiling, scale, full-rate board) and,
# where NATS was found, boards publishing to a nats-server of its own: one
# board's publishing side, and how many boards two CPUs take.
#
# Usage: bench/run_all.sh [--build DIR] [--quick]
#   --build DIR  use benchmarks already built in DIR (configured with
#                -DKORVAT_BUILD_BENCH=ON); without it the bench preset is
#                configured and built into build/bench first
#   --quick      short runs, for a smoke test; the figures are rough
set -euo pipefail
cd "$(dirname "$0")/.."
build=""
quick=0
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        *) echo "usage: $0 [--build DIR] [--quick]" >&2; exit 2 ;;
    esac
done
if [ -z "$build" ]; then
    cmake --preset bench >/dev/null
    cmake --build --preset bench
    build=build/bench
fi

echo "== Machine"
lscpu | grep -E '^(Model name|Architecture|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket|L2 cache|L3 cache|Hypervisor vendor)' || true
echo "nproc: $(nproc)"
echo "kernel: $(uname -sr)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

gb_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_color=false)
lb_args=()
if [ "$quick" = 1 ]; then
    gb_args=(--benchmark_min_time=0.05 --benchmark_color=false)
    lb_args=(--quick)
fi
"$build/bench/korvat_bench_inprocess" "${gb_args[@]}"
if [ -x "$build/bench/korvat_bench_session" ]; then
    echo
    "$build/bench/korvat_bench_session" "${gb_args[@]}"
fi
echo
if [ -x "$build/bench/korvat_bench_capture" ]; then
    "$build/bench/korvat_bench_capture" "${gb_args[@]}"
    echo
fi
if [ -x "$build/bench/korvat_bench_hdf5" ]; then
    "$build/bench/korvat_bench_hdf5" "${gb_args[@]}"
    echo
fi
# korvat acquire as a whole process, HDF5 at each setting and CSV (two cores).
if [ -x "$build/tool/korvat" ] && command -v taskset >/dev/null; then
    if [ "$quick" = 1 ]; then
        bench/acquire_cost.sh --korvat "$build/tool/korvat" --seconds 1 --runs 1
    else
        bench/acquire_cost.sh --korvat "$build/tool/korvat"
    fi
    echo
fi
"$build/bench/korvat_bench_loopback" "${lb_args[@]}"
if [ -x "$build/bench/korvat_bench_alignment" ]; then
    echo
    if [ "$quick" = 1 ]; then
        "$build/bench/korvat_bench_alignment" --boards 2 --quick
    else
        "$build/bench/korvat_bench_alignment" --boards 4 --seconds 60
    fi
fi
if [ -x "$build/bench/korvat_bench_scale" ]; then
    echo
    if [ "$quick" = 1 ]; then
        "$build/bench/korvat_bench_scale" --boards 1,4 --seconds 3
    else
        "$build/bench/korvat_bench_scale"
        # The cost of one board's publishing side (receive, session and
        # publisher threads) and the session's wake-ups: three runs, read the
        # median.
        for run in 1 2 3; do
            echo "== One board publishing, run $run"
            "$build/bench/korvat_bench_scale" --boards 1 --seconds 10 | grep -E 'boards .*stored|by thread'
        done
        # Boards through one server on two CPUs: the server and the
        # publishing side on KORVAT_BENCH_CORES (default 0,1), the simulated
        # boards and the recorders on the others.
        cores=${KORVAT_BENCH_CORES:-0,1}
        outside=${KORVAT_BENCH_OUTSIDE:-2-$(($(getconf _NPROCESSORS_ONLN) - 1))}
        if [ "$(getconf _NPROCESSORS_ONLN)" -ge 4 ]; then
            for run in 1 2 3; do
                echo "== Boards on CPUs $cores (boards simulated on $outside), run $run"
                "$build/bench/korvat_bench_scale" --boards 4,6,8,10,12,14,16,20 --seconds 6 \
                    --until-behind --cores "$cores" --outside "$outside" |
                    grep -E 'boards .*stored|largest'
            done
            # The same with the recorders on the two CPUs too: one host that
            # publishes and records, only the boards elsewhere.
            for run in 1 2 3; do
                echo "== Boards and recorders on CPUs $cores (boards simulated on $outside), run $run"
                "$build/bench/korvat_bench_scale" --boards 2,4,6,8,10,12 --seconds 6 \
                    --until-behind --cores "$cores" --outside "$outside" --recorders-inside |
                    grep -E 'boards .*stored|largest'
            done
        fi
    fi
fi
