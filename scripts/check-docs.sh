#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the reference docs and fails if any name of the public headers (the
# C one and the C++ one) is undocumented; lists those names, one per line.
# Also fails when the lock tables of docs/architecture.md ("Locks") differ
# from what the code says: the library's table from the enum sm::Rank
# (src/sm_lock.hh), the one place that says what each lock guards, and the
# C++ header's table from the locks it declares; and when the library has a
# lock that is not ranked there.
# Usage: scripts/check-docs.sh [BUILD_DIR]   (default: build; configured by CMake)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
doxyfile=$build/docs/Doxyfile

# "rank|lock|guards", one line per lock, from the enum's comments
# ("kName[ = 1],  // lock: guards") and from the table's rows
# ("| rank | `lock` | object | kind | guards |").
enum_locks() {
    sed -n '/^enum class Rank/,/^};/p' "$top/src/sm_lock.hh" |
        grep -E '^ *k[A-Za-z]+( = 1)?, *// ' | grep -v -E '^ *kTest' |
        sed -E 's|^ *k[A-Za-z]+( = 1)?, *// ([^:]+): (.*)$|\2\|\3|' | awk '{ print NR "|" $0 }'
}
table_locks() {
    grep -E '^\| [0-9]+ \| `' "$top/docs/architecture.md" |
        sed -E 's/^\| ([0-9]+) \| `([^`]+)` \| [^|]* \| [^|]* \| (.*) \|$/\1|\2|\3/'
}
failed=0
if ! lock_diff=$(diff <(enum_locks) <(table_locks)); then
    echo "check-docs: the lock table of docs/architecture.md differs from sm::Rank in src/sm_lock.hh"
    echo "(< the enum, > the table; rank|lock|guards):"
    printf '%s\n' "$lock_diff"
    failed=1
fi
# Every lock of the library is a ranked one of src/sm_lock.hh.
if unranked=$(grep -n -E '\bstd::(recursive_|shared_)?mutex\b|\bG(Rec)?Mutex [A-Za-z_]|\bGRWLock [A-Za-z_]|\bG_LOCK_DEFINE' \
                  "$top"/src/*.cc "$top"/src/*.hh "$top"/src/*.h | grep -v -F "$top/src/sm_lock.hh:"); then
    echo "check-docs: a lock of the library that is not ranked in sm::Rank (src/sm_lock.hh):"
    printf '%s\n' "$unranked"
    failed=1
fi
cxx_header=$top/include/storage_manager_detail.hpp
for lock in $(sed -n -E 's/^ *(mutable )?std::(recursive_)?mutex ([A-Za-z0-9_]+)( *\{\})?;.*/\3/p' "$cxx_header" | sort -u); do
    if ! grep -q -E "^\| \`$lock\` \|" "$top/docs/architecture.md"; then
        echo "check-docs: the C++ layer's lock $lock ($cxx_header) is not in the table of docs/architecture.md"
        failed=1
    fi
done

command -v doxygen >/dev/null || { echo "check-docs: doxygen is not installed" >&2; exit 2; }
[ -f "$doxyfile" ] || { echo "check-docs: no $doxyfile (configure $build with CMake first)" >&2; exit 2; }

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The configured file with the warnings sent to our log.
rm -rf "$build/docs/html"  # a page left from an earlier run must not count
{ cat "$doxyfile"; echo "WARN_LOGFILE = $log"; } | (cd "$top" && doxygen -)

for header in lib_storage_manager.h storage_manager_version.h storage_manager.hpp storage_manager_testbed.h \
    storage_manager_testbed.hpp; do
    undocumented=$(grep -F "$header:" "$log" | grep -F 'is not documented' || true)
    # Doxygen documents the functions, variables, enums and macros of a file
    # only when the file itself has a doc comment (@file), and says nothing
    # otherwise.
    page=$build/docs/html/$(printf '%s' "${header%.*}" | sed 's/_/__/g')_8$(printf '%s' "${header##*.}").html
    if [ ! -f "$page" ]; then
        undocumented="$undocumented${undocumented:+
}warning: File $header is not documented (no /** @file */ comment), so none of its functions, variables, enums, typedefs or macros are in the docs"
    fi
    if [ -n "$undocumented" ]; then
        echo "check-docs: undocumented in $header:"
        printf '%s\n' "$undocumented" | sed -E 's/^.*warning: //' | sort -u
        failed=1
    fi
done
other=$(grep -v -F -e "lib_storage_manager.h:" -e "storage_manager_version.h:" -e "storage_manager.hpp:" \
    -e "storage_manager_testbed.h:" -e "storage_manager_testbed.hpp:" "$log" || true)
if [ -n "$other" ]; then
    echo "check-docs: warnings outside the public headers (not counted):"
    printf '%s\n' "$other"
fi
# The main page carries the conventions; every example has its page.
if ! grep -q 'Conventions, stated once' "$build/docs/html/index.html"; then
    echo "check-docs: the main page (index.html) does not carry the conventions"
    failed=1
fi
for example in "$top"/examples/*.c "$top"/examples/*.cc; do
    name=${example##*/}
    page=$build/docs/html/${name%.*}_8${name##*.}-example.html
    [ -f "$page" ] || { echo "check-docs: no example page for examples/$name"; failed=1; }
done
((failed == 0)) || exit 1
echo "check-docs: every name of the public headers is documented ($build/docs/html)"
