#!/usr/bin/env bash
# The bash completion against the built tool: commands, a command's options
# (read from its help), a board command after an option's value, and the
# values of --compress.
# Usage: completion_test.sh COMPLETION_SCRIPT KORVAT
set -u
source "$1"
PATH=$(dirname "$2"):$PATH
fail=0
expect() {  # expect "WORDS..." "wanted reply"
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _korvat
    local got="${COMPREPLY[*]}"
    if [[ " $got " != *" $2 "* ]]; then
        echo "completing '$1': wanted '$2' among '$got'"
        fail=1
    fi
}
expect "korvat acq" "acquire"
expect "korvat acquire --comp" "--compress"
expect "korvat acquire --compress " "best"
expect "korvat info --j" "--json"
expect "korvat board --board 127.0.0.1:8000 set-" "set-ip"
expect "korvat board --board 127.0.0.1:8000 set-ip --ti" "--timeout"
exit $fail
