# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# Sourced by the scripts that run inside scripts/sandbox (the demo, the
# benchmarks, the shell tests). It gives them:
#   $work                   a directory of their own, removed with the sandbox;
#   pids                    background processes, stopped when the script
#                           exits, last started first;
#   sim METHOD ARGS...      a call of the simulator's control interface;
#   start_watch NAME CMD... CMD (a storagectl watch) in the background, once
#                           it has subscribed;
#   finish_watch NAME       waits for that watch to end by itself.
if [[ -z ${STORAGE_SANDBOX:-} ]]; then
    echo "${0##*/}: run me inside scripts/sandbox" >&2
    exit 2
fi
work=$(mktemp -d "$STORAGE_SANDBOX/work.XXXXXX")

# The sandbox stops what it started itself; what the script starts in the
# background (a watch that a failure left running) is stopped here.
pids=()
stop_background() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
}
trap stop_background EXIT

sim() {
    local method=$1
    shift
    gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \
        --method "com.vemo.StorageSim.$method" "$@" >/dev/null
}

# storagectl says this on stderr once its subscriptions are in place: an
# event published after that line reaches the watch.
watch_ready_prefix="storagectl: watching "
declare -A watch_pids watch_fds

# start_watch NAME CMD...: starts CMD in the background and returns once it
# has said on stderr that it is watching, or fails after 10 s of silence.
# CMD's stdout is the call's (redirect the call); what else it writes on
# stderr is passed on by finish_watch.
start_watch() {
    local name=$1 line fd
    shift
    mkfifo "$work/$name.err"
    "$@" 2>"$work/$name.err" &
    watch_pids[$name]=$!
    pids+=($!)
    # Kept open until the watch ends, so that it can still write to stderr.
    exec {fd}<"$work/$name.err"
    watch_fds[$name]=$fd
    while IFS= read -r -t 10 line <&"$fd"; do
        [[ $line == "$watch_ready_prefix"* ]] && return 0
        printf '%s\n' "$line" >&2
    done
    echo "${0##*/}: $* did not start watching within 10 s" >&2
    return 1
}

# finish_watch NAME: waits for the watch NAME, which ends by itself (give it
# --count and --for), passes on the rest of its stderr and returns its exit
# status.
finish_watch() {
    local name=$1 status=0
    local fd=${watch_fds[$name]}
    wait "${watch_pids[$name]}" || status=$?
    cat <&"$fd" >&2
    exec {fd}<&-
    unset "watch_pids[$name]" "watch_fds[$name]"
    return "$status"
}
