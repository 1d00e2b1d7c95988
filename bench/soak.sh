#!/usr/bin/env bash
# Soak: a 1280x720 stream at 30 fps for N minutes, first through blur-host, then through the
# blurworker element, sampling the worker's RSS, open descriptors and memory maps every 10 s.
#
#   bench/soak.sh [--minutes N] [--build DIR] [--only host|element] [--out DIR]
#
#   --minutes N   length of each stream in minutes at 30 fps (default 1)
#   --build DIR   build tree with blur-host, blur-worker and gstreamer-1.0/ (default build/release)
#   --only PATH   run one path only: host or element (two copies can then run side by side)
#   --out DIR     where the CSVs and logs go (default build/soak)
#
# Both streams run in real time (30 fps). blur-host's is made by ffmpeg from a test photograph
# panned in a circle and piped in, with settings changed every 15 frames for the whole run (blur
# on/off, a background photograph or none, beauty levels, low light, 640x360 and back). The
# element's is videotestsrc with blur, a background, beauty and low light on. The worker finds
# its models through BLUR_MODEL_DIR as usual. Fails (one line, non-zero exit) when frames out
# differ from frames in, or when the median of the last quarter of samples is above the median
# of the second quarter: RSS by more than 10% or 8 MB, descriptors or maps by any amount.
set -euo pipefail

minutes=1
build=build/release
only=
out=build/soak
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]]; then
  echo "soak.sh: --minutes takes a whole number of minutes above 0, not '$minutes'" >&2
  exit 2
fi
case "$only" in "" | host | element) ;; *)
  echo "soak.sh: --only takes host or element, not '$only'" >&2; exit 2 ;;
esac

here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$build" && pwd)"
pictures="$here/.cache/test-pictures/skimage/data"
for f in "$build/blur-host" "$build/blur-worker" "$build/gstreamer-1.0/libgstblurworker.so" \
  "$pictures/astronaut.png" "$pictures/chelsea.png" "$pictures/coffee.png"; do
  [[ -e "$f" ]] || { echo "soak.sh: missing $f" >&2; exit 2; }
done
for p in ffmpeg gst-launch-1.0; do
  command -v "$p" >/dev/null || { echo "soak.sh: $p not installed (scripts/setup.sh)" >&2; exit 2; }
done
mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fps=30
frames=$((minutes * 60 * fps))
width=1280
height=720
frame_bytes=$((width * height * 3 / 2))
failures=()

# Samples PID's VmRSS (kB), descriptors and maps every 10 s into CSV until it exits.
sample() {
  local pid="$1" csv="$2" start rss fds maps
  start=$(date +%s)
  echo "seconds,rss_kb,fds,maps" >"$csv"
  while [[ -d /proc/$pid ]]; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || break
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    maps=$(wc -l <"/proc/$pid/maps" 2>/dev/null) || break
    [[ -n "$rss" && "$maps" -gt 0 ]] || break
    echo "$(($(date +%s) - start)),$rss,$fds,$maps" >>"$csv"
    sleep 10
  done
}

# Waits for a blur-worker child of PARENT and prints its pid.
worker_of() {
  local parent="$1" pid i
  for ((i = 0; i < 300; i++)); do
    pid=$(pgrep -P "$parent" -x blur-worker || true)
    if [[ -n "$pid" ]]; then echo "${pid%%$'\n'*}"; return 0; fi
    [[ -d /proc/$parent ]] || return 1
    sleep 0.1
  done
  return 1
}

# Samples the blur-worker child of PARENT into CSV in the background, its pid in $sampler;
# without a worker the CSV holds its header alone and $sampler is empty.
sampler=
start_sampler() {
  local parent="$1" csv="$2" wpid
  sampler=
  if wpid=$(worker_of "$parent"); then
    sample "$wpid" "$csv" &
    sampler=$!
  else
    echo "seconds,rss_kb,fds,maps" >"$csv"
  fi
}

