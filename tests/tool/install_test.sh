#!/usr/bin/env bash
# The README's install, into a scratch home: cmake --install to ~/.local,
# ~/.local/bin on PATH, then korvat --help, man korvat (and the guides its
# SEE ALSO names) and the bash completion, as a new shell finds them.
# Usage: install_test.sh BUILD_DIR
set -u
build=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
fail() { echo "$*"; exit 1; }
cmake --install "$build" --prefix "$home/.local" >"$home/install.log" 2>&1 ||
    fail "cmake --install failed: $(tail -n 5 "$home/install.log")"
run() { env -i HOME="$home" PATH="$home/.local/bin:/usr/bin:/bin" LANG=C.UTF-8 "$@"; }
run korvat --help | grep -q '^Usage: korvat' || fail "korvat --help from the installed copy"
if command -v man >/dev/null; then
    page=$(run man -w korvat) || fail "man -w korvat found no page"
    [[ $page == "$home/.local/share/man/man1/korvat.1" ]] || fail "man korvat shows $page"
    guides=$(grep -A1 '^\.SH SEE ALSO' "$page" | grep -o "$home[^:]*")
    [[ $guides == "$home/.local/share/doc/korvat" ]] || fail "SEE ALSO names '$guides'"
    for guide in $(grep -o '\\fB[a-z-]*\.md\\fR' "$page" | sed 's/\\f[BR]//g'); do
        [[ -f $guides/$guide ]] || fail "SEE ALSO names $guide, which is not installed"
    done
fi
loader=/usr/share/bash-completion/bash_completion
if [[ -f $loader ]]; then
    got=$(run bash -c "source $loader; _completion_loader korvat; complete -p korvat")
    [[ $got == "complete -F _korvat korvat" ]] || fail "the completion a new shell loads: $got"
fi
exit 0
