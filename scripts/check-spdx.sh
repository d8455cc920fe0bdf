#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Lists the tracked source files (code, scripts, build files, data that the
# programs read) whose first three lines carry no
# "SPDX-License-Identifier: LGPL-2.1-or-later"; exits 1 if there is one.
# Documentation (*.md, LICENSE, NEWS), the Debian packaging's metadata
# (debian/copyright covers it) and the fuzz corpora are not source files.
# Usage: scripts/check-spdx.sh   (in a git checkout)
set -euo pipefail
cd "$(dirname "$0")/.."

missing=0
while IFS= read -r file; do
    case $file in
    *.c | *.cc | *.h | *.hh | *.hpp | *.in | *.sh | *.cmake | CMakeLists.txt | */CMakeLists.txt | \
        *.map | *.bash | *.dox | *.supp | *.conf | *.xml | *.storages | *.1 | Makefile | \
        debian/rules | .ci/run | scripts/sandbox) ;;
    *) continue ;;
    esac
    if ! head -n 3 -- "$file" | grep -q 'SPDX-License-Identifier: LGPL-2.1-or-later'; then
        echo "$file"
        missing=1
    fi
done < <(git ls-files)
exit "$missing"
