#!/usr/bin/env bash
# The generated bash completion: commands, a command's options, the choices
# of an option, file names where a value is a file, a board command after an
# option's value and the board's options after it.
# Usage: completion_test.sh COMPLETION_SCRIPT RECORDS (1: the tool has record)
set -u
source "$1"
fail=0
expect() { # expect "WORDS..." "wanted reply" (or "" for no reply at all)
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _korvat
    local got="${COMPREPLY[*]}"
    if [[ -z $2 && -n $got ]] || [[ -n $2 && " $got " != *" $2 "* ]]; then
        echo "completing '$1': wanted '$2' among '$got'"
        fail=1
    fi
}
cd "$(mktemp -d)" || exit 1
touch run.csv
expect "korvat acq" "acquire"
expect "korvat vi" "view"
if [[ ${2:-1} == 1 ]]; then
    expect "korvat rec" "record"
    expect "korvat record --dur" "--durable"
fi
expect "korvat --ver" "--version"
expect "korvat acquire --comp" "--compress"
expect "korvat acquire --compress " "best"
expect "korvat acquire --format h" "hdf5"
expect "korvat acquire -o r" "run.csv"
expect "korvat acquire --seconds " ""
expect "korvat sim --pacing " "ack"
expect "korvat sim --replay r" "run.csv"
expect "korvat view --li" "--listen"
expect "korvat plot r" "run.csv"
expect "korvat info --j" "--json"
expect "korvat board " "set-ip"
expect "korvat board --board 127.0.0.1:8000 set-" "set-ip"
expect "korvat board --board 127.0.0.1:8000 set-ip --ti" "--timeout"
exit $fail
