#!/usr/bin/env bash
# Every file `cmake --install` takes from the build folder that the build
# makes is made by the korvat_install_set target, which scripts/demo.sh
# builds alone: the README's install works right after the demo, whatever
# library or file is added. Files made at configure time are there anyway.
# Usage: install_set_test.sh BUILD_DIR (a Ninja build; 77 for others)
set -u
build=$(cd "$1" && pwd)
[[ -f $build/build.ninja ]] || exit 77
cd "$build" || exit 1
# What the set is built from, at every depth, and what it names itself.
inputs=$({ ninja -t inputs korvat_install_set && ninja -t query korvat_install_set; } |
    sed 's/^ *//') || exit 1
commands=$(ninja -t commands korvat_install_set) || exit 1
fail=0
for file in $(cat $(find . -name cmake_install.cmake) | grep -v '^ *include(' |
    grep -oE "$build/[^\"]*" | sed 's/]]$//' | sort -u); do
    [[ $file == */cmake_install.cmake || $file == */install_manifest* ]] && continue
    rel=${file#"$build"/}
    ninja -t query "$rel" >/dev/null 2>&1 || continue # made at configure time
    grep -qxF "$rel" <<<"$inputs" && continue
    # A byproduct of a command of the set (a symbolic link, the man page).
    grep -qE "(^| |/)$rel( |\$)" <<<"$commands" && continue
    grep -qF "$file" <<<"$commands" && continue
    echo "cmake --install takes $rel, which korvat_install_set does not make"
    fail=1
done
exit $fail
