#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian symbols file of a shared library lists exactly the names the
# library exports, so that a new export cannot reach a package without the
# version that brought it (and the package build, which checks the same,
# does not fail late).
# Usage: check_symbols_file.sh LIBRARY SYMBOLS_FILE
set -euo pipefail
library=$1
symbols=$2
# shellcheck source=tests/support/expect.sh
source "$(dirname "$0")/support/expect.sh"

# As dpkg-gensymbols writes them: name@NODE, a version node as NODE@NODE,
# an unversioned name as name@Base.
exported=$(nm -D --defined-only "$library" | awk '
  $2 == "A" { print $3 "@" $3; next }
  $3 ~ /@@/ { sub(/@@/, "@", $3); print $3; next }
  { print $3 "@Base" }' | sort)
listed=$(sed -n 's/^ \([^ ]*\) [^ ].*/\1/p' "$symbols" | sort)
expect_same "$listed" "$exported" "$(basename "$symbols") lists exactly the names that $(basename "$library") exports"
echo "$(printf '%s\n' "$listed" | wc -l) names in $(basename "$symbols"), as exported"
