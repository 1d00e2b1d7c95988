#!/usr/bin/env bash
# Set-up, build and the whole test suite: a plain build, an AddressSanitizer and
# UndefinedBehaviorSanitizer build, the threaded tests under ThreadSanitizer, the fuzz targets
# for a bounded time, and the Windows build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=${BLUR_JOBS:-$(nproc)}
build() {  # build PRESET: configure and build one of CMakePresets.json's trees
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

echo "== plain build"
build release
ctest --preset release -j "$jobs" -LE 'package|wine'

echo "== Debian package"
package=$(BLUR_JOBS=$jobs scripts/package.sh | tail -n 1)
BLUR_PACKAGE=$PWD/$package ctest --preset release -j "$jobs" -L package

echo "== address and undefined-behaviour sanitizers"
build asan
ctest --preset asan -j "$jobs" -LE package

echo "== thread sanitizer (threaded tests)"
build tsan
ctest --preset tsan -j "$jobs"

if command -v clang++ >/dev/null; then
  echo "== fuzz targets"
  build fuzz
  scripts/fuzz.sh build/fuzz 20
fi

# setup.sh installs the mingw-w64 cross compilers and Wine; a machine without them skips this.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
   { command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ]; }; then
  echo "== Windows build, tests under Wine"
  BLUR_JOBS=$jobs scripts/windows.sh
fi
