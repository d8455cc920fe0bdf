#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the example programs against the private system bus of
# scripts/sandbox (with data/test.storages) and checks what they print: the
# two C programs, then the C++ example watch.
# With OUTPUT_DIR, the C programs' output is also left there
# (blocking_query.out, watch_and_request.out), to be compared with another
# build's.
# Usage: SANDBOX --fixture data/test.storages tests/examples_test.sh \
#            BLOCKING_QUERY WATCH_AND_REQUEST WATCH [OUTPUT_DIR]
set -euo pipefail

blocking_query=$1
watch_and_request=$2
watch=$3
output_dir=${4:-}

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/sandbox-lib.sh
source "$top/scripts/sandbox-lib.sh"
# shellcheck source=tests/support/expect.sh
source "$top/tests/support/expect.sh"

echo "== blocking_query"
status=0
"$blocking_query" >"$work/blocking_query.out" 2>&1 || status=$?
expect_status "$status" 0 "blocking_query runs" "$work/blocking_query.out"
expect_line "$work/blocking_query.out" '^3 storage\(s\)$' "blocking_query lists the 3 storages"
expect_line "$work/blocking_query.out" '^usb-1 +USB Stick +/media/usb-1 +mounted +type=1 available$' \
    "blocking_query prints usb-1 as the fixture has it"
expect_line "$work/blocking_query.out" '^first: usb-1 ' "blocking_query fetches the first storage"

echo "== watch_and_request sata-1"
# Read its output as it comes, to change the disk once it has subscribed.
mkfifo "$work/watch.fifo"
"$watch_and_request" sata-1 >"$work/watch.fifo" 2>"$work/watch.err" &
watch_pid=$!
exec 4<"$work/watch.fifo"
: >"$work/watch_and_request.out"
while true; do
    if IFS= read -r -t 30 line <&4; then
        printf '%s\n' "$line" >>"$work/watch_and_request.out"
        if [[ $line == "subscribed to "* ]]; then
            sim ChangeStorage "${line#subscribed to }" "{'DiskStatus': <'busy'>, 'DiskLocked': <true>}"
        fi
    else
        rc=$?
        ((rc > 128)) && fail "watch_and_request printed nothing for 30 s" "$work/watch_and_request.out"
        break # end of its output
    fi
done
exec 4<&-
status=0
wait "$watch_pid" || status=$?
expect_status "$status" 0 "watch_and_request runs" "$work/watch.err"
out=$work/watch_and_request.out
expect_line "$out" '^storage usb-1 \(USB Stick\)$' "watch_and_request lists the storages"
expect_line "$out" '^subscribed to sata-1$' "watch_and_request subscribes to sata-1"
expect_line "$out" '^set up sata-1: user:sata-1$' "watch_and_request sets sata-1 up"
expect_line "$out" '^released sata-1$' "watch_and_request releases sata-1"
expect_line "$out" '^status event: sata-1 status=busy ' "a status event of sata-1 arrives"

if [[ -n $output_dir ]]; then
    cp "$work/blocking_query.out" "$work/watch_and_request.out" "$output_dir/"
fi

echo "== watch (C++)"
"$top/tests/run_watch_example.sh" "$watch"
echo "examples: OK"
