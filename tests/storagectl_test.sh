#!/usr/bin/env bash
# Runs storagectl against a private system bus with taloqd and the storage
# service simulator on it, and checks its output and exit codes.
# Usage: storagectl_test.sh STORAGECTL STORAGE_SIM TALOQD SOURCE_DIR
set -euo pipefail

storagectl=$1
simulator=$2
taloqd=$3
top=$4

# shellcheck source=scripts/private-bus.sh
source "$top/scripts/private-bus.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { # expect FILE REGEX WHAT
    grep -Eq -- "$2" "$1" || { echo "--- $1:"; cat "$1"; fail "$3"; }
}
# run NAME EXPECTED_STATUS ARGS...: storagectl's output in $work/NAME.out/.err
run() {
    local name=$1 want=$2 status=0
    shift 2
    echo "== storagectl $*"
    "$storagectl" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    cat "$work/$name.out" "$work/$name.err"
    ((status == want)) || fail "storagectl $* exited $status, not $want"
}
sim() { # sim METHOD ARGS...: a call of the simulator's control interface
    gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \
        --method "com.vemo.StorageSim.$1" "${@:2}" >/dev/null
}
# start_watch NAME ARGS...: starts storagectl ARGS in the background and
# returns once it says on stderr that it has subscribed. Its pid is in
# $watch_pid, its stdout in $work/NAME.out.
start_watch() {
    local name=$1 line
    shift
    mkfifo "$work/$name.fifo"
    "$storagectl" "$@" >"$work/$name.out" 2>"$work/$name.fifo" &
    watch_pid=$!
    pids+=("$watch_pid")
    # Kept open until the end: a later line on stderr must not meet a closed pipe.
    exec {watch_fd}<"$work/$name.fifo"
    while IFS= read -r -t 10 line <&"$watch_fd"; do
        [[ $line == "storagectl: watching "* ]] && return 0
        echo "$line" >&2
    done
    fail "storagectl $* did not subscribe within 10 s"
}
# finish_watch NAME: waits for the watch started last, which must exit 0.
finish_watch() {
    local status=0
    wait "$watch_pid" || status=$?
    cat "$work/$1.out"
    cat <&"$watch_fd" >&2
    exec {watch_fd}<&-
    ((status == 0)) || fail "$1 exited $status"
}

start_private_bus "$top"
# The stand-ins die on a critical rather than answer with a mangled reply.
start_on_bus com.vemo.Taloq env G_DEBUG=fatal-criticals "$taloqd"
start_on_bus com.vemo.Storage env G_DEBUG=fatal-criticals "$simulator" --fixture "$top/data/test.storages"

# Usage.
run help 0 --help
expect "$work/help.out" '^Usage: storagectl' "--help printed no usage"
for command in list get setup release report-failure watch watch-removed-old; do
    expect "$work/help.out" "^  $command( |$)" "--help does not list $command"
done
run watch_help 0 watch --help
for option in --disk --share --kind --count --for --json; do
    expect "$work/watch_help.out" "^  $option( |,|$)" "watch --help does not describe $option"
done
expect "$work/watch_help.out" 'read-write-failure' "watch --help does not name the kinds"
run unknown_command 2 frobnicate
expect "$work/unknown_command.err" "unknown command 'frobnicate'" "no hint for an unknown command"
run unknown_option 2 setup --fast usb-1 app user
expect "$work/unknown_option.err" "^Try 'storagectl setup --help'" "no hint for an unknown option"
run unknown_kind 2 watch --kind sideways
run bad_timeout 2 setup usb-1 app user --timeout soon

# Requests.
run get_unknown 1 get no-such-disk
expect "$work/get_unknown.err" "com\.vemo\.Storage\.Error\.NotFound.*No storage with disk id 'no-such-disk'" \
    "get did not pass the service's error on"
run setup 0 setup usb-1 app user
expect "$work/setup.out" '^set up usb-1: user:usb-1$' "setup did not print the service's answer"
run setup_provider_json 0 --json setup --provider usb-1 app user
expect "$work/setup_provider_json.out" '^\{"disk_id":"usb-1","result":"provider:usb-1"\}$' \
    "setup --provider --json did not print the service's answer"
sim DelayNext SetupStorage 5000
run setup_timeout 124 setup usb-1 app user --timeout 1
expect "$work/setup_timeout.err" '^storagectl: setup timed out after 1 s$' "setup did not say it timed out"
run release 0 release usb-1 app user
expect "$work/release.out" '^released usb-1$' "release did not confirm"
run report 0 report-failure usb-1
expect "$work/report.out" '^reported a read/write failure of usb-1$' "report-failure did not confirm"

# Status watch: the first event of a disk is a change of every kind, so the
# change to full is the one line of a watch of that kind.
start_watch watch_full watch --count 1 --for 10 --disk usb-1 --kind full
sim ChangeStorage usb-1 "{'DiskFull': <true>}"
finish_watch watch_full
expect "$work/watch_full.out" '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} full usb-1 first seen \(mounted\): available,full,storage_disk$' \
    "watch did not print the change of usb-1"

# Later lines show what changed since the last line printed for the disk.
start_watch watch_diff watch --count 2 --for 10 --disk sata-1 --kind full
sim ChangeStorage sata-1 "{'DiskStatus': <'busy'>}"
sim ChangeStorage sata-1 "{'DiskFull': <false>, 'DiskStatus': <'mounted'>}"
finish_watch watch_diff
expect "$work/watch_diff.out" '^[0-9:.]{12} full sata-1 status: busy -> mounted, full: yes -> no$' \
    "watch did not print what changed"

start_watch watch_json --json watch --count 1 --for 10 --share share-1 --kind locked
sim ChangeStorage nas-1 "{'DiskLocked': <true>}"
finish_watch watch_json
expect "$work/watch_json.out" '^\{"time":"[0-9:.]{12}","kind":"locked","disk_id":"nas-1","changed":\{"first_seen":true,.*"locked":true' \
    "watch --json did not print the change of nas-1"

# Removed-old events.
start_watch removed_old watch-removed-old --count 1 --for 10
sim PublishRemoveOld DiskRemoveOld "{'DiskID': <'sata-1'>}"
finish_watch removed_old
expect "$work/removed_old.out" '^[0-9:.]{12} DiskRemoveOld sata-1$' "watch-removed-old did not see the event"

echo "storagectl: OK"
