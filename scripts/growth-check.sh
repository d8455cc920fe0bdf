#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Growth that valgrind calls reachable: memory the process still holds at
# its exit, which `make memcheck` does not count as a leak. Runs the
# library's start/subscribe/request/unsubscribe/stop loop (tests/growth_loop)
# under valgrind at two cycle counts and fails when what is held at exit,
# reachable or not, grows by more than BYTES per cycle between them.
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

a=$(held "$short")
b=$(held "$long")
per_cycle=$(( (b - a) / (long - short) ))
echo "growth-check.sh: held at exit: $a bytes after $short cycles, $b bytes after $long cycles:" \
     "$per_cycle bytes per cycle (bound $bound)"

if (( per_cycle > bound )); then
    echo "growth-check.sh: FAILED: grows by $per_cycle bytes per cycle; the largest holders after $long cycles:" >&2
    # valgrind's loss records, largest last: those that grew are among them.
    grep -B1 -A12 "are still reachable in loss record\|are definitely lost in loss record" \
        "$build/growth-$long.log" | tail -60 >&2
    exit 1
fi
