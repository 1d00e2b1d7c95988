#!/usr/bin/env bash
# Many streams at once: N copies of blur-host, each with its own worker, read the same clip as
# fast as they can (a file, not paced) with blur on; each stream's frame rate is its frames over
# its wall time. The builds run in turn, round after round (A B A B ...), so that all see the
# same machine; each line is the median over the rounds of the median stream, with the slowest
# stream and the ratio to the baseline's.
#
#   bench/many_streams.sh [--streams N] [--rounds R] [--frames F] [--size WxH]
#                         [--baseline DIR] [--build DIR] [--also DIR]... [-- blur-host options]
#
#   --streams N     streams at once (default: one fewer than the CPUs)
#   --rounds R      interleaved rounds (default 3)
#   --frames F      frames in the clip (default 300)
#   --size WxH      frame size (default 1280x720)
#   --baseline DIR  build tree with the baseline blur-host and blur-worker
#                   (default /work/main/build/release)
#   --build DIR     build tree measured against it (default build/release)
#   --also DIR      a further tree measured in the same rounds
#   options after -- go to every blur-host (default --blur)
# A DIR may also be a copy of the two programs with their shared libraries beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree_runs.sh
source bench/tree_runs.sh

streams=$(($(nproc) > 1 ? $(nproc) - 1 : 1))
rounds=3
frames=300
size=1280x720
baseline=/work/main/build/release
build=build/release
also=()
options=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --streams) streams="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --frames) frames="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --also) also+=("$2"); shift 2 ;;
    --) shift; options=("$@"); break ;;
    -h | --help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "many_streams.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$streams" "$rounds" "$frames"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "many_streams.sh: '$n' is not a whole number above 0" >&2; exit 2; }
done
[[ "$size" =~ ^([1-9][0-9]*)x([1-9][0-9]*)$ ]] || { echo "many_streams.sh: --size takes WxH, not '$size'" >&2; exit 2; }
width=${BASH_REMATCH[1]} height=${BASH_REMATCH[2]}
[[ ${#options[@]} -gt 0 ]] || options=(--blur)
trees=("$baseline" "$build" "${also[@]}")
check_trees many_streams.sh "${trees[@]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The astronaut panned in a slow loop with fresh camera noise each frame, as a camera gives it.
ffmpeg -v error -loop 1 -i .cache/test-pictures/skimage/data/astronaut.png -frames:v "$frames" -vf \
  "scale=$((width + 64)):$((height + 36)),crop=$width:$height:'32+24*sin(2*PI*n/90)':'18+12*cos(2*PI*n/90)',noise=alls=6:allf=t" \
  -pix_fmt yuv420p -f yuv4mpegpipe -y "$work/clip.y4m"

# round TREE OUT: runs the streams at once and writes each one's frames per second to OUT.
round() {
  local tree=$1 out=$2 i pids=()
  for ((i = 0; i < streams; ++i)); do
    (
      start=$(date +%s.%N)
      LD_LIBRARY_PATH="$tree${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$tree/blur-host" -q \
        --worker "$tree/blur-worker" --log-dir "$work/logs.$i" "${options[@]}" "$work/clip.y4m" - \
        >/dev/null 2>"$work/err.$i" || { echo "many_streams.sh: blur-host failed: $(head -1 "$work/err.$i")" >&2; exit 1; }
      end=$(date +%s.%N)
      awk -v f="$frames" -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", f / (b - a) }' >"$work/fps.$i"
    ) &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || exit 1; done
  cat "$work"/fps.* >"$out"
  rm -f "$work"/fps.*
}

for ((r = 0; r < rounds; ++r)); do
  for ((k = 0; k < ${#trees[@]}; ++k)); do
    round "${trees[k]}" "$work/round.$r.$k"
    median <"$work/round.$r.$k" >>"$work/median.$k"
    sort -g "$work/round.$r.$k" | head -1 >>"$work/slowest.$k"
  done
done

echo "$streams streams of ${width}x$height at once (${options[*]}), $frames frames each, $(nproc) CPUs;" \
  "median of $rounds interleaved rounds"
printf '%-40s %12s %14s %7s\n' tree "fps a stream" "slowest stream" ratio
base=$(median <"$work/median.0")
for ((k = 0; k < ${#trees[@]}; ++k)); do
  m=$(median <"$work/median.$k")
  s=$(median <"$work/slowest.$k")
  awk -v t="${trees[k]}" -v m="$m" -v s="$s" -v b="$base" \
    'BEGIN { printf "%-40s %12.1f %14.1f %7.3f\n", t, m, s, m / b }'
done
