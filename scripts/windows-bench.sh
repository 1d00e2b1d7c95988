#!/usr/bin/env bash
# The exchange's benchmark on Windows, under Wine: builds the Windows tree (build/windows) and
# runs bench/exchange_bench.exe, which prints the figures of the Linux exchange benchmark
# (each size's frames through blur-worker.exe against a plain read and write of the same
# frames) and one bare pipe round trip under the same Wine, then inference per frame under
# Wine and on Linux. Arguments go to the exchange benchmark (the number of frames a size).
# Wine is started and stopped as scripts/windows.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${BLUR_JOBS:-$(nproc)}
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target exchange_bench >/dev/null

wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
build=$PWD/build/windows
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all WINEPATH="Z:$build"
unset DISPLAY WAYLAND_DISPLAY

stop_wine() { "$wineserver" -k </dev/null >/dev/null 2>&1 || true; }
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
"$wine64" wineboot --init </dev/null >/dev/null 2>&1

"$wine64" "$build/bench/exchange_bench.exe" "$@" </dev/null

# Inference per frame, both models on one thread, under Wine and on Linux from the same
# sources and XNNPACK, each twice and in turn, so that the load of the machine meets both.
cmake --build --preset windows -j "$jobs" --target inference_timing >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target inference_timing >/dev/null
for run in 1 2; do
  echo "== inference under Wine, run $run"
  "$wine64" "$build/bench/inference_timing.exe" 30 1 </dev/null
  echo "== inference on Linux, run $run"
  build/release/bench/inference_timing 30 1
done
