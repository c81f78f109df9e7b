#!/usr/bin/env bash
# The Debian packages as a lab makes and uses them: CPack from the release
# build, lintian, an apt-get install of all five, each tried once as a user
# would (the tool, a three-second recording, Python, the man page, a build
# with find_package(korvat), tshark with the installed dissector), then a
# purge of them and of whatever they pulled in, so the machine is as before.
# Run it on its own: while the packages are installed, anything that looks
# in /usr finds them.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
# pybind11 and numpy for the module, dpkg-dev (dpkg-shlibdeps) and file for
# CPack, man-db for man -w.
scripts/setup.sh pybind11-dev python3-pybind11 python3-numpy dpkg-dev file lintian man-db

build=build/release
# Prints the log of a step that failed.
quiet() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
}
echo "package: release build, with the Python module (log: $build/package-build.log)"
mkdir -p "$build"
quiet "$build/package-build.log" cmake --preset release -DKORVAT_BUILD_PYTHON=ON \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DKORVAT_BUILD_TESTS=OFF
quiet "$build/package-build.log" cmake --build --preset release

# Every install rule names a package's component (cmake/packaging.cmake).
stray=$(mktemp -d -t korvat-stray.XXXXXX)
cmake --install "$build" --component Unspecified --prefix "$stray" >/dev/null
if [ -n "$(find "$stray" -mindepth 1 ! -type d | head -1)" ]; then
    echo "package: installed by no package (an install rule without COMPONENT):"
    find "$stray" -mindepth 1 ! -type d
    exit 1
fi
rm -rf "$stray"

rm -rf "$build/packages"
(cd "$build" && quiet cpack.log cpack -G DEB)
debs=("$build"/packages/*.deb)
echo "package: ${debs[*]##*/}"
# No errors or warnings; those that stay are overridden in the packages,
# each with its reason (cmake/debian/).
if ! lintian --fail-on error,warning "${debs[@]}" >"$build/lintian.log" 2>&1; then
    grep -v 'running with root privileges' "$build/lintian.log"
    exit 1
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d -t korvat-package.XXXXXX)
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^.i/ {print $2}' | sort; }
state() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} ${Version}\n' | sort; }
installed >"$work/before"
state >"$work/state"
sim=""
# Purges the packages and whatever their install pulled in (everything
# installed now that was not before), then checks that the machine's
# packages are as they were.
restore() {
    cd "$src"
    [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
    mapfile -t added < <(installed | comm -13 "$work/before" -)
    echo "package: purging ${added[*]}"
    if [ ${#added[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq "${added[@]}" >/dev/null
    fi
    if ! state | cmp -s "$work/state" -; then
        echo "package: the machine's packages differ from before:"
        state | diff "$work/state" - || true
        rm -rf "$work"
        exit 1
    fi
    rm -rf "$work"
}
trap restore EXIT

echo "package: apt-get install"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${debs[@]/#/./}" >/dev/null
cd "$work"

echo "package: korvat -V"
version=$(sed -n 's/^project(korvat VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
/usr/bin/korvat -V | grep -F "$version" || { echo "package: korvat -V does not say $version"; exit 1; }

echo "package: a three-second recording from a simulated board, captured"
/usr/bin/korvat sim --port 0 --capture sim.pcap >sim.out 2>&1 &
sim=$!
for _ in $(seq 100); do
    grep -q '^simulated board at' sim.out && break
    sleep 0.1
done
board=$(sed -n 's/^simulated board at \([0-9.:]*\).*/\1/p' sim.out)
[ -n "$board" ] || { cat sim.out; exit 1; }
/usr/bin/korvat acquire --board "$board" --seconds 3 --out rec.h5 --quiet
test -s rec.h5
kill -INT "$sim"
wait "$sim" || true
sim=""

echo "package: python3 -c 'import korvat'"
/usr/bin/python3 -I -c "import korvat; assert korvat.__file__.startswith('/usr/lib/python3/dist-packages/'), korvat.__file__"

echo "package: man -w korvat"
man -w korvat
test -f /usr/share/man/man1/korvat.1.gz

echo "package: find_package(korvat): the C++ class, the C++ acquisition API and the C API"
for project in tests/consumer/project tests/consumer/acquire tests/capi/project; do
    dir=$work/${project//\//-}
    quiet "$work/consumer.log" cmake -S "$src/$project" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
    # The packages' copy, not one under /usr/local.
    grep -qx 'korvat_DIR:PATH=/usr/lib/cmake/korvat' "$dir/CMakeCache.txt" ||
        { echo "package: $project found another korvat:"; grep '^korvat_DIR' "$dir/CMakeCache.txt"; exit 1; }
    quiet "$work/consumer.log" cmake --build "$dir"
done
quiet "$work/consumer.log" ctest --test-dir "$work/tests-consumer-project" --output-on-failure
quiet "$work/consumer.log" ctest --test-dir "$work/tests-capi-project" --output-on-failure
quiet "$work/consumer.log" sh "$src/tests/consumer/with_sim.sh" /usr/bin/korvat \
    "$work/tests-consumer-acquire/acquire"

echo "package: tshark with the installed dissector"
lua_dir=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
tshark -G plugins 2>/dev/null | grep -qF "$lua_dir/korvat.lua" ||
    { echo "package: tshark does not load $lua_dir/korvat.lua"; exit 1; }
# Every datagram of the recording is the board's protocol, and the host took all.
tshark -r sim.pcap -T fields -e korvat.crc.status 2>/dev/null | sort | uniq -c >statuses
cat statuses
[ "$(awk '{print $2}' statuses)" = "good" ] ||
    { echo "package: the installed dissector did not find every frame good"; exit 1; }
