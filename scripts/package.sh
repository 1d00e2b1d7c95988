#!/usr/bin/env bash
# Builds the Debian package in build/package (the package preset: a tree for /usr) and checks it with
# lintian. Prints the package's path on its last line. The package holds the models, so setup.sh
# comes first, as on a fresh clone nothing else has fetched them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >&2

dir=build/package
cmake --preset package >/dev/null
cmake --build --preset package -j "${BLUR_JOBS:-$(nproc)}" >/dev/null
rm -f "$dir"/blur_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
package=$(ls "$dir"/blur_*.deb)
# Errors fail the build, and so does a program without a manual page; other warnings (library
# naming) are shown.
findings=$(lintian --fail-on error --no-tag-display-limit "$package") || {
  echo "$findings" >&2
  echo "package: lintian found errors in $package" >&2
  exit 1
}
[ -z "$findings" ] || echo "$findings" >&2
if grep -q 'no-manual-page' <<<"$findings"; then
  echo "package: a program in $package has no manual page" >&2
  exit 1
fi
echo "$package"
