#!/usr/bin/env bash
# A virtual camera with background effects: the webcam through blurworker into a v4l2loopback
# device when there is one, else into a PipeWire camera node. Call applications, browsers and
# OBS then open it as a camera.
set -euo pipefail

usage() {
  cat <<'TEXT'
virtual-camera.sh [options]
  --camera DEVICE       webcam to read (default /dev/video0)
  --device DEVICE       v4l2loopback device to write (default: the first one found)
  --pipewire            publish a PipeWire camera node even when a loopback device exists
  --size WxH            size asked of the webcam (default 1280x720)
  --fps N               frame rate asked of the webcam (default 30)
  --blur                background blur
  --background FILE     replace the background by a PNG or JPEG picture
  --beauty L1,L2,L3     face beauty: smoothing, brightening, warmth, 0-100 each
  --low-light           low-light enhancement
  --name NAME           the camera's name in PipeWire (default blur-camera)
  --dry-run             print the pipeline instead of running it
TEXT
}

camera=/dev/video0
device=""
force_pipewire=0
size=1280x720
fps=30
name=blur-camera
dry_run=0
effects=()
while [ $# -gt 0 ]; do
  case "$1" in
    --camera) camera=$2; shift ;;
    --device) device=$2; shift ;;
    --pipewire) force_pipewire=1 ;;
    --size) size=$2; shift ;;
    --fps) fps=$2; shift ;;
    --blur) effects+=(blur=true) ;;
    --background) effects+=("background=$(realpath "$2")"); shift ;;
    --beauty) effects+=("beauty=$2"); shift ;;
    --low-light) effects+=(low-light=true) ;;
    --name) name=$2; shift ;;
    --dry-run) dry_run=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "virtual-camera: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if ! [[ $size =~ ^[0-9]+x[0-9]+$ ]] || ! [[ $fps =~ ^[0-9]+$ ]]; then
  echo "virtual-camera: --size takes WxH and --fps a number" >&2
  exit 2
fi
width=${size%x*}
height=${size#*x}

# v4l2loopback devices are virtual video devices, listed apart from the cameras on a bus.
loopback_folder=${BLUR_V4L2_LOOPBACK_SYSFS:-/sys/devices/virtual/video4linux}
if [ -z "$device" ] && [ "$force_pipewire" -eq 0 ] && [ -d "$loopback_folder" ]; then
  for entry in "$loopback_folder"/video*; do
    [ -e "$entry" ] || continue
    device=/dev/$(basename "$entry")
    break
  done
fi

source=(v4l2src "device=$camera" !
        "video/x-raw,width=$width,height=$height,framerate=$fps/1" ! videoconvert !
        video/x-raw,format=I420 ! blurworker "${effects[@]}")
if [ -n "$device" ] && [ "$force_pipewire" -eq 0 ]; then
  # Browsers read YUY2 from loopback devices; the device takes the format of its first writer.
  pipeline=("${source[@]}" ! videoconvert ! video/x-raw,format=YUY2 !
            v4l2sink "device=$device" sync=false)
  echo "virtual-camera: writing the camera $camera with effects to the v4l2loopback device $device"
  echo "virtual-camera: open \"$device\" as the camera in the browser or call application, or in"
  echo "  OBS as a \"Video Capture Device (V4L2)\" source; browsers list it only when the module"
  echo "  was loaded with exclusive_caps=1 (see the README)"
else
  pipeline=("${source[@]}" ! pipewiresink mode=provide "client-name=$name"
            "stream-properties=props,media.class=Video/Source,media.role=Camera,node.name=$name,node.description=$name")
  echo "virtual-camera: no v4l2loopback device; publishing the camera $camera with effects as the"
  echo "  PipeWire camera node \"$name\" (media.class Video/Source, media.role Camera)"
  echo "virtual-camera: view it with: gst-launch-1.0 pipewiresrc target-object=$name ! videoconvert ! autovideosink"
  echo "  or in OBS (\"PipeWire Video Capture\" / camera source), Firefox (media.webrtc.camera.allow-pipewire"
  echo "  in about:config) or Chromium (chrome://flags: PipeWire Camera support)"
fi

if [ "$dry_run" -eq 1 ]; then
  echo "gst-launch-1.0 ${pipeline[*]}"
  exit 0
fi
exec gst-launch-1.0 "${pipeline[@]}"
