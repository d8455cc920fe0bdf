#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that the build, the tests, the benchmarks and
# the demo need, when any of them is missing; with "deb", also the tools that
# build and check the project's Debian packages. As root it runs apt-get
# itself; otherwise it prints the exact command to run.
# Usage: install-deps.sh [deb]
set -eu

# valgrind runs `make memcheck`; clang with its sanitizer and libFuzzer
# runtimes (libclang-rt-14-dev) builds `make fuzz`; gdb writes the stacks of
# a hung `make soak`; procps (pkill) ends a half-way terminal test;
# python3-gi (with GLib's typelib) runs the service that the record-and-replay
# test records; the Python package builds with python3-dev and pybind11-dev,
# its suite runs with python3-pytest and python3-gi, and mypy checks its
# stubs.
PACKAGES="build-essential cmake pkg-config libglib2.0-dev libglib2.0-bin \
dbus-daemon dbus-bin libgtest-dev libbenchmark-dev doxygen \
valgrind clang libclang-rt-14-dev gdb procps python3-gi gir1.2-glib-2.0 \
python3-dev pybind11-dev python3-pytest mypy dbus-broker"
if [ "${1:-}" = deb ]; then
    PACKAGES="$PACKAGES debhelper dpkg-dev lintian dh-python"
fi

missing=""
for pkg in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $pkg"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    # Builds running side by side may get here together: one installs at a
    # time instead of failing on apt's lock.
    exec 8>/tmp/storage-manager-install-deps.lock
    flock 8
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
else
    echo "Missing packages:$missing" >&2
    if command -v sudo >/dev/null 2>&1; then
        echo "Run: sudo apt-get update && sudo apt-get install -y --no-install-recommends$missing" >&2
    else
        echo "Run as root: apt-get update && apt-get install -y --no-install-recommends$missing" >&2
    fi
    exit 1
fi
