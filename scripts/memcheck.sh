#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the suite under valgrind memcheck, from a build tree configured
# without sanitizers. Fails on any definite or indirect leak and on any
# invalid read, write or free: valgrind then ends the traced program with
# status 97, and its test fails.
#
# Tests are chosen by their CTest labels (tests/CMakeLists.txt), in two
# passes:
# - MEMCHECK_LABELS (default: unit, integration, standin, stress): the test programs
#   themselves run under valgrind, one process per test case. The stress
#   tests run SM_STRESS_ROUNDS rounds (default 20) instead of thousands:
#   their worth is in the timing, which valgrind serialises, so the short
#   form looks for leaks and invalid accesses on their paths, and ASan and
#   TSan run the full form.
# - MEMCHECK_STANDIN_LABELS (default: standin): the stand-ins' own tests,
#   with taloqd and storage-sim started under valgrind by the test support
#   (SM_STANDIN_VALGRIND) and the test programs run natively.
# - MEMCHECK_PYTHON_TESTS (default: the Python package's two pytest suites,
#   by test name): the interpreter runs under valgrind, with
#   PYTHONMALLOC=malloc so that its objects are seen one by one, to check
#   the package's C++ side (tests/valgrind-python.supp drops what lies
#   wholly in PyGObject and the dynamic loader).
# The shell tests (label shell) run programs that are not ours (bash,
# dbus-daemon, gdbus, nm) and are left out. A selection that matches no
# test fails. Any of the three may be set to "" to skip its pass.
#
# Usage: scripts/memcheck.sh BUILD_DIR [ctest arguments...]
set -euo pipefail
build=$1
shift
top=$(cd "$(dirname "$0")/.." && pwd)

labels=${MEMCHECK_LABELS-unit|integration|standin|stress}
standin_labels=${MEMCHECK_STANDIN_LABELS-standin}
python_tests=${MEMCHECK_PYTHON_TESTS-^(python|example_python)\$}
export SM_STRESS_ROUNDS=${SM_STRESS_ROUNDS:-20}

# GLib's slice allocator hides frees from valgrind, and gc-friendly makes
# GLib clear what it frees, so only real leaks are left.
export G_SLICE=always-malloc
export G_DEBUG=gc-friendly

# shellcheck disable=SC2054 # the commas separate valgrind's leak kinds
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
status=0
if [[ -n $labels ]]; then
  echo "== under valgrind: tests labelled ^($labels)\$ (SM_STRESS_ROUNDS=$SM_STRESS_ROUNDS)"
  ctest -L "^($labels)\$" --no-tests=error --timeout 600 "$@" \
    --overwrite MemoryCheckCommand=/usr/bin/valgrind \
    --overwrite "MemoryCheckCommandOptions=${options[*]}" \
    -T memcheck || status=1
fi
if [[ -n $standin_labels ]]; then
  echo "== stand-ins under valgrind: tests labelled ^($standin_labels)\$"
  SM_STANDIN_VALGRIND="$(printf '%q ' /usr/bin/valgrind -q "${options[@]}")" \
    ctest -L "^($standin_labels)\$" --no-tests=error --timeout 600 "$@" || status=1
fi
if [[ -n $python_tests ]]; then
  if [[ -f python/CTestTestfile.cmake ]]; then
    echo "== the Python package's suites, the interpreter under valgrind: tests named $python_tests"
    PYTHONMALLOC=malloc ctest -R "$python_tests" --no-tests=error --timeout 600 "$@" \
      --overwrite MemoryCheckCommand=/usr/bin/valgrind \
      --overwrite "MemoryCheckCommandOptions=${options[*]} --suppressions=$top/tests/valgrind-python.supp" \
      -T memcheck || status=1
  else
    echo "== no Python package in this build: its pass is skipped"
  fi
fi
exit $status
