#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a temporary prefix and uses it from outside the
# tree: the installed files are where they belong, the library exports
# exactly its version script, an example builds against the installed files
# through pkg-config (with plain paths) and through find_package(StorageManager)
# (also beside an application's own, GIO-less PkgConfig::GLIB), and the
# programs, storagectl and the installed stand-ins load with no
# LD_LIBRARY_PATH, through their own run paths.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR [SANITIZERS]
set -euo pipefail

build=$(cd "$1" && pwd)
top=$(cd "$2" && pwd)
# A sanitized library loads only into a program with the same runtime, so
# the programs built here get the build's sanitizers too.
sanitize_flags=()
[ -z "${3:-}" ] || sanitize_flags=("-fsanitize=$3")

work=$(mktemp -d -t sm-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cmake --install $build --prefix $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

lib=$(find "$prefix" -name libstorage_manager.so.1 -print -quit)
[ -n "$lib" ] || fail "libstorage_manager.so.1 not installed"
libdir=$(dirname "$lib")
pcdir=$libdir/pkgconfig

echo "== installed files"
for f in \
    "$libdir/libstorage_manager.so" "$libdir/libtaloq.so" "$libdir/libtaloq.so.0" \
    "$prefix/include/lib_storage_manager.h" "$prefix/include/storage_manager.hpp" \
    "$prefix/include/storage_manager_detail.hpp" \
    "$prefix/include/storage_manager_version.h" \
    "$prefix/include/taloq.h" \
    "$prefix/bin/storagectl" \
    "$prefix/libexec/storage_manager/taloqd" "$prefix/libexec/storage_manager/storage-sim" \
    "$prefix/libexec/storage_manager/sandbox" \
    "$prefix/share/storage_manager/test-system-bus.conf" "$prefix/share/storage_manager/demo.storages" \
    "$prefix/share/dbus-1/interfaces/com.vemo.Storage.xml" \
    "$prefix/share/dbus-1/system.d/com.vemo.Taloq.conf" \
    "$prefix/share/dbus-1/system.d/com.vemo.Storage.conf" \
    "$prefix/share/man/man1/storagectl.1" \
    "$prefix/share/bash-completion/completions/storagectl" \
    "$pcdir/storage_manager.pc" "$pcdir/taloq.pc" \
    "$libdir/cmake/StorageManager/StorageManagerConfig.cmake" \
    "$libdir/cmake/StorageManager/StorageManagerConfigVersion.cmake" \
    "$libdir/cmake/StorageManager/StorageManagerTargets.cmake"; do
    [ -e "$f" ] || fail "missing ${f#"$prefix"/}"
done
[ "$(readlink "$libdir/libstorage_manager.so")" = libstorage_manager.so.1 ] ||
    fail "libstorage_manager.so does not link to libstorage_manager.so.1"
dynamic() { # dynamic FILE TAG: the values of one dynamic section entry
    readelf -d "$1" | sed -n "s/.*($2).*\\[\\(.*\\)\\]/\\1/p"
}
[ "$(dynamic "$lib" SONAME)" = libstorage_manager.so.1 ] || fail "SONAME is '$(dynamic "$lib" SONAME)'"
[ "$(dynamic "$libdir/libtaloq.so" SONAME)" = libtaloq.so.0 ] ||
    fail "libtaloq's SONAME is '$(dynamic "$libdir/libtaloq.so" SONAME)', not libtaloq.so.0"
dynamic "$lib" NEEDED | grep -qx libtaloq.so.0 || fail "libstorage_manager does not record libtaloq.so.0"
# Each installed binary finds the project's libraries from its own place.
libexec=$prefix/libexec/storage_manager
for file in "$lib" "$prefix/bin/storagectl" "$libexec/taloqd" "$libexec/storage-sim"; do
    want=\$ORIGIN/$(realpath --relative-to="$(dirname "$file")" "$libdir")
    want=${want%/.}
    [ "$(dynamic "$file" RUNPATH)" = "$want" ] ||
        fail "${file#"$prefix"/} has the run path '$(dynamic "$file" RUNPATH)', not '$want'"
done
# Nothing installed may point back into the source or build tree.
if grep -rIl -e "$build" -e "$top" "$prefix" >"$work/leaks"; then
    cat "$work/leaks"; fail "installed files name the build or source tree"
fi
echo "ok"

echo "== exported names"
"$top/tests/check_exports.sh" "$lib" "$top/src/storage_manager.map"

echo "== pkg-config"
export PKG_CONFIG_PATH=$pcdir
[ "$(pkg-config --variable=includedir storage_manager)" -ef "$prefix/include" ] ||
    fail "storage_manager.pc names includedir $(pkg-config --variable=includedir storage_manager)"
# Compiler lines name plain paths, as -I/usr/include, not pkgconfig/../../..
for pc in storage_manager taloq; do
    flags=$(pkg-config --cflags --libs "$pc")
    [[ " $flags " == *" -I$prefix/include "* && " $flags " == *" -L$libdir "* && $flags != *..* ]] ||
        fail "$pc.pc gives '$flags', not -I$prefix/include and -L$libdir"
done
# shellcheck disable=SC2046
# The program's own run path names the prefix, as an application's would;
# libstorage_manager's run path does the rest.
cc -std=c99 -Wall -Wextra -Werror -o "$work/bq_pkgconfig" "$top/examples/blocking_query.c" \
    $(pkg-config --cflags --libs storage_manager) -Wl,-rpath,"$libdir" "${sanitize_flags[@]}" ||
    fail "build through pkg-config failed"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -pedantic -o "$work/watch_pkgconfig" "$top/examples/watch.cc" \
    $(pkg-config --cflags --libs storage_manager) -Wl,-rpath,"$libdir" "${sanitize_flags[@]}" ||
    fail "build of the C++ example through pkg-config failed"
echo "ok"

echo "== find_package(StorageManager)"
cmake -S "$top/tests/install" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="${sanitize_flags[*]}" -DCMAKE_CXX_FLAGS="${sanitize_flags[*]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${sanitize_flags[*]}" \
    -DEXAMPLE_SOURCE="$top/examples/blocking_query.c" \
    -DCXX_EXAMPLE_SOURCE="$top/examples/watch.cc" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "find_package(StorageManager) failed"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "build through find_package failed"; }
