#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The README's Python section as a user runs it: its program in a sandbox
# (it must print usb-1), then its app test and the USB watcher's suite
# (testbed/example/python) under pytest, whose plugin comes from the
# package's entry point. Which package and stand-ins are used is the
# caller's: PYTHONPATH and STORAGE_TESTBED_BUILD_DIR for a build or a
# prefix, nothing for the installed Debian packages.
# Usage: python_readme_test.sh SOURCE_DIR SANDBOX [SANDBOX_ARGS...]
set -euo pipefail

top=$(cd "$1" && pwd)
shift

# shellcheck source=tests/support/expect.sh
source "$top/tests/support/expect.sh"

work=$(mktemp -d -t sm-python-readme.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PYTHONDONTWRITEBYTECODE=1

# The Nth indented block of the README's section "Python".
readme_block() {
    awk -v want="$1" '/^## Python/ { section = 1; next }
         section && /^## / { exit }
         section && /^    / { if (!code) { code = 1; n++ } if (n == want) print substr($0, 5); next }
         section && code && /^$/ { if (n == want) print; next }
         section && code { code = 0 }' "$top/README.md"
}
readme_block 1 >"$work/first.py"
readme_block 2 >"$work/test_readme.py"
expect_line "$work/first.py" 'import storage_manager' "README.md's Python section has a program"
expect_line "$work/test_readme.py" '^def test_' "README.md's Python section has a pytest test"

echo "== the README's Python program, in the sandbox"
"$@" --fixture "$top/data/test.storages" /usr/bin/python3 "$work/first.py" >"$work/first.out" 2>&1 ||
    fail "the README's Python program runs" "$work/first.out"
expect_line "$work/first.out" '^usb-1 /media/usb-1$' "the README's Python program prints usb-1"
echo "ok"

echo "== the README's app test and the USB watcher's suite, under pytest"
# pytest ends with status 5 when it collects no test: that fails here too.
(cd "$work" && /usr/bin/python3 -m pytest -p no:cacheprovider -q \
    test_readme.py "$top/testbed/example/python") >"$work/pytest.out" 2>&1 ||
    fail "the README's test and the USB watcher's suite pass" "$work/pytest.out"
expect_line "$work/pytest.out" '^[0-9]+ passed' "pytest ran the tests"
echo "ok"
