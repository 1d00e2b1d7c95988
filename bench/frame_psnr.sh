#!/usr/bin/env bash
# The pictures of one build against another's on the clips of bench/frame_hashes.sh: for each
# run, the frames that differ and the PSNR (Y, U and V together) of the worst of them and their
# mean, for a change meant to alter the output by a little.
#   bench/frame_psnr.sh BASELINE_BUILD [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=${1:?usage: bench/frame_psnr.sh BASELINE_BUILD [BUILD]}
build=${2:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bench/frame_hashes.sh "$baseline" "$work/a" >/dev/null
bench/frame_hashes.sh "$build" "$work/b" >/dev/null
printf '%-20s %7s %7s %12s %12s\n' run frames differ "worst dB" "mean dB"
for a in "$work"/a/*.y4m; do
  label=$(basename "$a" .y4m)
  ffmpeg -v error -i "$a" -i "$work/b/$label.y4m" -lavfi "psnr=stats_file=$work/$label.psnr" \
    -f null -
  # psnr_avg is "inf" for an identical frame.
  awk -v l="$label" '{
      for (i = 1; i <= NF; ++i) if ($i ~ /^psnr_avg:/) { split($i, f, ":"); v = f[2] }
      ++n
      if (v != "inf") { ++d; s += v; if (d == 1 || v < w) w = v }
    } END {
      if (d) printf "%-20s %7d %7d %12.2f %12.2f\n", l, n, d, w, s / d
      else printf "%-20s %7d %7d %12s %12s\n", l, n, 0, "-", "-"
    }' "$work/$label.psnr"
done
