#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The shared library exports exactly the global names of its version script,
# each under the version node that lists it. The script may hold several
# nodes (STORAGE_MANAGER_1.0, then STORAGE_MANAGER_1.1 naming its parent).
set -eu
library=$1
map=$2

# "name@@NODE" for every global name of every node; the node names
# themselves on a line of their own, prefixed with "node ".
parsed=$(perl -0777 -pe 's{/\*.*?\*/}{ }gs; s{([{};])}{ $1 }g' "$map" | awk '
  BEGIN { RS = "[ \t\n]+" }
  $0 == "" { next }
  depth == 0 && $0 == "{" { depth = 1; node = last; section = ""; print "node " node; next }
  depth == 0 && $0 == "}" { next }
  depth == 0 { last = $0; next }
  $0 == "}" { depth = 0; last = ""; next }
  $0 == "global:" { section = "global"; next }
  $0 == "local:" { section = "local"; next }
  $0 == ";" { next }
  section == "global" { print $0 "@@" node }')
nodes=$(printf '%s\n' "$parsed" | sed -n 's/^node //p')
expected=$(printf '%s\n' "$parsed" | grep -v '^node ' | sort)
if [ -z "$nodes" ]; then
    echo "no version node in ${map}"; exit 1
fi

# The library defines each node name as an absolute symbol of its own.
actual=$(nm -D --defined-only "$library" | awk '{ print $3 }' |
         grep -vxF "$nodes" | sort)
unversioned=$(printf '%s\n' "$actual" | grep -v '@@' || true)
if [ -n "$unversioned" ]; then
    echo "exported without a version node of ${map}:"; echo "$unversioned"; exit 1
fi
if [ "$expected" != "$actual" ]; then
    echo "exports differ from ${map} (< expected, > exported):"
    dir=$(mktemp -d)
    printf '%s\n' "$expected" > "$dir/expected"
    printf '%s\n' "$actual" > "$dir/actual"
    diff "$dir/expected" "$dir/actual" || true
    rm -rf "$dir"
    exit 1
fi
echo "$(printf '%s\n' "$expected" | wc -l) names exported, as listed, in $(printf '%s\n' "$nodes" | wc -l) version node(s)"