echo "ok"

echo "== the programs load the installed library and fail cleanly without a bus"
programs=("$work/bq_pkgconfig" "$work/consumer/blocking_query")
watch_programs=("$work/watch_pkgconfig" "$work/consumer/watch")
# own_glib_target calls GIO before it starts the library.
for program in "${programs[@]}" "${watch_programs[@]}" "$work/consumer/own_glib_target"; do
    loaded=$(ldd "$program" | awk '$1 == "libstorage_manager.so.1" { print $3 }')
    [ "$loaded" -ef "$lib" ] || fail "$program loads '$loaded', not the installed library"
    loaded=$(ldd "$program" | awk '$1 == "libtaloq.so.0" { print $3 }')
    [ "$loaded" -ef "$libdir/libtaloq.so.0" ] || fail "$program loads libtaloq '$loaded', not the installed one"
    status=0
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" "$program" >"$work/run.out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || { cat "$work/run.out"; fail "$program exited $status without a bus, not 1"; }
done
"$prefix/bin/storagectl" --help >/dev/null || fail "the installed storagectl --help failed"
echo "ok"

echo "== the programs and storagectl against the installed stand-ins, in the installed sandbox"
sandbox=$libexec/sandbox
cat >"$work/session.sh" <<'EOF'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
top=$1
programs=($2)
watch_programs=($3)
for program in "${programs[@]}"; do
    "$program" >"$STORAGE_SANDBOX/run.out" 2>&1 || { cat "$STORAGE_SANDBOX/run.out"; fail "$program failed against the simulator"; }
    grep -q '^3 storage(s)$' "$STORAGE_SANDBOX/run.out" || { cat "$STORAGE_SANDBOX/run.out"; fail "$program did not list the 3 storages"; }
done
for program in "${watch_programs[@]}"; do
    "$top/tests/run_watch_example.sh" "$program" >"$STORAGE_SANDBOX/run.out" 2>&1 ||
        { cat "$STORAGE_SANDBOX/run.out"; fail "$program failed against the simulator"; }
