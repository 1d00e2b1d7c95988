#!/usr/bin/env bash
# Set-up, build and the whole test suite: a plain build, an AddressSanitizer and
# UndefinedBehaviorSanitizer build, the threaded tests under ThreadSanitizer, and the fuzz
# targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=${BLUR_JOBS:-$(nproc)}
build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== plain build"
build build/release
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300 -LE package

echo "== Debian package"
package=$(BLUR_JOBS=$jobs scripts/package.sh build/package | tail -n 1)
BLUR_PACKAGE=$PWD/$package \
  ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300 -L package

echo "== address and undefined-behaviour sanitizers"
build build/asan -DBLUR_SANITIZER=address -DBLUR_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600 -LE package

echo "== thread sanitizer (threaded tests)"
build build/tsan -DBLUR_SANITIZER=thread -DBLUR_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -L threaded

if command -v clang++ >/dev/null; then
  echo "== fuzz targets"
  CC=clang CXX=clang++ build build/fuzz -DBLUR_FUZZ=ON -DBLUR_BUILD_TESTS=OFF \
    -DBLUR_BUILD_BENCHMARKS=OFF
  scripts/fuzz.sh build/fuzz 20
fi
