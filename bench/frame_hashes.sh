#!/usr/bin/env bash
# Prints an MD5 for every output frame of fixed clips run through blur-host and blur-worker
# with every effect on: blur, replacement by a picture, face beauty 60,40,30 and low light, at
# 1280x720, 1920x1080, an odd 641x361 and a portrait size (cropped exactly, not to even sizes),
# bright and dark, with settings and size changes mid-stream. A change that must leave the
# output alone leaves these lines alone:
#   bench/frame_hashes.sh build/release > before.txt; ...; diff before.txt after.txt
# With a second argument, each run's output is also kept there as LABEL.y4m, for comparing the
# pictures of two builds (bench/frame_psnr.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
keep=${2:-}
[[ -z "$keep" ]] || mkdir -p "$keep"
host="$build/blur-host"
worker="$build/blur-worker"
pictures=.cache/test-pictures/skimage/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# clip NAME WIDTH HEIGHT FRAMES [FILTER]: the astronaut, panned a little each frame.
clip() {
  local name=$1 width=$2 height=$3 frames=$4 extra=${5:-null}
  ffmpeg -v error -loop 1 -i "$pictures/astronaut.png" -frames:v "$frames" -vf \
    "scale=$((width + 64)):$((height + 36)),crop=$width:$height:'32+24*sin(n/3)':'18+12*cos(n/4)':exact=1,$extra" \
    -pix_fmt yuv420p -f yuv4mpegpipe -y "$work/$name.y4m"
}

# run LABEL CLIP [blur-host options...]; one frame in flight, so that each settings change
# meets the same frame on every run.
run() {
  local label=$1 name=$2
  shift 2
  "$host" -q --in-flight 1 --worker "$worker" --log-dir "$work/logs" "$@" "$work/$name.y4m" "$work/out.y4m" \
    >/dev/null 2>&1
  [[ -z "$keep" ]] || cp "$work/out.y4m" "$keep/$label.y4m"
  ffmpeg -v error -f yuv4mpegpipe -i "$work/out.y4m" -f framemd5 - | grep -v '^#' |
    awk -v label="$label" -F', *' '{ print label, $2, $6 }'
}

clip hd 1280 720 12
clip full 1920 1080 6
clip odd 641 361 12
clip dark_odd 641 361 12 "eq=brightness=-0.25:contrast=0.8"
clip dark_hd 1280 720 8 "eq=brightness=-0.3"
clip portrait 361 641 10

picture="$pictures/coffee.png"
beauty=(--beauty 60,40,30)

run hd_blur hd --blur "${beauty[@]}" --wle
run hd_replace hd --blur --background "$picture" "${beauty[@]}" --wle
run full_blur full --blur "${beauty[@]}" --wle
run full_replace full --blur --background "$picture" "${beauty[@]}" --wle
run odd_blur odd --blur "${beauty[@]}" --wle
run odd_replace odd --blur --background "$picture" "${beauty[@]}" --wle
run dark_odd_all dark_odd --blur "${beauty[@]}" --wle --at 6:background="$picture"
run dark_hd_all dark_hd --blur --background "$picture" "${beauty[@]}" --wle
run portrait_all portrait --blur "${beauty[@]}" --wle --at 4:size=641x361 \
  --at 7:background="$picture",beauty=100,0,100
run hd_beauty_only hd --beauty 100,100,100
run hd_low_light_only dark_hd --wle
run hd_settings_change hd --blur --wle --at 5:beauty=20,80,0
BLUR_STRENGTH=100 run odd_strength_100 odd --blur "${beauty[@]}"
BLUR_STRENGTH=5 run hd_strength_5 hd --blur "${beauty[@]}"
