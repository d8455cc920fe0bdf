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
out=$work

fail() { echo "FAIL: $*" >&2; [ -f "$out/log" ] && { echo "--- output:"; cat "$out/log"; } >&2; exit 1; }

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
        (($? > 128)) && { kill "$pid" 2>/dev/null || true; fail "watch printed nothing for 30 s"; }
        break # end of its output
    fi
done
exec 4<&-
status=0
wait "$pid" || status=$?
cat "$out/err" >&2
sim Reset
((status == 0)) || fail "watch exited $status"
for want in '^storage usb-1 \(USB Stick\) at /media/usb-1$' \
    '^sata-1 locked: yes \(status mounted\)$' \
    '^set up sata-1: user:sata-1$'; do
    grep -Eq -- "$want" "$out/log" || fail "watch printed no line matching $want"
done
cat "$out/log"
