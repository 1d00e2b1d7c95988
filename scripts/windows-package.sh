#!/usr/bin/env bash
# Builds the Windows package in build/windows (the windows preset's tree, cpack -G ZIP): the
# programs, both DLLs, the models, the host headers and README.txt in one folder. Prints the
# package's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/windows
cmake --preset windows >/dev/null
cmake --build --preset windows -j "${BLUR_JOBS:-$(nproc)}" >/dev/null
rm -f "$dir"/blur-*-windows-x86_64.zip
(cd "$dir" && cpack -G ZIP >/dev/null)
ls "$dir"/blur-*-windows-x86_64.zip
