#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds every Debian package of the project into OUT_DIR with
# dpkg-buildpackage, from a copy of the source tree, so the tree itself
# gets no build files; then checks them with lintian, which must report no
# error and no warning.
# Usage: build-deb.sh OUT_DIR
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=${JOBS:-$(nproc)}

source=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)

# dpkg-buildpackage writes its results next to the source directory.
rm -rf "${out:?}"/*
copy=$out/$source-$version
mkdir "$copy"
tar -C "$top" --exclude-vcs --exclude='./build*' --exclude=./debian/build --exclude=./debian/tmp \
    -cf - . | tar -C "$copy" -xf -

# The suite runs in `make test`; set DEB_BUILD_OPTIONS to run it here too.
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS-nocheck parallel=$jobs}
profiles=()
[[ " $DEB_BUILD_OPTIONS " == *" nocheck "* ]] && profiles=(-Pnocheck)
(cd "$copy" && dpkg-buildpackage -b -uc -us "${profiles[@]}") >"$out/build.log" 2>&1 ||
    { tail -50 "$out/build.log"; echo "build-deb: dpkg-buildpackage failed (log: $out/build.log)" >&2; exit 1; }
rm -rf "$copy"

changes=$out/${source}_${version}_$arch.changes
echo "== packages in $out"
(cd "$out" && ls -1 ./*.deb)
echo "== lintian $(basename "$changes")"
lintian --fail-on error,warning --display-info "$changes"
echo "build-deb: OK"
