#!/usr/bin/env bash
# Runs the two example programs against a private system bus with taloqd and
# the storage service simulator on it.
# Then the C++ example watch.
# Usage: examples_test.sh BLOCKING_QUERY WATCH_AND_REQUEST STORAGE_SIM TALOQD SOURCE_DIR WATCH
set -euo pipefail

blocking_query=$1
watch_and_request=$2
simulator=$3
taloqd=$4
top=$5
watch=$6

# With 0, a missing status event is only noted.
require_status_event=1

# shellcheck source=scripts/private-bus.sh
source "$top/scripts/private-bus.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { # expect FILE REGEX WHAT
    grep -Eq -- "$2" "$1" || { echo "--- output:"; cat "$1"; fail "$3"; }
}

start_private_bus "$top"
# The stand-ins die on a critical rather than answer with a mangled reply.
start_on_bus com.vemo.Taloq env G_DEBUG=fatal-criticals "$taloqd"
start_on_bus com.vemo.Storage env G_DEBUG=fatal-criticals "$simulator" --fixture "$top/data/test.storages"

echo "== blocking_query"
status=0
"$blocking_query" >"$work/blocking.out" || status=$?
cat "$work/blocking.out"
((status == 0)) || fail "blocking_query exited $status"
expect "$work/blocking.out" '^3 storage\(s\)$' "blocking_query did not list the 3 storages"
expect "$work/blocking.out" '^usb-1 +USB Stick +/media/usb-1 +mounted +type=1 available$' \
    "blocking_query did not print usb-1 as the fixture has it"
expect "$work/blocking.out" '^first: usb-1 ' "blocking_query did not fetch the first storage"

echo "== watch_and_request sata-1"
# Read its output as it comes, to change the disk once it has subscribed.
mkfifo "$work/watch.fifo"
"$watch_and_request" sata-1 >"$work/watch.fifo" 2>"$work/watch.err" &
watch_pid=$!
pids+=("$watch_pid")
exec 4<"$work/watch.fifo"
: >"$work/watch.out"
while true; do
    if IFS= read -r -t 30 line <&4; then
        printf '%s\n' "$line" | tee -a "$work/watch.out"
        if [[ $line == "subscribed to "* ]]; then
            gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \
                --method com.vemo.StorageSim.ChangeStorage "${line#subscribed to }" \
                "{'DiskStatus': <'busy'>, 'DiskLocked': <true>}" >/dev/null
        fi
    else
        rc=$?
        ((rc > 128)) && fail "watch_and_request printed nothing for 30 s"
        break # end of its output
    fi
done
exec 4<&-
status=0
wait "$watch_pid" || status=$?
cat "$work/watch.err" >&2
((status == 0)) || fail "watch_and_request exited $status"
expect "$work/watch.out" '^storage usb-1 \(USB Stick\)$' "watch_and_request did not list the storages"
expect "$work/watch.out" '^set up sata-1: user:sata-1$' "watch_and_request did not set sata-1 up"
expect "$work/watch.out" '^released sata-1$' "watch_and_request did not release sata-1"
if grep -q '^subscribed to sata-1$' "$work/watch.out"; then
    if ((require_status_event)); then
        expect "$work/watch.out" '^status event: sata-1 status=busy ' "no status event of sata-1 arrived"
    elif ! grep -q '^status event: sata-1 ' "$work/watch.out"; then
        echo "note: no status event of sata-1 arrived"
    fi
fi

echo "== watch (C++)"
"$top/tests/run_watch_example.sh" "$watch"
echo "examples: OK"
