#!/bin/sh
# The shared library exports exactly the global names of its version script,
# each under the script's version.
set -eu
library=$1
map=$2

expected=$(sed -e 's:/\*.*\*/::g' "$map" | awk '
  /global:/ { on = 1; next }
  /local:/  { on = 0 }
  on { gsub(/[ \t;]/, ""); if ($0 != "") print }' | sort)
version=$(awk '/\{/ { print $1; exit }' "$map")

actual=$(nm -D --defined-only "$library" | awk '{ print $3 }' | grep -v "^${version}\$" | sort)
unversioned=$(printf '%s\n' "$actual" | grep -v "@@${version}\$" || true)
if [ -n "$unversioned" ]; then
    echo "exported without version ${version}:"; echo "$unversioned"; exit 1
fi
actual=$(printf '%s\n' "$actual" | sed "s/@@${version}\$//")
if [ "$expected" != "$actual" ]; then
    echo "exports differ from ${map} (< expected, > exported):"
    dir=$(mktemp -d)
    printf '%s\n' "$expected" > "$dir/expected"
    printf '%s\n' "$actual" > "$dir/actual"
    diff "$dir/expected" "$dir/actual" || true
    rm -rf "$dir"
    exit 1
fi
echo "$(printf '%s\n' "$expected" | wc -l) names exported, as listed"
