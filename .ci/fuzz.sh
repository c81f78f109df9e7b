#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer+UBSan) and runs each
# for a bounded time from the seed corpus in fuzz/corpus. Any crash, sanitizer
# report, broken invariant, leak or time-out fails the run; the input that
# caused it is left in the work directory and named in the log.
#
# Usage: .ci/fuzz.sh [seconds]   (default 60, split across the targets)
# Environment: BUILD_DIR (default build/ci-fuzz), FUZZ_WORK (default a temporary
#              directory, kept on failure), JOBS (default the core count).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-14 libclang-rt-14-dev

total=${1:-60}
build_dir=${BUILD_DIR:-build/ci-fuzz}
jobs=${JOBS:-$(nproc)}
work=${FUZZ_WORK:-$(mktemp -d -t korvat-fuzz.XXXXXX)}
cxx=$(command -v clang++-14 || command -v clang++)

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAT_WERROR=ON \
    -DCMAKE_CXX_COMPILER="$cxx" -DKORVAT_BUILD_FUZZ=ON -DKORVAT_BUILD_TESTS=OFF \
    -DKORVAT_BUILD_TOOLS=OFF -DKORVAT_BUILD_BENCH=OFF -DKORVAT_BUILD_PYTHON=OFF
cmake --build "$build_dir" -j "$jobs" --target fuzz_receive fuzz_address fuzz_round fuzz_meta fuzz_view_request \
    fuzz_view_query fuzz_measurement_file fuzz_csv_recording fuzz_hdf5_recording

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# target, share of the time in percent, longest input.
targets=("fuzz_receive 25 3100" "fuzz_address 15 256" "fuzz_round 20 140000" "fuzz_meta 10 9000"
         "fuzz_view_request 10 6000" "fuzz_view_query 5 4096"
         "fuzz_measurement_file 5 4096" "fuzz_csv_recording 5 16384" "fuzz_hdf5_recording 5 2048")
status=0
for t in "${targets[@]}"; do
    read -r name share maxlen <<<"$t"
    seconds=$(( total * share / 100 ))
    [ "$seconds" -ge 1 ] || seconds=1
    mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
    echo "--- $name: ${seconds} s"
    # New inputs go to the work corpus; the committed seeds are only read.
    if ! "$build_dir/fuzz/$name" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
        "$work/$name/corpus" "fuzz/corpus/${name#fuzz_}" 2>"$work/$name/log"; then
        status=1
        tail -n 60 "$work/$name/log"
        echo "--- $name FAILED; input kept in $work/$name/artifacts" >&2
    else
        grep -E '^stat::number_of_executed_units|^Done' "$work/$name/log" || true
    fi
done

if [ $status -eq 0 ] && [ -z "${FUZZ_WORK:-}" ]; then rm -rf "$work"; fi
exit $status
