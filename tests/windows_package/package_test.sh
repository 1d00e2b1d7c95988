#!/usr/bin/env bash
# The Windows package as a user meets it: the ZIP unpacked into a fresh Wine prefix (booted
# headless, its Z: drive onto the build machine taken away, so that nothing of the build tree
# is reachable) and blur-host.exe run from there on a short clip of a portrait, with the
# package and the worker's log in folders whose names are not ASCII.
#   package_test.sh PACKAGE.zip WINE64 PICTURES_DIR
set -euo pipefail

package=$1
wine64=$2
pictures=$3
wineserver=$(dirname "$wine64")/wineserver
fail() { echo "package test: $*" >&2; exit 1; }
[ -f "$package" ] || fail "no package at '$package' (made by scripts/windows-package.sh)"

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$WINEPREFIX"
# Wine's services inherit no terminal or pipe of ours, which would hold the test up.
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine64" wineboot --init </dev/null >/dev/null 2>&1
rm -f "$WINEPREFIX/dosdevices/z:"

drive_c=$WINEPREFIX/drive_c
programs='Programme für Видео'
unzip -q "$package" -d "$drive_c/$programs"
folder=$(basename "$package" .zip)
[ -f "$drive_c/$programs/$folder/bin/blur-host.exe" ] || fail "$folder/bin/blur-host.exe is missing"

frames=8
mkdir -p "$drive_c/clips"
ffmpeg -v error -y -loop 1 -framerate 30 -i "$pictures/astronaut.png" -frames:v $frames \
  -vf "scale=700:700,crop=640:360:'30+30*sin(t*1.1)':'15+15*sin(t*1.7)',format=yuv420p" \
  -f yuv4mpegpipe "$drive_c/clips/portrait.y4m"

log_dir='C:\clips\Журнал ☕'
summary=$(cd "$drive_c/clips" && "$wine64" "C:\\$programs\\$folder\\bin\\blur-host.exe" -q \
  --blur --log-dir "$log_dir" 'C:\clips\portrait.y4m' 'C:\clips\blurred.y4m' 2>&1 </dev/null) ||
  fail "blur-host.exe failed: $summary"
echo "$summary"
grep -q "worker exit status 0" <<<"$summary" || fail "the worker did not exit with status 0"
grep -q "states 2:$frames 16:1 32:1," <<<"$summary" ||
  fail "the worker's states are not $frames processed frames, the start and the end"

log="$drive_c/clips/Журнал ☕/blur.log"
[ -f "$log" ] || fail "no log in the folder named 'Журнал ☕'"
grep -q "Img_Bgproc_Init: 640x360" "$log" || fail "the log does not show the effects starting"
# Its last line, in Windows text: CR LF.
tail -n 1 "$log" | grep -q $' Close Quelmarditon\.\r$' ||
  fail "the log does not end with the worker's close"
if grep -qi "model" "$log"; then fail "the log names a model problem: $(grep -i model "$log")"; fi

# The output: the input's header and as many frames, the background changed.
python3 - "$drive_c/clips/portrait.y4m" "$drive_c/clips/blurred.y4m" $frames <<'PYTHON'
import sys

def frames(path):
    data = open(path, "rb").read()
    header, _, rest = data.partition(b"\n")
    size = 640 * 360 * 3 // 2
    pictures = []
    while rest:
        marker, _, rest = rest.partition(b"\n")
        assert marker.startswith(b"FRAME"), path
        pictures.append(rest[:size])
        rest = rest[size:]
    return header, pictures

in_header, before = frames(sys.argv[1])
out_header, after = frames(sys.argv[2])
count = int(sys.argv[3])
if out_header != in_header or len(after) != count:
    sys.exit("package test: the output has header %r and %d frames" % (out_header, len(after)))
# Right of the person, behind her: blurred, its detail falls.
def detail(picture):
    rows = [picture[y * 640 + 460:y * 640 + 620] for y in range(30, 200)]
    return sum((a - b) ** 2 for row in rows for a, b in zip(row, row[1:]))
for i in (count // 2, count - 1):
    if not detail(after[i]) < 0.5 * detail(before[i]):
        sys.exit("package test: frame %d's background kept its detail" % i)
PYTHON
echo "package test: passed"
