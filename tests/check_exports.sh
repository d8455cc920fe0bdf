#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The shared library exports exactly the global names of its version script,
# each under the version node that lists it. The script may hold several
# nodes (STORAGE_MANAGER_1.0, then STORAGE_MANAGER_1.1 naming its parent).
set -euo pipefail
library=$1
map=$2
# shellcheck source=tests/support/expect.sh
source "$(dirname "$0")/support/expect.sh"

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
[ -n "$nodes" ] || fail "no version node in ${map}"

# The library defines each node name as an absolute symbol of its own.
actual=$(nm -D --defined-only "$library" | awk '{ print $3 }' |
         grep -vxF "$nodes" | sort)
unversioned=$(printf '%s\n' "$actual" | grep -v '@@' || true)
expect_same "" "$unversioned" "every exported name has a version node of ${map}"
expect_same "$expected" "$actual" "the library exports exactly the names of ${map}, each under its node"
echo "$(printf '%s\n' "$expected" | wc -l) names exported, as listed, in $(printf '%s\n' "$nodes" | wc -l) version node(s)"
