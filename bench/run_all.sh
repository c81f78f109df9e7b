#!/usr/bin/env bash
# Runs every benchmark: the in-process ones (Google Benchmark) and the
# loopback bench. Usage: bench/run_all.sh [build-dir] [--quick]
# Without a build dir it configures and builds the bench preset first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-}
quick=${2:-}
if [ -z "$build" ]; then
    cmake --preset bench >/dev/null
    cmake --build --preset bench
    build=build/bench
fi
echo "== Machine"
lscpu | grep -E '^(Model name|Architecture|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket|L2 cache|L3 cache|Hypervisor vendor)' || true
echo "nproc: $(nproc)"
echo "kernel: $(uname -sr)"
echo
gb_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
lb_args=()
if [ "$quick" = "--quick" ]; then
    gb_args=(--benchmark_min_time=0.05)
    lb_args=(--quick)
fi
"$build/bench/korvat_bench_inprocess" "${gb_args[@]}"
echo
"$build/bench/korvat_bench_loopback" "${lb_args[@]}"
