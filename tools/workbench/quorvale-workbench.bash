# bash completion for quorvale-workbench
# Made by quorvale-workbench --print-doc=bash; edit tools/workbench/cli_options.cpp instead.
_quorvale_workbench()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    # --option=VALUE comes as three words: --option, =, VALUE.
    if [[ $cur == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD-1]} cur=
    elif [[ $prev == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    fi
    case $prev in
    --color)
        COMPREPLY=($(compgen -W "auto always never" -- "$cur"))
        return ;;
    --trace|--plot|--plugin|--simulator)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0 ;;
    --work-dir|-w|--bus-policy)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        return 0 ;;
    --deadline|-d|--bus-address)
        return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--interactive --deadline= --check --strict --work-dir= --keep --json --show-calls --verbose --clock --color= --trace= --plot= --system-bus --bus-address= --bus-policy= --plugin= --simulator= --help --version --print-key-reference" -- "$cur"))
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return 0
    fi
    # The action file: key files, and folders on the way to them.
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -X '!*.ini' -- "$cur") $(compgen -d -- "$cur"))
    return 0
}
complete -F _quorvale_workbench quorvale-workbench
