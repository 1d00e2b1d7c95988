#!/usr/bin/env bash
# Builds the Windows tree (build/windows, mingw-w64) and its package, and runs its tests under
# Wine. Arguments go to ctest. Wine's server is started and its prefix booted first, with no
# terminal or pipe of ours: its services would inherit them and hold ctest up. The prefix lives
# in the build tree and is reused; the server is stopped at the end, however the tests went.
# Last, the Linux tree's tests labelled "wine" compare the Windows programs with the Linux ones.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${BLUR_JOBS:-$(nproc)}
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
# The ZIP that windows_package_test unpacks into a fresh prefix.
BLUR_JOBS=$jobs scripts/windows-package.sh >/dev/null

wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$PWD/build/windows/wine-prefix WINEDEBUG=-all
# No display: Wine's programs stay headless.
unset DISPLAY WAYLAND_DISPLAY

stop_wine() { "$wineserver" -k </dev/null >/dev/null 2>&1 || true; }
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"  # the server works in it; wineboot fills it the first time
# A server of this prefix that is running already (exit code 2) is used as it is.
"$wineserver" -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
"$wine64" wineboot --init </dev/null >/dev/null 2>&1

# A failed test prints its output.
ctest --preset windows -j "$jobs" --output-on-failure "$@"

# The Windows programs under Wine against the Linux ones, frame for frame, on the same clips:
# the Linux tree's tests labelled "wine", with the programs they compare.
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target wine_acceptance_test
BLUR_WINDOWS_TREE=$PWD/build/windows ctest --preset release -j "$jobs" -L wine
