#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian packages as a user gets them: installs the product and the
# stand-in packages, builds the README's first program with pkg-config and
# the CMake consumer (the C and C++ examples) with find_package against the
# installed -dev package, runs them and `storagectl list` in the installed
# sandbox, runs the README's Python program and app test and the USB
# watcher's pytest suite on the installed python3-storage-manager, then
# purges every package and checks that nothing of them is left.
# It changes the machine's packages, so it runs only as root on a machine
# that has none of the project's packages installed; elsewhere it skips.
# Usage: deb_test.sh DEB_DIR SOURCE_DIR
set -euo pipefail

debs_dir=$(cd "$1" && pwd)
top=$(cd "$2" && pwd)

# shellcheck source=tests/support/expect.sh
source "$top/tests/support/expect.sh"
skip() { echo "SKIP: package test: $*"; exit 0; }

[ "$(id -u)" -eq 0 ] || skip "it installs and removes packages, so it runs only as root"
command -v apt-get >/dev/null && command -v dpkg >/dev/null || skip "no apt-get or dpkg here"

# The packages to install: everything built but the debug symbols.
debs=()
packages=()
for deb in "$debs_dir"/*.deb; do
    [ -e "$deb" ] || fail "no packages in $debs_dir (run 'make deb')"
    [[ $deb == *-dbgsym_* ]] && continue
    debs+=("$deb")
    packages+=("$(dpkg-deb -f "$deb" Package)")
done
installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qv '^not-installed$'; }
for package in "${packages[@]}"; do
    installed "$package" &&
        skip "$package is already on this machine; the test needs one without the project's packages"
done

work=$(mktemp -d -t storage-deb.XXXXXX)
# Every package that the test installed, its own and any dependency apt
# pulled in, goes again, also when the test fails.
all_packages() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 != "not-installed" { print $2 }' | sort; }
all_packages >"$work/before"
purge_all() {
    all_packages >"$work/after"
    mapfile -t added < <(comm -13 "$work/before" "$work/after")
    if ((${#added[@]})); then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${added[@]}" >"$work/purge.log" 2>&1
    fi
}
trap 'purge_all || true; rm -rf "$work"' EXIT

# What the packages hold, and which of their directories exist already.
for deb in "${debs[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^\.\?$'
done | sort -u >"$work/contents"
while read -r path; do
    [ -d "$path" ] && echo "$path"
done <"$work/contents" >"$work/existing-dirs"

echo "== apt-get install ${packages[*]}"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${debs[@]}" \
    >"$work/install.log" 2>&1 || fail "the packages install" "$work/install.log"
echo "ok"

echo "== the README's first program, through pkg-config"
# The first indented block of the section "Your first program".
awk '/^## Your first program/ { section = 1; next }
     section && /^## / { exit }
     section && /^    / { code = 1; print substr($0, 5); next }
     section && code && /^$/ { print; next }
     section && code { exit }' "$top/README.md" >"$work/first.c"
expect_line "$work/first.c" 'int main' "README.md has a first program"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$work/first.c" $(pkg-config --cflags --libs storage_manager) \
    -o "$work/first" || fail "the first program builds against the installed package"
echo "ok"

echo "== the CMake consumer, through find_package(StorageManager)"
cmake -S "$top/tests/install" -B "$work/consumer" -DEXAMPLE_SOURCE="$top/examples/blocking_query.c" \
    -DCXX_EXAMPLE_SOURCE="$top/examples/watch.cc" \
    >"$work/consumer.log" 2>&1 && cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
    fail "the CMake consumer builds against the installed package" "$work/consumer.log"
echo "ok"

echo "== the programs and storagectl list, in the installed sandbox"
cat >"$work/session.sh" <<'EOF'
set -e
[ "$(command -v storagectl)" = /usr/bin/storagectl ]
"$1/first"
"$1/consumer/blocking_query"
"$2/tests/run_watch_example.sh" "$1/consumer/watch"
storagectl list
EOF
env -u LD_LIBRARY_PATH /usr/libexec/storage_manager/sandbox --fixture "$top/data/test.storages" \
    bash "$work/session.sh" "$work" "$top" >"$work/session.out" 2>&1 ||
    fail "the session in the sandbox runs" "$work/session.out"
expect_line "$work/session.out" '^usb-1 /media/usb-1$' "the README's first program prints usb-1"
expect_line "$work/session.out" '^3 storage\(s\)$' "blocking_query lists the 3 storages"
expect_line "$work/session.out" '^sata-1 locked: yes' "watch reports the lock change"
expect_line "$work/session.out" '^usb-1 +USB Stick ' "storagectl list shows usb-1"
echo "ok"

echo "== the testbed's example on the installed stand-ins, through pkg-config and find_package"
ex=/usr/share/doc/libstorage-manager-testbed-dev/examples/usb_watcher
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -o "$work/usb_watcher_test" "$ex/usb_watcher.cc" \
    "$ex/usb_watcher_test.cc" $(pkg-config --cflags --libs storage_manager storage-manager-testbed gmock_main) \
    >"$work/usb.log" 2>&1 || fail "the testbed's example builds through pkg-config" "$work/usb.log"
cmake -S "$ex" -B "$work/usb_watcher" >>"$work/usb.log" 2>&1 &&
    cmake --build "$work/usb_watcher" >>"$work/usb.log" 2>&1 ||
    fail "the testbed's example builds through find_package" "$work/usb.log"
for program in "$work/usb_watcher_test" "$work/usb_watcher/usb_watcher_test"; do
    env -u LD_LIBRARY_PATH -u STORAGE_TESTBED_BUILD_DIR "$program" >"$work/usb.out" 2>&1 ||
        fail "$program passes on the installed stand-ins" "$work/usb.out"
done
echo "ok"

echo "== the README's Python program and app test, and the USB watcher's suite, on the installed package"
env -u LD_LIBRARY_PATH -u STORAGE_TESTBED_BUILD_DIR -u PYTHONPATH \
    "$top/tests/python_readme_test.sh" "$top" /usr/libexec/storage_manager/sandbox ||
    fail "the README's Python runs on the installed python3-storage-manager"
echo "ok"

echo "== apt-get purge"
purge_all || fail "the packages purge" "$work/purge.log"
for package in "${packages[@]}"; do
    installed "$package" && fail "$package is gone from dpkg's list"
done
all_packages >"$work/after"
expect_same "$(cat "$work/before")" "$(cat "$work/after")" "the installed packages are those from before the test"
while read -r path; do
    grep -qxF -- "$path" "$work/existing-dirs" && continue
    [ -e "$path" ] || [ -L "$path" ] && fail "$path is gone after the purge"
done <"$work/contents"
echo "ok"

echo "deb: OK"
