#!/usr/bin/env bash
# clang-tidy (the repository's .clang-tidy) and cppcheck over every folder of
# our own: the library, the acquisition library, the simulator, the tool and
# the other front ends (the APIs, the publisher, the view, Python's binding). Any
# finding fails the run; suppressions live in the code, next to what they
# excuse, and say why.
#
# Usage: .ci/lint.sh [tidy|cppcheck|docs]...   (default: all three)
#        .ci/lint.sh setup   (only installs what the lint needs)
# Environment: BUILD_DIR (default build/ci-lint), JOBS (default the core count).
set -euo pipefail
cd "$(dirname "$0")/.."
# The build's libraries and Python's, not the tests' (browser, Wine, ...):
# .ci/run starts the lint while it installs those.
scripts/setup.sh --demo clang-tidy cppcheck doxygen pybind11-dev python3-pybind11 python3-numpy \
    python3-dev
[ "${1:-}" != setup ] || exit 0

kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(tidy cppcheck docs)
build_dir=${BUILD_DIR:-build/ci-lint}
jobs=${JOBS:-$(nproc)}
# clang-tidy (the costly part: minutes of CPU) and cppcheck: every folder of
# our own. Tests, benchmarks and fuzzers are not linted. .clang-tidy's header
# filter names the same folders, so that pybind11's and the other libraries'
# headers are left out.
dirs='protocol|driver|module|sim|acquire|files|tool|capi|cppapi|publish|view|python/src|include/korvat'
files="/($dirs)/[^/]*\\.cpp\$"

# Configure only: the compile database and the headers made at configure time
# are all the tools need. Each file on its own (no unity batches), as the
# patterns above name them.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVAT_BUILD_TESTS=OFF \
    -DKORVAT_BUILD_TOOLS=ON -DKORVAT_BUILD_BENCH=OFF -DKORVAT_BUILD_FUZZ=OFF -DKORVAT_UNITY_BUILD=OFF \
    -DKORVAT_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
# Sources made at build time (the view's page) must exist for the tools to read.
if grep -q '"file": ".*/view/assets_data.cpp"' "$build_dir/compile_commands.json"; then
    cmake --build "$build_dir" --target view/assets_data.cpp >/dev/null
fi

status=0
for kind in "${kinds[@]}"; do
    t0=$SECONDS
    case $kind in
        tidy)
            echo "--- clang-tidy"
            out=$(mktemp)
            run-clang-tidy -p "$build_dir" -j "$jobs" -quiet "$files" >"$out" 2>&1 || true
            if grep -E '(warning|error):' "$out"; then
                echo "clang-tidy: findings above" >&2
                status=1
            else
                echo "clang-tidy: no findings"
            fi
            rm -f "$out"
            ;;
        cppcheck)
            echo "--- cppcheck"
            # Python's binding names its arguments with pybind11's "name"_a
            # literal, which cppcheck takes for a string: "name"_a = value
            # reads to it as a number or a bool assigned to a pointer.
            pybind_literal=(--suppress='assignBoolToPointer:python/src/*'
                --suppress='AssignmentIntegerToAddress:python/src/*')
            if ! cppcheck --project="$build_dir/compile_commands.json" --quiet \
                --enable=warning,performance,portability --inline-suppr \
                --suppress=missingIncludeSystem --suppress='*:*/_deps/*' "${pybind_literal[@]}" \
                --file-filter="*" -j "$jobs" --error-exitcode=1 \
                -i "$build_dir" -i tests -i bench -i fuzz -i endurance -i python/tests 2>&1; then
                echo "cppcheck: findings above" >&2
                status=1
            else
                echo "cppcheck: no findings"
            fi
            ;;
        docs)
            # Doxygen fails on any warning of its own (a broken reference, an
            # unknown command), so the reference pages stay buildable.
            echo "--- doxygen"
            cmake --build "$build_dir" --target docs || status=1
            ;;
        *) echo "unknown lint job: $kind (tidy, cppcheck or docs)" >&2; exit 2 ;;
    esac
    echo "--- $kind: $((SECONDS - t0)) s"
done
exit $status