# Median of column COL over sample rows [FROM, TO) (0-based, header excluded).
median() {
  local csv="$1" col="$2" from="$3" to="$4"
  tail -n +2 "$csv" | sed -n "$((from + 1)),${to}p" | cut -d, -f"$col" | sort -n |
    awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
      else print int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}

# After a consumer exits, unblocks whatever still waits on it: the reader of FIFO (an open for
# read and write never blocks, so a reader still in open() gets its end of file) and a writer
# PID, stopped.
release() {
  local fifo="$1" writer="${2:-}" fd
  exec {fd}<>"$fifo"
  exec {fd}>&-
  if [[ -n "$writer" ]]; then kill "$writer" 2>/dev/null || true; fi
}

rows=()
# Checks NAME's CSV for growth and frames IN against OUT; adds a row and any failures.
judge() {
  local name="$1" csv="$2" in="$3" outn="$4" n q2 q4 rss2 rss4 fd2 fd4 map2 map4 first last max
  n=$(($(wc -l <"$csv") - 1))
  first=$(sed -n 2p "$csv")
  last=$(tail -n +2 "$csv" | tail -n 1)
  max=$(tail -n +2 "$csv" | cut -d, -f2 | sort -n | tail -n 1)
  [[ "$in" == "$outn" ]] || failures+=("$name: $in frames in, $outn out")
  if ((n < 4)); then
    failures+=("$name: only $n samples of the worker, too few to judge growth")
    rows+=("$name|$in|$outn|${first:-none}|${last:-none}|${max:--}|-|-|-")
    return
  fi
  q2=$((n / 4))
  q4=$((n * 3 / 4))
  rss2=$(median "$csv" 2 "$q2" $((n / 2)))
  rss4=$(median "$csv" 2 "$q4" "$n")
  fd2=$(median "$csv" 3 "$q2" $((n / 2)))
  fd4=$(median "$csv" 3 "$q4" "$n")
  map2=$(median "$csv" 4 "$q2" $((n / 2)))
  map4=$(median "$csv" 4 "$q4" "$n")
  if ((rss4 - rss2 > rss2 / 10 || rss4 - rss2 > 8192)); then
    failures+=("$name: worker RSS grew from $rss2 kB to $rss4 kB (medians of the 2nd and 4th quarter)")
  fi
  ((fd4 <= fd2)) || failures+=("$name: worker descriptors grew from $fd2 to $fd4")
  ((map4 <= map2)) || failures+=("$name: worker maps grew from $map2 to $map4")
  rows+=("$name|$in|$outn|$first|$last|$max|$rss2->$rss4|$fd2->$fd4|$map2->$map4")
}

run_host() {
  local csv="$out/host.csv" args=() i k sizes bgs beauty pid spid summary host_frames bytes
  bgs=("$pictures/chelsea.png" "$pictures/coffee.png" off)
  beauty=("40,30,20" "100,0,50" off "0,100,0")
  sizes=(640x360 1280x720)
  args+=(--at "0:blur=on")
  for ((i = 15, k = 0; i < frames; i += 15, k++)); do
    case $((k % 5)) in
      0) args+=(--at "$i:blur=$([[ $((k % 2)) == 0 ]] && echo off || echo on)") ;;
      1) args+=(--at "$i:background=${bgs[$((k % 3))]}") ;;
      2) args+=(--at "$i:beauty=${beauty[$((k % 4))]}") ;;
      3) args+=(--at "$i:wle=$([[ $((k % 2)) == 0 ]] && echo off || echo on)") ;;
      4) args+=(--at "$i:size=${sizes[$((k % 2))]}") ;;
    esac
  done
  mkfifo "$work/in" "$work/out"
  ffmpeg -nostdin -loglevel error -re -loop 1 -framerate "$fps" -i "$pictures/astronaut.png" \
    -vf "scale=1440:810,crop=$width:$height:x='80+80*sin(t)':y='45+45*cos(t)',format=yuv420p" \
    -frames:v "$frames" -f yuv4mpegpipe - >"$work/in" 2>"$out/host-ffmpeg.log" &
  local ffpid=$!
  wc -c <"$work/out" >"$work/bytes" &
  local wcpid=$!
  "$build/blur-host" -q --log-dir "$out/host-logs" "${args[@]}" "$work/in" "$work/out" \
    2>"$out/host.log" &
  pid=$!
  start_sampler "$pid" "$csv"
  spid=$sampler
  local rc=0
  wait "$pid" || rc=$?
  # ffmpeg is still running only when blur-host stopped early.
  if ((rc)); then release "$work/out" "$ffpid"; else release "$work/out"; fi
  wait "$ffpid" || ((rc)) || failures+=("host: ffmpeg failed (see $out/host-ffmpeg.log)")
  wait "$wcpid" || true
  [[ -z "$spid" ]] || wait "$spid" || true
  ((rc == 0)) || failures+=("host: blur-host exited with $rc: $(tail -n 1 "$out/host.log")")
  summary=$(grep '^blur-host: [0-9]* frames' "$out/host.log" | tail -n 1 || true)
  host_frames=$(awk '{print $2}' <<<"$summary")
  bytes=$(cat "$work/bytes")
  # The Y4M header is shorter than a frame.
  local out_frames=$((bytes / (frame_bytes + 6)))
  [[ "${host_frames:-0}" == "$out_frames" ]] ||
    failures+=("host: blur-host counted ${host_frames:-no} frames, its output holds $out_frames")
  echo "host: ${summary:-no summary}" >&2
  judge host "$csv" "$frames" "$out_frames"
}

