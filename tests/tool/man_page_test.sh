#!/usr/bin/env bash
# The generated man page against the tool's own help, which CLI11 writes by
# another path: every command and subcommand has a section, and each option
# its help lists is in that section. groff finds nothing to warn about.
# Usage: man_page_test.sh KORVAT.1 KORVAT
set -u
page=$1 tool=$2
fail=0
section() { # the roff text of a command's section: from its .SS to the next
    WANT=".SS \"${1//-/\\-}" awk 'BEGIN { want = ENVIRON["WANT"] }
        index($0, want "\"") == 1 || index($0, want " ") == 1 { on = 1; print; next }
        /^\.S[SH]/ { on = 0 } on' "$page"
}
subcommands() { # the commands a help text lists
    "$tool" "$@" --help | awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on { print $1 }'
}
check() { # check WORDS...: the command's section holds each option of its help
    local text
    text=$(section "korvat $*")
    if [[ -z $text ]]; then
        echo "no section for 'korvat $*'"
        fail=1
        return
    fi
    local opt
    for opt in $("$tool" "$@" --help | grep -oE '^ +(-[A-Za-z],)?--[a-z0-9-]+' | tr ',' ' '); do
        [[ $opt == -h || $opt == --help ]] && continue
        if ! grep -qF -- "\\fB${opt//-/\\-}\\fR" <<<"$text"; then
            echo "'korvat $*': $opt is in the help but not in the man page"
            fail=1
        fi
    done
}
commands=$(subcommands)
[[ -n $commands ]] || { echo "no commands in korvat --help"; exit 1; }
for c in $commands; do
    check "$c"
    for s in $(subcommands "$c"); do check "$c" "$s"; done
done
if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
    [[ -z $warnings ]] || { echo "groff: $warnings"; fail=1; }
fi
exit $fail
