# bash completion for korvat. The options come from the tool's own help, so
# they stay those of the installed version.
_korvat() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local tool=${words[0]}
    local commands="acquire sim board info plot"
    local boardCommands="connect set-ip set-server do di"
    local cmd="" sub="" w
    for w in "${words[@]:1:cword-1}"; do
        case $w in
            -*) ;;
            *)
                if [[ -z $cmd && " $commands " == *" $w "* ]]; then
                    cmd=$w
                elif [[ $cmd == board && -z $sub && " $boardCommands " == *" $w "* ]]; then
                    sub=$w
                fi
                ;;
        esac
    done
    case $prev in
        -o | --out | --png | --capture)
            [[ $cur == - ]] && return
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --format) COMPREPLY=($(compgen -W "csv hdf5" -- "$cur")); return ;;
        --compress) COMPREPLY=($(compgen -W "none fast best" -- "$cur")); return ;;
        --pacing) COMPREPLY=($(compgen -W "realtime ack" -- "$cur")); return ;;
    esac
    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands -h --help -V --version" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        local opts
        # A board command takes the board's options too.
        opts=$({
            "$tool" "$cmd" --help
            if [[ -n $sub ]]; then "$tool" "$cmd" "$sub" --help; fi
        } 2>/dev/null |
            grep -oE '^ +(-[A-Za-z],)?--[a-z0-9-]+' | tr ',' ' ')
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    case $cmd in
        board) [[ -z $sub ]] && COMPREPLY=($(compgen -W "$boardCommands" -- "$cur")) ;;
        plot) COMPREPLY=($(compgen -f -X '!*.@(csv|h5|hdf5)' -- "$cur") $(compgen -d -- "$cur")) ;;
    esac
}
complete -F _korvat korvat
