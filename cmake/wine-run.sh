#!/bin/sh
# The emulator of the Windows cross build: runs one program under Wine for
# CTest and test discovery. Usage: wine-run.sh WINE PROGRAM [ARGS...]
#
# Quiet and without the offers to install Mono and Gecko, in a throw-away
# prefix unless WINEPREFIX names one. The first program of a Wine session
# starts Wine's server and helper processes, which outlive it and would hold
# on to its output: CTest would wait for them until the test's time-out. So
# when no session is running, one is started here first, detached from our
# output, and kept for a while so that the next program finds it.
set -u
wine=$1
shift
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
: "${WINEPREFIX:=${TMPDIR:-/tmp}/korvat-wine-$(id -u)}"
export WINEDEBUG WINEDLLOVERRIDES WINEPREFIX
server=${WINESERVER:-$(dirname "$wine")/wineserver}
# Succeeds only when it starts a new server (2: one is already running).
if [ -x "$server" ] && "$server" -p60 </dev/null >/dev/null 2>&1; then
    "$wine" wineboot </dev/null >/dev/null 2>&1
fi
exec "$wine" "$@"
