#!/usr/bin/env bash
# Set-up, build and the whole test suite: a plain build, an AddressSanitizer and
# UndefinedBehaviorSanitizer build, the threaded tests under ThreadSanitizer, and the fuzz
# targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
build() {  # build PRESET: configure and build one of CMakePresets.json's trees
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

echo "== plain build"
build release
ctest --preset release -j "$jobs"

echo "== address and undefined-behaviour sanitizers"
build asan
ctest --preset asan -j "$jobs"

echo "== thread sanitizer (threaded tests)"
build tsan
ctest --preset tsan -j "$jobs"

if command -v clang++ >/dev/null; then
  echo "== fuzz targets"
  build fuzz
  scripts/fuzz.sh build/fuzz 20
fi
