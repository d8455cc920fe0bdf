# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# The checks of the shell tests, sourced by each (bash). A failing check
# prints what was expected, the line of the test that made it, and the
# part of the output that matters (the lines nearest what was looked for,
# or the last lines), not the whole transcript; then it ends the test with
# status 1.
#
#   expect_line FILE REGEX WHAT        a line of FILE matches REGEX (grep -E)
#   expect_no_line FILE REGEX WHAT     no line of FILE matches REGEX
#   expect_status ACTUAL EXPECTED WHAT [FILE]
#                                      an exit status, with FILE's last lines
#   expect_same EXPECTED ACTUAL WHAT   two texts, the differing lines shown
#   fail WHAT [FILE]                   fails outright, with FILE's last lines
#
# EXPECT_CONTEXT_LINES (default 10) is how many lines of output are shown
# (four times as many differing lines).

# "file:line" of the test's own line that called a check.
_expect_where() {
    local i
    for ((i = 1; i < ${#BASH_SOURCE[@]}; i++)); do
        if [[ ${BASH_SOURCE[i]} != "${BASH_SOURCE[0]}" ]]; then
            echo "${BASH_SOURCE[i]##*/}:${BASH_LINENO[i - 1]}"
            return
        fi
    done
    echo "?"
}

# The last lines of FILE, or that it is empty or missing.
_expect_tail() {
    local file=$1 lines=${EXPECT_CONTEXT_LINES:-10} total
    if [[ ! -s $file ]]; then
        echo "  (${file##*/} is empty or missing)"
        return
    fi
    total=$(wc -l <"$file")
    if ((total > lines)); then
        echo "  last $lines of $total lines of ${file##*/}:"
    else
        echo "  ${file##*/}:"
    fi
    tail -n "$lines" -- "$file" | sed 's/^/  | /'
}

# The lines of FILE that hold the longest plain word of REGEX (the lines
# the pattern was most likely meant for), else FILE's last lines.
_expect_nearest() {
    local file=$1 regex=$2 word lines=${EXPECT_CONTEXT_LINES:-10}
    word=$(printf '%s\n' "$regex" | sed 's/\\.//g' | tr -c 'A-Za-z0-9_.:/-' '\n' |
        awk 'length > length(best) { best = $0 } END { print best }')
    if ((${#word} >= 3)) && grep -qF -- "$word" "$file" 2>/dev/null; then
        echo "  lines of ${file##*/} with \"$word\":"
        grep -nF -- "$word" "$file" | head -n "$lines" | sed 's/^/  | /'
    else
        _expect_tail "$file"
    fi
}

fail() {
    {
        echo "FAIL: $1"
        echo "  at $(_expect_where)"
        [[ -n ${2:-} ]] && _expect_tail "$2"
    } >&2
    exit 1
}

expect_line() {
    local file=$1 regex=$2 what=$3
    grep -Eq -- "$regex" "$file" && return 0
    {
        echo "FAIL: $what"
        echo "  at $(_expect_where)"
        echo "  expected a line matching: $regex"
        _expect_nearest "$file" "$regex"
    } >&2
    exit 1
}

expect_no_line() {
    local file=$1 regex=$2 what=$3
    grep -Eq -- "$regex" "$file" || return 0
    {
        echo "FAIL: $what"
        echo "  at $(_expect_where)"
        echo "  expected no line matching: $regex"
        echo "  matching lines of ${file##*/}:"
        grep -nE -- "$regex" "$file" | head -n "${EXPECT_CONTEXT_LINES:-10}" | sed 's/^/  | /'
    } >&2
    exit 1
}

expect_status() {
    local actual=$1 expected=$2 what=$3 file=${4:-}
    [[ $actual == "$expected" ]] && return 0
    {
        echo "FAIL: $what"
        echo "  at $(_expect_where)"
        echo "  expected exit status $expected, got $actual"
        [[ -n $file ]] && _expect_tail "$file"
    } >&2
    exit 1
}

expect_same() {
    local expected=$1 actual=$2 what=$3
    [[ $expected == "$actual" ]] && return 0
    {
        echo "FAIL: $what"
        echo "  at $(_expect_where)"
        echo "  (< expected, > actual)"
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | grep '^[<>]' |
            head -n "$((4 * ${EXPECT_CONTEXT_LINES:-10}))" | sed 's/^/  /'
    } >&2
    exit 1
}
