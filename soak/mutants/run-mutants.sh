#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# run-mutants.sh: plants each fault of soak/mutants/*.patch, one at a time,
# in a scratch copy of this tree, and shows which check names it: the
# suite's failing tests and the soak's breached invariants (or its crash),
# with the seed and how long each took. Prints a table at the end; exits 1
# if a mutant went unseen by both.
#
# The copy is a Debug build, a checking build: the lock-order check is on.
# The patches are against src/ as it was when they were written; one that no
# longer applies is reported as "stale" and needs refreshing.
#
# Usage: run-mutants.sh [--seconds S] [--seed N] [--jobs J] [--work DIR]
#                       [--suite REGEX] [MUTANT...]
#   --seconds  the soak's length per mutant (default 240)
#   --seed     the soak's seed (default 1001)
#   --suite    the labels of the suite's tests to run (ctest -L; default
#              integration|stress)
#   --work     the scratch directory (default: a new one under /tmp); kept
#   MUTANT     names of patches without .patch (default: all but
#              reachable-growth-per-stop)
set -euo pipefail

top=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../.." && pwd)
seconds=240
seed=1001
jobs=4
work=
suite='integration|stress'
need() { (($# >= 2)) || { echo "run-mutants.sh: $1 needs a value" >&2; exit 2; }; }
while (($#)); do
    case $1 in
    --seconds | --seed | --jobs | --work | --suite) need "$@" ;;&
    --seconds) seconds=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --suite) suite=$2; shift 2 ;;
    -*) echo "run-mutants.sh: unknown argument '$1'" >&2; exit 2 ;;
    *) break ;;
    esac
done
mutants=("$@")
# reachable-growth-per-stop is left out of the default set: growth that
# valgrind calls reachable is named by `make growth`, not by the suite or
# the soak (its patch is planted by hand to show that check failing).
if ((${#mutants[@]} == 0)); then
    for patch in "$top"/soak/mutants/*.patch; do
        [[ $(basename "$patch") == reachable-growth-per-stop.patch ]] || mutants+=("$(basename "$patch" .patch)")
    done
fi
[[ -n $work ]] || work=$(mktemp -d /tmp/sm-mutants.XXXXXX)
mkdir -p "$work"
work=$(cd "$work" && pwd)
echo "run-mutants.sh: ${#mutants[@]} mutants, soak seed $seed for $seconds s, in $work"

# The scratch copy: the tree as committed plus what is changed but not
# committed, without build directories. Its src/ is put back before each
# mutant, so that only the changed files rebuild.
copy=$work/tree
if [[ ! -d $copy ]]; then
    mkdir -p "$copy"
    (cd "$top" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
        tar -xf - -C "$copy"
    cp -a "$copy/src" "$work/src.pristine"
fi
build=$work/build
cmake -S "$copy" -B "$build" -DCMAKE_BUILD_TYPE=Debug >"$work/configure.log" 2>&1

results=$work/results.txt
: >"$results"
for mutant in "${mutants[@]}"; do
    patch=$top/soak/mutants/$mutant.patch
    log=$work/$mutant
    rm -rf "$log"
    mkdir -p "$log"
    # A plain copy: fresh times, so that the last mutant's objects rebuild.
    rm -rf "$copy/src"
    cp -r "$work/src.pristine" "$copy/src"
    if ! (cd "$copy" && patch -p1 --forward --quiet <"$patch") >"$log/patch.log" 2>&1; then
        printf '%s\tstale\t-\t-\t-\n' "$mutant" >>"$results"
        echo "run-mutants.sh: $mutant: the patch no longer applies (see $log/patch.log)"
        continue
    fi
    echo "run-mutants.sh: $mutant: building"
    if ! cmake --build "$build" -j"$jobs" >"$log/build.log" 2>&1; then
        printf '%s\tbuild-failed\t-\t-\t-\n' "$mutant" >>"$results"
        continue
    fi

    echo "run-mutants.sh: $mutant: suite"
    start=$(date +%s)
    ctest --test-dir "$build" -L "$suite" -j"$jobs" --timeout 300 >"$log/suite.log" 2>&1 || true
    suite_s=$(($(date +%s) - start))
    # ctest's list of failures: "<tab>282 - Suite.Test/case  # GetParam() ... (Failed)";
    # its list of tests that did not run, which ends "(Skipped)", is not one.
    failures=$(grep -v '(Skipped)$' "$log/suite.log" |
        sed -n 's/^[[:space:]]*[0-9][0-9]* - \([^ ]*\) .*/\1/p' || true)
    failed=$(printf '%s\n' "$failures" | sed '/^$/d; s/\.[A-Za-z]*\//./' | sort -u | head -4 | paste -sd' ' -)
    nfailed=$(printf '%s\n' "$failures" | sed '/^$/d' | wc -l)
    [[ -n $failed ]] && failed="$nfailed failed: $failed" || failed="none"

    echo "run-mutants.sh: $mutant: soak"
    start=$(date +%s)
    status=0
    timeout --kill-after=30 $((seconds + 300)) \
        "$copy/soak/run-soak.sh" --build "$build" --seconds "$seconds" --seed "$seed" \
        --output "$log/soak" >"$log/soak.out" 2>&1 || status=$?
    soak_s=$(($(date +%s) - start))
    # Each breached invariant with the soak time of its first breach.
    breached=$(sed -n 's/^ *\([0-9.]*\) BREACH \[\([^]]*\)\].*/\2@\1s/p' "$log/soak/soak.log" 2>/dev/null |
        awk -F@ '!seen[$1]++' | paste -sd' ' -)
    if grep -q 'lock order violated' "$log/soak.out"; then breached+=" crash:lock-order"; fi
    if ((status > 128 || status == 124 || status == 137)) && [[ $breached != *crash* ]]; then
        breached+=" crash:status-$status"
    fi
    [[ -n ${breached// /} ]] || breached="none"
    printf '%s\tapplied\t%s (%ss)\t%s (exit %s, %ss)\t%s\n' "$mutant" "$failed" "$suite_s" \
        "$breached" "$status" "$soak_s" "$seed" >>"$results"
done

rm -rf "$copy/src"
cp -r "$work/src.pristine" "$copy/src"

echo
printf '%-28s | %-60s | %-60s | %s\n' mutant "suite (failing tests, time)" "soak (first breach of each check, exit, time)" seed
unseen=0
while IFS=$'\t' read -r mutant state suite_result soak_result seed_used; do
    if [[ $state != applied ]]; then
        printf '%-28s | %-60s | %-60s | %s\n' "$mutant" "$state" "$state" -
        unseen=1
        continue
    fi
    printf '%-28s | %-60s | %-60s | %s\n' "$mutant" "$suite_result" "$soak_result" "$seed_used"
    [[ $suite_result == none* && $soak_result == none* ]] && unseen=1
done <"$results"
exit "$unseen"
