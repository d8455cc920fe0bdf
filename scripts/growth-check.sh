#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Growth that valgrind calls reachable: memory a process still holds at its
# exit, which `make memcheck` does not count as a leak. Two loops, each at
# two cycle counts, failing when what is held at exit, reachable or not,
# grows by more than BYTES per cycle between them:
# - the library's start/subscribe/request/unsubscribe/stop loop
#   (tests/growth_loop), itself under valgrind;
# - the stand-ins' calls and events (tests/stand_in_growth_loop): storage-sim
#   and taloqd under valgrind on a private bus of their own, ended by a
#   signal they do not handle, so that what they hold while running counts.
#
# Usage: scripts/growth-check.sh BUILD_DIR [SHORT LONG [BYTES]]
#   defaults: 20 and 200 cycles, 128 bytes per cycle: connections that GIO
#   is still tearing down at exit make some kilobytes of noise, which the
#   long run spreads thin
set -euo pipefail
build=$(cd "$1" && pwd)
short=${2:-20}
long=${3:-200}
bound=${4:-128}
top=$(cd "$(dirname "$0")/.." && pwd)
loop=$build/tests/growth_loop
[[ -x $loop ]] || { echo "growth-check.sh: no $loop (build the growth_loop target)" >&2; exit 2; }
export STORAGE_TESTBED_BUILD_DIR=$build

# Bytes held at exit, of every kind valgrind tells apart.
held() {
    local cycles=$1 log=$build/growth-$1.log
    valgrind --leak-check=full --show-reachable=yes --num-callers=30 \
        --suppressions="$top/tests/valgrind.supp" --log-file="$log" "$loop" "$cycles" >/dev/null
    awk '/(definitely lost|indirectly lost|possibly lost|still reachable):/ {
             gsub(",", "", $4); sum += $4 }
         END { print sum + 0 }' "$log"
}

# The stand-ins, each under valgrind, through `cycles` of the driver; the
# bytes each holds at its end are written to $build/growth-NAME-CYCLES.log.
stand_ins() {
    local cycles=$1 dir
    dir=$(mktemp -d /tmp/sm-growth.XXXXXX)
    printf '[growth-1]\nFriendlyName=growth\nDiskType=1\n' >"$dir/storages"
    dbus-daemon --nofork --config-file="$top/data/test-system-bus.conf" --address="unix:path=$dir/bus" \
        --print-address=1 >"$dir/address" 2>"$dir/dbus-daemon.log" &
    local bus=$!
    local tries=0
    while [[ ! -s $dir/address ]] && ((tries++ < 100)); do sleep 0.1; done
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
    local vg=(valgrind --leak-check=full --show-reachable=yes --num-callers=30
              --suppressions="$top/tests/valgrind.supp")
    "${vg[@]}" --log-file="$build/growth-taloqd-$cycles.log" "$build/taloq/taloqd" 2>"$dir/taloqd.log" &
    local taloqd=$!
    "${vg[@]}" --log-file="$build/growth-storage-sim-$cycles.log" "$build/sim/storage-sim" \
        --fixture "$dir/storages" 2>"$dir/storage-sim.log" &
    local sim=$!
    # Both own their names once they answer; valgrind makes that slow.
    tries=0
    until gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/Storage \
              --method com.vemo.Storage.GetStorageInfo growth-1 >/dev/null 2>&1 &&
          gdbus call --system --dest com.vemo.Taloq --object-path / \
              --method org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; do
        ((tries++ < 600)) || { echo "growth-check.sh: the stand-ins did not start (see $dir)" >&2; exit 1; }
        sleep 0.1
    done
    local status=0
    "$build/tests/stand_in_growth_loop" "$cycles" >/dev/null || status=$?
    # A signal they leave at its default: they end without tearing down, so
    # that what they held while running is what valgrind finds.
    kill -USR1 "$sim" "$taloqd"
    { wait "$sim" "$taloqd"; } 2>/dev/null || true
    kill -TERM "$bus"
    wait "$bus" || true
    unset DBUS_SYSTEM_BUS_ADDRESS
    ((status == 0)) || { echo "growth-check.sh: the stand-ins' loop failed (see $dir)" >&2; exit 1; }
    rm -rf "$dir"
}

held_in() {
    awk '/(definitely lost|indirectly lost|possibly lost|still reachable):/ {
             gsub(",", "", $4); sum += $4 }
         END { print sum + 0 }' "$1"
}

failed=0
# Judges one process: held at exit after the short and the long run.
judge() {
    local who=$1 a=$2 b=$3 log=$4
    local per_cycle=$(( (b - a) / (long - short) ))
    echo "growth-check.sh: $who: held at exit: $a bytes after $short cycles, $b bytes after $long cycles:" \
         "$per_cycle bytes per cycle (bound $bound)"
    if (( per_cycle > bound )); then
        echo "growth-check.sh: FAILED: $who grows by $per_cycle bytes per cycle; the largest holders after $long cycles:" >&2
        # valgrind's loss records, largest last: those that grew are among them.
        grep -B1 -A12 "are still reachable in loss record\|are definitely lost in loss record" "$log" | tail -60 >&2
        failed=1
    fi
}

a=$(held "$short")
b=$(held "$long")
judge "the library's loop" "$a" "$b" "$build/growth-$long.log"

for cycles in "$short" "$long"; do stand_ins "$cycles"; done
for name in storage-sim taloqd; do
    judge "$name" "$(held_in "$build/growth-$name-$short.log")" "$(held_in "$build/growth-$name-$long.log")" \
        "$build/growth-$name-$long.log"
done
exit "$failed"
