# bash completion for mrn                                 -*- shell-script -*-
# SPDX-License-Identifier: Apache-2.0

_mrn() {
    local levels="DEBUG INFO WARNING ERROR"
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    # The word as typed up to the cursor: bash splits "--log-level=IN" into
    # three words when "=" is one of COMP_WORDBREAKS, and readline then
    # replaces only what follows the "=".
    local line=${COMP_LINE:0:COMP_POINT}
    local word=${line##*[[:space:]]}
    if [[ $word == --log-level=* ]]; then
        COMPREPLY=($(compgen -W "$levels" -- "${word#--log-level=}"))
        if [[ $COMP_WORDBREAKS != *=* ]]; then
            COMPREPLY=("${COMPREPLY[@]/#/--log-level=}")
        fi
        return
    fi

    # "--log-level LEVEL", also after an unambiguous abbreviation
    # ("--log-" and longer).
    if [[ ${#prev} -ge 6 && $prev == --log-* && --log-level == "$prev"* ]]; then
        COMPREPLY=($(compgen -W "$levels" -- "$cur"))
        return
    fi

    COMPREPLY=($(compgen -W "-h --help --version --init --agent --llm-config --logs --log-level" -- "$cur"))
}
complete -F _mrn mrn
