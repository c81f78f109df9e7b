#!/usr/bin/env bash
# The whole CTest suite under AddressSanitizer+UBSan, then under
# ThreadSanitizer. Any report fails the run.
#
# Usage: .ci/sanitizers.sh [address|thread]...   (default: both, in that order)
# Environment: CXX (g++ or clang++; default the system's c++),
#              BUILD_ROOT (default build), JOBS (default the core count).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)
build_root=${BUILD_ROOT:-build}
jobs=${JOBS:-$(nproc)}

# Reports stop the program and fail the test; leaks count as reports. The
# packaging tests run a plain program against the instrumented library, so the
# runtime cannot come first in its library list.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/.ci/tsan.supp"

# tshark decodes nothing the sanitizers instrument, nor does a real browser:
# their tests stay out, and so do the HDF5-heavy ones (compression in the
# HDF5 library, not ours). The NATS ones run under ThreadSanitizer only (the
# publisher's and the recorder's threads; the AddressSanitizer build leaves
# the client out). Test programs whose tests are all left out are not built
# (KORVAT_TESTS_LEFT_OUT: labels and program names).

opt="-O1 -g1 -DNDEBUG"
status=0
for kind in "${kinds[@]}"; do
    case $kind in
        address) sanitize=address,undefined dir=$build_root/ci-asan skip=()
            labels=(-LE '^(wireshark|hdf5|browser|nats)$')
            left_out="wireshark;hdf5;browser;nats" ;;
        # The packaging tests build a plain program against the installed
        # library (or the tree, for the parent project); ThreadSanitizer's
        # runtime must sit in the program itself.
        # The live view's server tests too: Debian builds the HTTP library
        # uninstrumented, so its locks are invisible and races are reported
        # inside it (the view of a stream as well).
        thread) sanitize=thread dir=$build_root/ci-tsan
            labels=(-LE '^(wireshark|hdf5|browser)$')
            skip=(-E '^(consumer_((c_|acquire_)?(find_package|pkg_config)|in_tree)|(Nats)?View(Server|Cli)?\..*)$')
            # The programs that hold only skipped tests are not built.
            left_out="wireshark;hdf5;browser;test_view_cli;test_nats_view"
            # clang also checks float-to-integer casts, which the undefined set leaves out.
            if "${CXX:-c++}" --version 2>/dev/null | grep -q clang; then
                sanitize=thread,float-cast-overflow
            fi ;;
        *) echo "unknown sanitizer set: $kind (address or thread)" >&2; exit 2 ;;
    esac
    echo "--- ${sanitize}: ${dir}"
    # -O1 with line tables only: the sanitizers' own advice, and about half
    # the build time of -O2 -g, which dominates this job on a small machine.
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAT_WERROR=ON \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" \
        -DKORVAT_SANITIZE="$sanitize" -DKORVAT_BUILD_TESTS=ON -DKORVAT_BUILD_TOOLS=ON \
        -DKORVAT_BUILD_BENCH=OFF -DKORVAT_BUILD_FUZZ=OFF -DKORVAT_BUILD_PYTHON=OFF \
        -DKORVAT_TESTS_LEFT_OUT="$left_out"
    t0=$SECONDS
    cmake --build "$dir" -j "$jobs"
    echo "--- ${sanitize}: built in $((SECONDS - t0)) s"
    t0=$SECONDS
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "${labels[@]}" "${skip[@]}" || status=1
    echo "--- ${sanitize}: tests ran in $((SECONDS - t0)) s"
done
exit $status
