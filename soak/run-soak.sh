#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# run-soak.sh: builds nothing; runs storage-soak of a build directory on a
# private system bus of its own, with taloqd and storage-sim of the same
# build, and keeps its log, samples and plot in BUILD/soak-output (or DIR).
# Usage: run-soak.sh [--build DIR] [--seconds S] [--seed N] [--output DIR]
#                    [-- SOAK-ARGS...]
# SOAK_SECONDS and SOAK_SEED in the environment are the defaults. With
# SOAK_REQUIRE_LOCK_CHECKS=1 a build without the library's lock checks
# (SM_LOCK_CHECKS, off in Release) is refused: a lock out of order in a
# rare path is seen only by a checking build.
set -euo pipefail

top=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
build=$top/build
seconds=${SOAK_SECONDS:-600}
seed=${SOAK_SEED:-}
output=
need() { (($# >= 2)) || { echo "run-soak.sh: $1 needs a value" >&2; exit 2; }; }
while (($#)); do
    case $1 in
    --build | --seconds | --seed | --output) need "$@" ;;&
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "run-soak.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
build=$(cd "$build" && pwd)
soak=$build/soak/storage-soak
[[ -x $soak ]] || { echo "run-soak.sh: no $soak (build the storage-soak target)" >&2; exit 2; }
# STORAGE_TEST_BUS=broker soaks on dbus-broker, as the tests do.
bus_program=dbus-daemon
case ${STORAGE_TEST_BUS:-daemon} in
daemon) command -v dbus-daemon >/dev/null || { echo "run-soak.sh: dbus-daemon is not installed" >&2; exit 2; } ;;
broker)
    bus_program=$build/broker/broker-bus
    # Skipped, as the tests are, where the broker cannot run; CI checks
    # first that it can (.ci/run).
    "$bus_program" --check || { echo "run-soak.sh: the soak on dbus-broker is skipped" >&2; exit 0; }
    ;;
*) echo "run-soak.sh: STORAGE_TEST_BUS must be daemon or broker" >&2; exit 2 ;;
esac
command -v gdb >/dev/null || echo "run-soak.sh: gdb is not installed: a hang will be reported without stacks" >&2
[[ -n $seed ]] || seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
lock_checks=$(sed -n 's/^SM_LOCK_CHECKS:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [[ ${SOAK_REQUIRE_LOCK_CHECKS:-0} == 1 && $lock_checks != ON ]]; then
    echo "run-soak.sh: $build is not a checking build (SM_LOCK_CHECKS=${lock_checks:-unset})" >&2
    exit 2
fi

# The sanitizer of the build sets the slack of the waits, the time without
# progress that is a hang, and the bounds on memory growth: ASan's quarantine (kept to 64 MiB here) and its caches, and
# TSan's history, grow for minutes before they level off.
sanitize=$(sed -n 's/^SANITIZE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
args=(--slack 1 --rss-growth 8)
case $sanitize in
*thread*)
    args=(--slack 3 --rss-growth 96 --hang-seconds 90)
    export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp ${TSAN_OPTIONS:-}"
    ;;
*address*)
    args=(--slack 1.5 --rss-growth 192 --hang-seconds 45)
    export ASAN_OPTIONS="fast_unwind_on_malloc=0:quarantine_size_mb=64:${ASAN_OPTIONS:-}"
    ;;
esac

# The default directory is the soak's own and starts afresh; one given
# must not exist yet, so nothing of anyone else's is removed.
if [[ -z $output ]]; then
    output=$build/soak-output
    rm -rf "$output"
fi
mkdir "$output" || { echo "run-soak.sh: cannot make $output (it must not exist)" >&2; exit 2; }
output=$(cd "$output" && pwd)
echo "run-soak.sh: SOAK_SEED=$seed SOAK_SECONDS=$seconds build=$build bus=${STORAGE_TEST_BUS:-daemon}${sanitize:+ (sanitize=$sanitize)} lock checks ${lock_checks:-unknown}"
# Every sanitizer report, of the soak and of the stand-ins it starts, goes
# to a file of its own here, and each one is a breach.
if [[ -n $sanitize ]]; then
    export ASAN_OPTIONS="${ASAN_OPTIONS:-}:log_path=$output/sanitizer"
    export TSAN_OPTIONS="${TSAN_OPTIONS:-} log_path=$output/sanitizer"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:log_path=$output/sanitizer:print_stacktrace=1"
fi
status=0
"$soak" --seconds "$seconds" --seed "$seed" --work-dir "$output" \
    --taloqd "$build/taloq/taloqd" --simulator "$build/sim/storage-sim" \
    --bus-config "$top/data/test-system-bus.conf" --bus-program "$bus_program" "${args[@]}" "$@" || status=$?
reports=$(cat "$output"/sanitizer.* 2>/dev/null |
    grep -cE '^(==[0-9]+==ERROR: |WARNING: ThreadSanitizer|.*: runtime error: )' || true)
if ((reports > 0)); then
    echo "soak: BREACH of 'sanitizer' (seed $seed): $reports reports in $output/sanitizer.*" >&2
    ((status != 0)) || status=1
fi
if ((status != 0)); then
    echo "run-soak.sh: failed with status $status; repeat with SOAK_SEED=$seed; files in $output" >&2
fi
exit "$status"
