#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it from outside the
# tree: the installed files are where they belong, the library exports
# exactly its version script, and an example builds against the installed
# files through pkg-config and through find_package(StorageManager).
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
top=$(cd "$2" && pwd)

work=$(mktemp -d -t sm-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cmake --install $build --prefix $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

lib=$(find "$prefix" -name libstorage_manager.so.1 -print -quit)
[ -n "$lib" ] || fail "libstorage_manager.so.1 not installed"
libdir=$(dirname "$lib")
pcdir=$libdir/pkgconfig

echo "== installed files"
for f in \
    "$libdir/libstorage_manager.so" "$libdir/libtaloq.so" \
    "$prefix/include/lib_storage_manager.h" "$prefix/include/taloq.h" \
    "$prefix/bin/storagectl" \
    "$prefix/libexec/storage_manager/taloqd" "$prefix/libexec/storage_manager/storage-sim" \
    "$prefix/share/dbus-1/interfaces/com.vemo.Storage.xml" \
    "$prefix/share/dbus-1/system.d/com.vemo.Taloq.conf" \
    "$prefix/share/dbus-1/system.d/com.vemo.Storage.conf" \
    "$prefix/share/man/man1/storagectl.1" \
    "$pcdir/storage_manager.pc" "$pcdir/taloq.pc" \
    "$libdir/cmake/StorageManager/StorageManagerConfig.cmake" \
    "$libdir/cmake/StorageManager/StorageManagerConfigVersion.cmake" \
    "$libdir/cmake/StorageManager/StorageManagerTargets.cmake"; do
    [ -e "$f" ] || fail "missing ${f#"$prefix"/}"
done
[ "$(readlink "$libdir/libstorage_manager.so")" = libstorage_manager.so.1 ] ||
    fail "libstorage_manager.so does not link to libstorage_manager.so.1"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libstorage_manager.so.1 ] || fail "SONAME is '$soname'"
# Nothing installed may point back into the source or build tree.
if grep -rIl -e "$build" -e "$top" "$prefix" >"$work/leaks"; then
    cat "$work/leaks"; fail "installed files name the build or source tree"
fi
if readelf -d "$lib" "$prefix/bin/storagectl" | grep -E 'R(UN)?PATH' | grep -q -e "$build" -e "$top"; then
    fail "installed binaries keep a run path into the build tree"
fi
echo "ok"

echo "== exported names"
"$top/tests/check_exports.sh" "$lib" "$top/src/storage_manager.map"

echo "== pkg-config"
export PKG_CONFIG_PATH=$pcdir
[ "$(pkg-config --variable=includedir storage_manager)" -ef "$prefix/include" ] ||
    fail "storage_manager.pc names includedir $(pkg-config --variable=includedir storage_manager)"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/bq_pkgconfig" "$top/examples/blocking_query.c" \
    $(pkg-config --cflags --libs storage_manager) || fail "build through pkg-config failed"
echo "ok"

echo "== find_package(StorageManager)"
cmake -S "$top/tests/install" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DEXAMPLE_SOURCE="$top/examples/blocking_query.c" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "find_package(StorageManager) failed"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "build through find_package failed"; }
echo "ok"

echo "== the programs load the installed library and fail cleanly without a bus"
export LD_LIBRARY_PATH=$libdir
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus"
for program in "$work/bq_pkgconfig" "$work/consumer/blocking_query"; do
    loaded=$(ldd "$program" | awk '$1 == "libstorage_manager.so.1" { print $3 }')
    [ "$loaded" -ef "$lib" ] || fail "$program loads '$loaded', not the installed library"
    status=0
    "$program" >"$work/run.out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || { cat "$work/run.out"; fail "$program exited $status without a bus, not 1"; }
done
"$prefix/bin/storagectl" --help >/dev/null || fail "the installed storagectl --help failed"
echo "ok"

echo "install: OK"
