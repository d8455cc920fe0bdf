#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the suite's test programs under valgrind memcheck, from a build tree
# configured without sanitizers. Fails on any definite or indirect leak and
# on any invalid read, write or free: valgrind then ends the test program
# with status 97, and the test fails.
#
# Usage: scripts/memcheck.sh BUILD_DIR [ctest arguments...]
set -euo pipefail
build=$1
shift
top=$(cd "$(dirname "$0")/.." && pwd)

# GLib's slice allocator hides frees from valgrind, and gc-friendly makes
# GLib clear what it frees, so only real leaks are left.
export G_SLICE=always-malloc
export G_DEBUG=gc-friendly

# Every compiled test program is run, one process per test case. Left out:
# - the shell tests (storagectl, examples, install, exported_names,
#   debian_symbols_*, sandbox, docs), which run programs that are not ours
#   (bash, dbus-daemon, gdbus, nm, doxygen);
# - the three stress tests of races between stops, events and completions
#   (DbusStressTest, StressTest, LifecycleTest.ConcurrentStartsAndStops...):
#   their worth is in the timing, which valgrind serialises, and under it
#   they need half to several times their timeout. ASan (with its leak
#   checker) and TSan run them.
# The stand-ins the fixture starts are not traced.
exclude='^(storagectl|examples|install|exported_names|debian_symbols_.*|sandbox|docs|DbusStressTest\..*|StressTest\..*|LifecycleTest\.ConcurrentStartsAndStopsBalanceOut)$'

options=(
  --tool=memcheck
  --leak-check=full
  --show-leak-kinds=definite,indirect
  --errors-for-leak-kinds=definite,indirect
  --error-exitcode=97
  --num-callers=40
  --suppressions=/usr/share/glib-2.0/valgrind/glib.supp
  --suppressions="$top/tests/valgrind.supp"
)

cd "$build"
ctest -E "$exclude" --timeout 600 "$@" \
  --overwrite MemoryCheckCommand=/usr/bin/valgrind \
  --overwrite "MemoryCheckCommandOptions=${options[*]}" \
  -T memcheck
