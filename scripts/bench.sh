#!/usr/bin/env bash
# Runs the benchmarks against a private system bus with the storage service
# simulator and taloqd on it. Compare figures only within one run: each
# benchmark has its baseline next to it.
set -euo pipefail

build=${1:-build-bench}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$top" && cd "$build" && pwd)

work=$(mktemp -d -t storage-bench.XXXXXX)
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
mkfifo "$work/address"
dbus-daemon --nofork --config-file="$top/data/test-system-bus.conf" \
    --address="$DBUS_SYSTEM_BUS_ADDRESS" --print-address=3 3>"$work/address" 2>/dev/null &
pids+=($!)
read -r -t 10 _ <"$work/address" || { echo "the bus did not start" >&2; exit 1; }

"$build/sim/storage-sim" --fixture "$top/data/test.storages" &
pids+=($!)
if [ -x "$build/taloq/taloqd" ]; then
    "$build/taloq/taloqd" &
    pids+=($!)
    gdbus wait --system --timeout 10 com.vemo.Taloq
fi
gdbus wait --system --timeout 10 com.vemo.Storage

for bench in "$build"/bench/*_bench; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    ${BENCH_WRAPPER:-} "$bench" --benchmark_min_time=0.5 "${@:2}"
done
