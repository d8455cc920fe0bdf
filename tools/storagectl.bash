# SPDX-License-Identifier: LGPL-2.1-or-later
# bash completion for storagectl: commands, options (read from the command's
# own --help, so they never drift), kinds, and disk ids (from
# `storagectl list`, on the bus the command line would use; a slow service
# delays a completion by 2 s at most).

_storagectl_disks() {
    "$1" --no-legend list --timeout 2 2>/dev/null | while read -r disk _; do printf '%s\n' "$disk"; done
}

_storagectl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]} command="" word i operands=0 after_dashes=0 skip=0
    local commands="list get setup release report-failure watch watch-removed-old record"
    local kinds="any disruption available full locked removed exiting read-only read-write-failure"
    local takes_value=" --timeout --count --for --disk --kind -o --output "
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((skip)); then
            skip=0
        elif ((!after_dashes)) && [[ $word == -- ]]; then
            after_dashes=1
        elif ((!after_dashes)) && [[ $word == -* ]]; then
            if [[ $takes_value == *" $word "* || ($word == --share && $command == watch) ]]; then
                skip=1
            fi
        elif [[ -z $command ]]; then
            command=$word
        else
            operands=$((operands + 1))
        fi
    done

    COMPREPLY=()
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--json --no-legend --help --version --timeout --count --for" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return 0
    fi

    case $prev in
        --kind)
            COMPREPLY=($(compgen -W "$kinds" -- "$cur"))
            return 0 ;;
        --disk)
            COMPREPLY=($(compgen -W "$(_storagectl_disks "$program")" -- "$cur"))
            return 0 ;;
        --share)
            [[ $command == watch ]] && return 0 ;;
        --timeout | --count | --for)
            return 0 ;;
        -o | --output)
            COMPREPLY=($(compgen -f -- "$cur"))
            return 0 ;;
    esac

    if [[ $cur == -* ]] && ((!after_dashes)); then
        local options
        options=$("$program" "$command" --help 2>/dev/null |
            sed -n 's/^  \(-[a-z], \)\{0,1\}\(--[a-z-]*\).*/\2/p')
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return 0
    fi

    # The first operand of these commands is a disk id.
    case $command in
        setup | release | report-failure | get)
            if ((operands == 0)); then
                local words=" ${COMP_WORDS[*]} "
                [[ $command == get && $words == *" --share "* ]] && return 0
                COMPREPLY=($(compgen -W "$(_storagectl_disks "$program")" -- "$cur"))
            fi ;;
    esac
    return 0
}

complete -F _storagectl storagectl
