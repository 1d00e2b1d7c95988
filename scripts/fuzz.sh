#!/usr/bin/env bash
# Runs every fuzz target of a BLUR_FUZZ build for a bounded time each: fuzz.sh BUILD SECONDS
set -euo pipefail
build=$1
seconds=${2:-20}
cd "$(dirname "$0")/.."
shopt -s nullglob
ran=0
for target in $(find "$build" -maxdepth 3 -type f -name '*_fuzzer' -perm -u+x | sort); do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/$name" ] && seeds=("fuzz/$name")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "${seeds[@]+"${seeds[@]}"}" \
    >"$build/$name.log" 2>&1 || { tail -n 40 "$build/$name.log"; exit 1; }
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran clean"
