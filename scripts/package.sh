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
# Errors fail the build; warnings (no manual pages, library naming) are shown.
lintian --fail-on error --no-tag-display-limit "$package" >&2 || {
  echo "package: lintian found errors in $package" >&2
  exit 1
}
echo "$package"