run_element() {
  local csv="$out/element.csv" pid spid rc=0 bytes
  mkfifo "$work/gst"
  wc -c <"$work/gst" >"$work/gst-bytes" &
  local wcpid=$!
  GST_PLUGIN_PATH="$build/gstreamer-1.0${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}" \
    gst-launch-1.0 videotestsrc is-live=false pattern=ball num-buffers="$frames" \
    ! "video/x-raw,format=I420,width=$width,height=$height,framerate=$fps/1" \
    ! blurworker worker="$build/blur-worker" log-dir="$out/element-logs" blur=true \
    background="$pictures/chelsea.png" beauty=40,30,20 low-light=true \
    ! filesink sync=true location="$work/gst" >"$out/element.log" 2>&1 &
  pid=$!
  start_sampler "$pid" "$csv"
  spid=$sampler
  wait "$pid" || rc=$?
  release "$work/gst"
  wait "$wcpid" || true
  [[ -z "$spid" ]] || wait "$spid" || true
  ((rc == 0)) || failures+=("element: gst-launch-1.0 exited with $rc: $(tail -n 1 "$out/element.log")")
  # A warning on the bus (effects that could not start, say) fails the run: frames would pass
  # through unprocessed and still be counted.
  local warning
  warning=$(grep -m 1 -E '^(WARNING|ERROR):' "$out/element.log" || true)
  [[ -z "$warning" ]] || failures+=("element: $warning")
  bytes=$(cat "$work/gst-bytes")
  ((bytes % frame_bytes == 0)) || failures+=("element: $bytes bytes out, not whole frames")
  judge element "$csv" "$frames" $((bytes / frame_bytes))
}

[[ "$only" == element ]] || run_host
[[ "$only" == host ]] || run_element

echo
echo "soak: $minutes min at ${width}x$height, $fps fps; samples in $out"
{
  echo "path|frames in|frames out|first s,rss_kb,fds,maps|last s,rss_kb,fds,maps|max rss_kb|RSS kB q2->q4|fds q2->q4|maps q2->q4"
  printf '%s\n' "${rows[@]}"
} | awk -F'|' '{for (i = 1; i <= NF; i++) {c[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i)}
  if (NF > n) n = NF} END {for (r = 1; r <= NR; r++) {for (i = 1; i <= n; i++)
  printf "%-*s%s", w[i], c[r, i], (i < n ? "  " : "\n")}}'
if ((${#failures[@]})); then
  echo "soak.sh: FAIL: $(IFS=';'; echo "${failures[*]}")" >&2
  exit 1
fi
echo "soak: pass"
