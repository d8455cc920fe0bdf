#!/usr/bin/env bash
# Runs the benchmarks against a private system bus with the storage service
# simulator and taloqd on it. Compare figures only within one run: each
# benchmark has its baseline next to it.
set -euo pipefail

build=${1:-build-bench}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$top" && cd "$build" && pwd)

# shellcheck source=scripts/private-bus.sh
source "$top/scripts/private-bus.sh"
start_private_bus "$top"
start_on_bus com.vemo.Taloq "$build/taloq/taloqd"
start_on_bus com.vemo.Storage "$build/sim/storage-sim" --fixture "$top/data/test.storages"

for bench in "$build"/bench/*_bench; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    "$bench" --benchmark_min_time=0.5 "${@:2}"
done
