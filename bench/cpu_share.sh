#!/usr/bin/env bash
# The worker's share of one core on a live stream: a test photograph with camera noise, panning
# (or held still), paced at 30 fps by ffmpeg and piped through blur-host; the worker's own CPU
# time (utime + stime of all its threads, from /proc/PID/stat) over a stretch after its
# start-up, divided by the wall time of that stretch. The builds run in turn, round after round
# (A B A B ...), so that all see the same load; each line is the median of the rounds and the
# ratio to the baseline's.
#
#   bench/cpu_share.sh [--rounds N] [--seconds S] [--baseline DIR] [--build DIR] [--also DIR]...
#
#   --rounds N      interleaved rounds (default 5)
#   --seconds S     measured stretch of each stream in seconds (default 6)
#   --baseline DIR  build tree with the baseline blur-host and blur-worker
#                   (default /work/main/build/release)
#   --build DIR     build tree measured against it (default build/release)
#   --also DIR      a further tree measured in the same rounds, in a column of its own
#   --cases REGEX   only the cases whose label matches (grep -E), e.g. 'still|dark'
# A DIR may also be a copy of the two programs with their shared libraries beside them, so
# that the tree can be rebuilt while this runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tree_runs.sh
source bench/tree_runs.sh

rounds=5
seconds=6
baseline=/work/main/build/release
build=build/release
also=()
only=.
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --also) also+=("$2"); shift 2 ;;
    --cases) only="$2"; shift 2 ;;
    -h | --help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "cpu_share.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$rounds" "$seconds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "cpu_share.sh: '$n' is not a whole number above 0" >&2; exit 2; }
done
trees=("$baseline" "$build" "${also[@]}")
check_trees cpu_share.sh "${trees[@]}"
pictures=.cache/test-pictures/skimage/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fps=30
warmup=3  # seconds for the models to load and the queue to drain before measuring
ticks=$(getconf CLK_TCK)

# clip NAME WIDTH HEIGHT [FILTER [MOTION]]: 3 s of the astronaut with fresh camera noise each
# frame, panned in a slow loop (one period, so that the clip repeats without a jump) or, with
# MOTION "still", held still.
clip() {
  local name=$1 width=$2 height=$3 extra=${4:-null} motion=${5:-pan}
  local x="32+24*sin(2*PI*n/90)" y="18+12*cos(2*PI*n/90)"
  [[ "$motion" == still ]] && x=32 y=18
  ffmpeg -v error -loop 1 -i "$pictures/astronaut.png" -frames:v 90 -vf \
    "scale=$((width + 64)):$((height + 36)),crop=$width:$height:'$x':'$y',$extra,noise=alls=6:allf=t" \
    -pix_fmt yuv420p -f yuv4mpegpipe -y "$work/$name.y4m"
}

# cpu_ticks PID: utime + stime of the process, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# share TREE CLIP [blur-host options...]: prints the worker's % of one core.
share() {
  local tree=$1 name=$2
  shift 2
  ffmpeg -v error -re -stream_loop -1 -i "$work/$name.y4m" -t $((warmup + seconds + 2)) \
    -f yuv4mpegpipe - |
    LD_LIBRARY_PATH="$tree${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$tree/blur-host" -q --worker "$tree/blur-worker" --log-dir "$work/logs" "$@" - - \
      >/dev/null 2>"$work/host.err" &
  # The last command of a pipeline is its PID: this run's own blur-host, whatever else runs the
  # same tree at the same time.
  local pipeline=$!
  local worker="" i
  for ((i = 0; i < 200; ++i)); do
    [[ -z "$worker" ]] || break
    sleep 0.05
    worker=$(pgrep -P "$pipeline" || true)
  done
  [[ -n "$worker" ]] || { echo "cpu_share.sh: no worker started by $tree/blur-host" >&2; exit 1; }
  sleep "$warmup"
  local t0 c0 t1 c1
  t0=$(date +%s.%N); c0=$(cpu_ticks "$worker")
  sleep "$seconds"
  t1=$(date +%s.%N); c1=$(cpu_ticks "$worker")
  wait "$pipeline" || { echo "cpu_share.sh: blur-host failed: $(head -1 "$work/host.err")" >&2; exit 1; }
  awk -v c="$((c1 - c0))" -v hz="$ticks" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%.2f\n", 100 * c / hz / (t1 - t0) }'
}

clip full 1920 1080
clip hd 1280 720
clip still_full 1920 1080 null still
clip dark_full 1920 1080 "eq=brightness=-0.3"
clip dark_hd 1280 720 "eq=brightness=-0.3"

picture="$pictures/coffee.png"
# label | clip | goal (% of one core, or -) | options
cases=(
  "1080p no effect|full|-|"
  "1080p blur|full|7|--blur"
  "1080p blur, still camera|still_full|-|--blur"
  "720p blur|hd|5|--blur"
  "1080p replacement|full|-|--blur --background $picture"
  "720p replacement|hd|-|--blur --background $picture"
  "1080p beauty+low light (dark)|dark_full|-|--beauty 60,40,30 --wle"
  "720p beauty+low light (dark)|dark_hd|-|--beauty 60,40,30 --wle"
  "1080p blur+beauty+low light (dark)|dark_full|12|--blur --beauty 60,40,30 --wle"
  "720p blur+beauty+low light (dark)|dark_hd|-|--blur --beauty 60,40,30 --wle"
)
chosen=()
for entry in "${cases[@]}"; do
  if grep -qE -- "$only" <<<"${entry%%|*}"; then chosen+=("$entry"); fi
done
[[ ${#chosen[@]} -gt 0 ]] || { echo "cpu_share.sh: no case matches '$only'" >&2; exit 2; }
cases=("${chosen[@]}")

for ((c = 0; c < ${#cases[@]}; ++c)); do
  IFS='|' read -r label name goal options <<<"${cases[c]}"
  for ((r = 0; r < rounds; ++r)); do
    for ((k = 0; k < ${#trees[@]}; ++k)); do
      # shellcheck disable=SC2086
      share "${trees[k]}" "$name" $options >>"$work/share.$c.$k"
    done
  done
done

echo "% of one core at 30 fps, median of $rounds interleaved rounds ($seconds s each)"
echo "baseline: $baseline; this: $build${also[*]:+; also: ${also[*]}}"
header=$(printf '%-36s %9s %9s %7s' case baseline this ratio)
for ((k = 2; k < ${#trees[@]}; ++k)); do header+=$(printf ' %9s %7s' "also$((k - 1))" ratio); done
printf '%s %-14s %s\n' "$header" goal "1080p30 streams a core carries"
for ((c = 0; c < ${#cases[@]}; ++c)); do
  IFS='|' read -r label name goal options <<<"${cases[c]}"
  medians=()
  for ((k = 0; k < ${#trees[@]}; ++k)); do medians+=("$(median <"$work/share.$c.$k")"); done
  awk -v l="$label" -v g="$goal" -v m="${medians[*]}" 'BEGIN {
    n = split(m, v, " ")
    line = sprintf("%-36s %9.2f %9.2f %7.3f", l, v[1], v[2], v[2] / v[1])
    for (k = 3; k <= n; ++k) line = line sprintf(" %9.2f %7.3f", v[k], v[k] / v[1])
    verdict = (g == "-") ? "-" : sprintf("<=%s %s", g, (v[2] <= g) ? "met" : "not met")
    streams = ""
    if (l ~ /^1080p/) {
      for (k = 1; k <= n; ++k) streams = streams (k > 1 ? ", " : "") sprintf("%.1f", 100 / v[k])
    }
    printf "%s %-14s %s\n", line, verdict, streams
  }'
done
