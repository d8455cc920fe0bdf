#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs each libFuzzer target of fuzz/ for a number of seconds, starting from
# its committed seed corpus, with its dictionary (fuzz/TARGET/dict) and its
# own libFuzzer flags (fuzz/TARGET/flags, one line) where it has them;
# inputs it finds go to BUILD_DIR/fuzz-corpus, crashes to
# BUILD_DIR/fuzz-artifacts. Prints each target's executions per
# second, and fails when a target found a crash, a leak or a hang.
# FUZZ_PARALLEL targets (default 2) run side by side, each on one core.
#
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS TARGET...
set -euo pipefail
build=$1
seconds=$2
shift 2
top=$(cd "$(dirname "$0")/.." && pwd)
parallel=${FUZZ_PARALLEL:-2}
[[ $parallel =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: FUZZ_PARALLEL must be a positive number" >&2; exit 2; }

# One target; its one-line summary goes to BUILD_DIR/fuzz-TARGET.result.
fuzz_one() {
  local target=$1
  local corpus="$build/fuzz-corpus/$target"
  local artifacts="$build/fuzz-artifacts/$target"
  local log="$build/fuzz-$target.log"
  local result
  mkdir -p "$corpus" "$artifacts"
  local extra=() flags=()
  [[ -f $top/fuzz/$target/dict ]] && extra+=(-dict="$top/fuzz/$target/dict")
  if [[ -f $top/fuzz/$target/flags ]]; then
    read -ra flags < "$top/fuzz/$target/flags"
    extra+=("${flags[@]}")
  fi
  echo "== fuzz_$target for ${seconds}s (log: $log)"
  # -timeout: an input that takes this long is a hang. The leak check
  # runs after every input that allocated more than it freed.
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" \
      "$corpus" "$top/fuzz/$target/corpus" > "$log" 2>&1; then
    result=ok
  else
    result=FAILED
    tail -40 "$log"
  fi
  local runs time rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "fuzz_$target: $result, ${runs:-?} runs in ${time:-?} s, ${rate:-?} exec/s" > "$build/fuzz-$target.result"
}

targets=("$@")
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  for target in "${targets[@]:i:parallel}"; do
    rm -f "$build/fuzz-$target.result"
    fuzz_one "$target" &
  done
  wait
done

status=0
for target in "${targets[@]}"; do
  if [[ -f $build/fuzz-$target.result ]]; then
    cat "$build/fuzz-$target.result"
    grep -q ': ok,' "$build/fuzz-$target.result" || status=1
  else
    echo "fuzz_$target: no result"
    status=1
  fi
done
exit $status
