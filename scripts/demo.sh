#!/usr/bin/env bash
# The main job on a bundled default input: builds and installs the product, makes a short
# 1280x720 clip from a real portrait, and runs it through the worker three times (background
# blur; background replacement; face beauty with low-light enhancement on a darkened copy).
# Outputs land in out/: Y4M and MP4 videos and a before/after PNG of one frame of each run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
prefix=build/demo-install
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$jobs" >/dev/null
cmake --install build/demo >/dev/null

pictures=.cache/test-pictures/skimage/data
out=out
mkdir -p "$out"
seconds=${DEMO_SECONDS:-4}

# A slowly drifting, slightly noisy camera framing the portrait.
ffmpeg -v error -y -loop 1 -framerate 30 -i "$pictures/astronaut.png" -t "$seconds" \
  -vf "scale=1400:1400,crop=1280:720:'60+60*sin(t*1.1)':'30+30*sin(t*1.7)',noise=alls=4:allf=t,format=yuv420p" \
  -f yuv4mpegpipe "$out/input.y4m"
ffmpeg -v error -y -i "$out/input.y4m" -vf "eq=brightness=-0.22:gamma=0.75,format=yuv420p" \
  -f yuv4mpegpipe "$out/dark-input.y4m"

host="$prefix/bin/blur-host"
snapshot_frame=$((seconds * 30 / 2))
run() {  # run NAME INPUT OPTIONS...
  local name=$1 input=$2
  shift 2
  echo "== $name"
  "$host" -q --log-dir "$out/logs-$name" --snapshot "$snapshot_frame:$out/$name.png" "$@" \
    "$input" "$out/$name.y4m"
  if ffmpeg -v error -y -i "$out/$name.y4m" -c:v libx264 -pix_fmt yuv420p "$out/$name.mp4" \
    2>/dev/null; then
    :
  else
    ffmpeg -v error -y -i "$out/$name.y4m" -c:v mpeg4 -q:v 3 "$out/$name.mp4" || true
  fi
}

run blur "$out/input.y4m" --blur
run replace "$out/input.y4m" --blur --background "$pictures/coffee.png"
run beauty-lowlight "$out/dark-input.y4m" --beauty 60,40,30 --wle

echo
echo "Outputs in $out/:"
ls -1 "$out"/*.y4m "$out"/*.mp4 "$out"/*.png 2>/dev/null | sed 's/^/  /'
