#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a temporary prefix and uses the testbed from
# outside the tree, as an application's test suite would: its files are
# where they belong, it exports exactly its version script, and the worked
# example (the USB watcher and its GoogleTest suite) builds from the
# installed copy through pkg-config and through find_package, and passes on
# the installed stand-ins, which the installed library finds by itself.
# Usage: testbed_install_test.sh BUILD_DIR SOURCE_DIR [SANITIZERS]
set -euo pipefail

build=$(cd "$1" && pwd)
top=$(cd "$2" && pwd)
sanitize_flags=()
[ -z "${3:-}" ] || sanitize_flags=("-fsanitize=$3")

work=$(mktemp -d -t sm-testbed-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# The installed testbed finds its stand-ins, not the build tree's.
unset LD_LIBRARY_PATH STORAGE_TESTBED_BUILD_DIR

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cmake --install $build --prefix $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

lib=$(find "$prefix" -name libstorage-manager-testbed.so.0 -print -quit)
[ -n "$lib" ] || fail "libstorage-manager-testbed.so.0 not installed"
libdir=$(dirname "$lib")
examples=$prefix/share/doc/storage_manager_testbed/examples/usb_watcher

echo "== installed files"
for f in \
    "$libdir/libstorage-manager-testbed.so" \
    "$prefix/include/storage_manager_testbed/storage_manager_testbed.h" \
    "$prefix/include/storage_manager_testbed/storage_manager_testbed.hpp" \
    "$libdir/pkgconfig/storage-manager-testbed.pc" \
    "$libdir/cmake/StorageManagerTestbed/StorageManagerTestbedConfig.cmake" \
    "$libdir/cmake/StorageManagerTestbed/StorageManagerTestbedConfigVersion.cmake" \
    "$libdir/cmake/StorageManagerTestbed/StorageManagerTestbedTargets.cmake" \
    "$prefix/share/storage_manager/test-system-bus.conf" \
    "$examples/CMakeLists.txt" "$examples/usb_watcher_test.cc"; do
    [ -e "$f" ] || fail "missing ${f#"$prefix"/}"
done
dynamic() { readelf -d "$1" | sed -n "s/.*($2).*\\[\\(.*\\)\\]/\\1/p"; }
[ "$(dynamic "$lib" SONAME)" = libstorage-manager-testbed.so.0 ] || fail "SONAME is '$(dynamic "$lib" SONAME)'"
# It drives the stand-ins over D-Bus and links nothing of the project.
if dynamic "$lib" NEEDED | grep -E 'storage_manager|taloq'; then fail "the testbed links the project's libraries"; fi
if grep -rIl -e "$build" -e "$top" "$prefix" >"$work/leaks"; then
    cat "$work/leaks"; fail "installed files name the build or source tree"
fi
"$top/tests/check_exports.sh" "$lib" "$top/testbed/storage_manager_testbed.map"
echo "ok"

echo "== the example through pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -o "$work/usb_watcher_test" \
    "$examples/usb_watcher.cc" "$examples/usb_watcher_test.cc" \
    $(pkg-config --cflags --libs storage_manager storage-manager-testbed gmock_main) \
    -Wl,-rpath,"$libdir" "${sanitize_flags[@]}" || fail "the example does not build through pkg-config"
echo "ok"

echo "== the scenario folder through pkg-config and find_package"
scenariodir=$(pkg-config --variable=scenariodir storage-manager-testbed)
[ -f "$scenariodir/usb-disk-life.scenario" ] || fail "pkg-config's scenariodir '$scenariodir' has no usb-disk-life.scenario"
mkdir "$work/scenario_dir"
cat >"$work/scenario_dir/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.16)
project(scenario_dir NONE)
find_package(StorageManagerTestbed REQUIRED)
message(STATUS "scenarios: ${StorageManagerTestbed_SCENARIO_DIR}")
END
cmake -S "$work/scenario_dir" -B "$work/scenario_dir/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/scenario_dir.log" 2>&1 ||
    { cat "$work/scenario_dir.log"; fail "find_package(StorageManagerTestbed) fails"; }
cmake_scenarios=$(sed -n 's/^-- scenarios: //p' "$work/scenario_dir.log")
[ -f "$cmake_scenarios/usb-disk-life.scenario" ] ||
    fail "StorageManagerTestbed_SCENARIO_DIR '$cmake_scenarios' has no usb-disk-life.scenario"
echo "ok"

echo "== the example through find_package(StorageManagerTestbed)"
cmake -S "$examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror ${sanitize_flags[*]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${sanitize_flags[*]}" >"$work/example.log" 2>&1 ||
    { cat "$work/example.log"; fail "the example's CMake project does not configure"; }
cmake --build "$work/example" >>"$work/example.log" 2>&1 ||
    { cat "$work/example.log"; fail "the example does not build through find_package"; }
echo "ok"

# TSan cannot see GLib's locks, through which the watcher hands events from
# the event thread to its main context (as the examples do).
if [[ ${3:-} != *thread* ]]; then
    for program in "$work/usb_watcher_test" "$work/example/usb_watcher_test"; do
        echo "== $program on the installed stand-ins"
        "$program" >"$work/run.log" 2>&1 || { cat "$work/run.log"; fail "$program failed"; }
        grep -E '^\[  PASSED  \] [0-9]+ tests\.$' "$work/run.log" || { cat "$work/run.log"; fail "$program passed nothing"; }
    done
fi

echo "testbed install: OK"
