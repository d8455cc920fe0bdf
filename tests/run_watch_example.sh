#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the C++ example `watch` inside scripts/sandbox (with
# data/test.storages): it must list the storages, report the lock change
# this script makes once it watches, and set the disk up. The simulator is
# reset before and after.
# Usage: run_watch_example.sh WATCH_PROGRAM
set -euo pipefail

watch=$1
# shellcheck source=scripts/sandbox-lib.sh
source "$(dirname "$0")/../scripts/sandbox-lib.sh"
# shellcheck source=tests/support/expect.sh
source "$(dirname "$0")/support/expect.sh"
out=$work

sim Reset
mkfifo "$out/fifo"
"$watch" sata-1 20 >"$out/fifo" 2>"$out/err" &
pid=$!
exec 4<"$out/fifo"
: >"$out/log"
while true; do
    if IFS= read -r -t 30 line <&4; then
        printf '%s\n' "$line" >>"$out/log"
        # Subscribed by now: the change reaches it.
        [[ $line == "watching sata-1 "* ]] && sim ChangeStorage sata-1 "{'DiskLocked': <true>}"
    else
        (($? > 128)) && { kill "$pid" 2>/dev/null || true; fail "watch printed nothing for 30 s" "$out/log"; }
        break # end of its output
    fi
done
exec 4<&-
status=0
wait "$pid" || status=$?
sim Reset
expect_status "$status" 0 "watch runs" "$out/err"
expect_line "$out/log" '^storage usb-1 \(USB Stick\) at /media/usb-1$' "watch lists the storages"
expect_line "$out/log" '^sata-1 locked: yes \(status mounted\)$' "watch reports the lock change"
expect_line "$out/log" '^set up sata-1: user:sata-1$' "watch sets sata-1 up"
# What it printed, for a caller that looks at it (tests/deb_test.sh).
cat "$out/log"