done
storagectl list >"$STORAGE_SANDBOX/list.out" 2>&1 || { cat "$STORAGE_SANDBOX/list.out"; fail "the installed storagectl list failed"; }
grep -q '^usb-1 ' "$STORAGE_SANDBOX/list.out" || { cat "$STORAGE_SANDBOX/list.out"; fail "the installed storagectl list did not show usb-1"; }
EOF
"$sandbox" --fixture "$top/data/test.storages" \
    bash "$work/session.sh" "$top" "${programs[*]}" "${watch_programs[*]}" || fail "the session in the installed sandbox failed"
echo "ok"

# ---- the installed sandbox and the examples in it ---------------------------
echo "== the installed sandbox"
"$top/tests/sandbox_test.sh" "$top" "$sandbox" >"$work/sandbox.log" 2>&1 ||
    { cat "$work/sandbox.log"; fail "the installed sandbox failed its test"; }
echo "ok"

# TSan would report the examples' hand-over of a record through GLib (see
# examples/CMakeLists.txt).
if [[ ${3:-} != *thread* ]]; then
    echo "== the C examples, built from the prefix as their comments say, print what the in-tree build prints"
    mkdir "$work/examples" "$work/examples/in-tree" "$work/examples/installed"
    for example in blocking_query watch_and_request; do
        # shellcheck disable=SC2046
        cc -std=c99 "$top/examples/$example.c" $(pkg-config --cflags --libs storage_manager) \
            -Wl,-rpath,"$(pkg-config --variable=libdir storage_manager)" -o "$work/examples/$example" \
            "${sanitize_flags[@]}" || fail "$example does not build as its comment says"
    done
    "$top/scripts/sandbox" --build "$build" --fixture "$top/data/test.storages" \
        "$top/tests/examples_test.sh" "$build/examples/blocking_query" "$build/examples/watch_and_request" \
        "$build/examples/watch" "$work/examples/in-tree" >"$work/examples.log" 2>&1 ||
        { cat "$work/examples.log"; fail "the in-tree examples failed"; }
    "$sandbox" --fixture "$top/data/test.storages" \
        "$top/tests/examples_test.sh" "$work/examples/blocking_query" "$work/examples/watch_and_request" \
        "$work/consumer/watch" "$work/examples/installed" >"$work/examples.log" 2>&1 ||
        { cat "$work/examples.log"; fail "the examples built from the prefix failed in the installed sandbox"; }
    diff -u "$work/examples/in-tree/blocking_query.out" "$work/examples/installed/blocking_query.out" ||
        fail "blocking_query built from the prefix prints otherwise"
    # When the status event comes, between the requests' answers or after
    # them (then after a line saying it waits), is up to the bus.
    for tree in in-tree installed; do
        grep -v '^waiting up to ' "$work/examples/$tree/watch_and_request.out" | sort >"$work/examples/$tree.sorted"
    done
    diff -u "$work/examples/in-tree.sorted" "$work/examples/installed.sorted" ||
        fail "watch_and_request built from the prefix prints otherwise"
    echo "ok"
fi
if [ -f "$build/docs/html/index.html" ]; then
    echo "== the reference"
    [ -f "$prefix/share/doc/storage_manager/html/index.html" ] || fail "the HTML reference is not installed"
    echo "ok"
fi
# ---- end of the installed sandbox and the examples ------------------------

# ---- the Python package ---------------------------------------------------
# The interpreter is not instrumented: a sanitized build is left to the
# package's own suite, which preloads the runtime.
pysite=$(find "$prefix/lib" -maxdepth 2 -path "$prefix/lib/python3*/dist-packages" -print -quit)
if [ -n "$pysite" ] && [ -d "$pysite/storage_manager" ] && [ -z "${3:-}" ]; then
    echo "== the Python package from the prefix"
    env -u STORAGE_TESTBED_BUILD_DIR PYTHONPATH="$pysite" \
        "$top/tests/python_readme_test.sh" "$top" "$sandbox" || fail "the README's Python from the prefix"
fi

echo "install: OK"
