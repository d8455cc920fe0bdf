#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the benchmarks inside scripts/sandbox (with data/test.storages).
# Compare figures only within one run: each benchmark has its baseline next
# to it.
# Usage: scripts/bench.sh [BUILD_DIR [BENCHMARK OPTION...]]   (default: build-bench)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [[ ${1:-} != --in-sandbox ]]; then
    build=$(cd "$top" && cd "${1:-build-bench}" && pwd)
    exec "$top/scripts/sandbox" --build "$build" --fixture "$top/data/test.storages" \
        "$0" --in-sandbox "$build" "${@:2}"
fi
build=$2
shift 2 # the benchmark options remain

for bench in "$build"/bench/*_bench; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    "$bench" --benchmark_min_time=0.5 "$@"
done

# The Python package against the C interface (on a testbed of its own).
if [ -x "$build/bench/python_baseline" ]; then
    /usr/bin/python3 "$top/python/bench.py" "$build"
fi
