#!/usr/bin/env bash
# Cross-builds libpng, libjpeg-turbo and libyuv for Windows from their Debian source packages
# (cmake/windows-libraries.list) into a prefix of static libraries and headers:
#   scripts/windows-libraries.sh PREFIX WORK_DIR TOOLCHAIN_FILE [JOBS]
# The Windows tree's configure step runs it once; it fetches nothing that WORK_DIR holds
# already. The sources come through apt-get source with a deb-src list of our own, made from
# the machine's configured Debian sources (same addresses and suites), and apt's index and
# downloads stay in WORK_DIR: the system's own lists are left alone.
set -euo pipefail

prefix=$1
work=$2
toolchain=$3
jobs=${4:-2}
here=$(cd "$(dirname "$0")/.." && pwd)
list=$here/cmake/windows-libraries.list

mkdir -p "$prefix" "$work"
prefix=$(cd "$prefix" && pwd)
work=$(cd "$work" && pwd)

# --- the deb-src list: every enabled "deb" entry of the machine's Debian suites -----------
debian_source_list() {
  python3 - "$1" <<'PYTHON'
import glob, re, sys

codename = ""
for line in open("/etc/os-release"):
    if line.startswith("VERSION_CODENAME="):
        codename = line.split("=", 1)[1].strip().strip('"')

def debian_suites(suites):
    # The release's own suites (bookworm, bookworm-updates, bookworm-security); other
    # vendors' repositories name theirs otherwise.
    return [s for s in suites if codename and (s == codename or s.startswith(codename + "-"))]

stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for block in re.split(r"\n\s*\n", open(path).read()):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            key, value = line.split(":", 1)
            fields[key.strip()] = value.strip()
        if "deb" not in fields.get("Types", "").split() or fields.get("Enabled", "yes") == "no":
            continue
        suites = debian_suites(fields.get("Suites", "").split())
        if suites:
            stanzas.append((fields["URIs"], suites, fields.get("Components", ""),
                            fields.get("Signed-By", "")))
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        line = line.split("#", 1)[0].strip()
        options = re.search(r"\[([^]]*)\]", line)
        words = re.sub(r"\[[^]]*\]", "", line).split()
        if len(words) < 3 or words[0] != "deb":
            continue
        suites = debian_suites([words[2]])
        signed_by = ""
        if options:
            for option in options.group(1).split():
                if option.startswith("signed-by="):
                    signed_by = option.split("=", 1)[1]
        if suites:
            stanzas.append((words[1], suites, " ".join(words[3:]), signed_by))

if not stanzas:
    sys.exit("windows-libraries: no Debian source configured for apt")
with open(sys.argv[1], "w") as out:
    for uris, suites, components, signed_by in stanzas:
        out.write("Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n"
                  % (uris, " ".join(suites), components))
        if signed_by:
            out.write("Signed-By: %s\n" % signed_by)
        out.write("\n")
PYTHON
}

apt_dir=$work/apt
apt_options=(
  -o "Dir::Etc::sourcelist=$apt_dir/deb-src.sources"
  -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
)
apt_ready=no
apt_prepare() {
  [ "$apt_ready" = yes ] && return
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  debian_source_list "$apt_dir/deb-src.sources"
  apt-get "${apt_options[@]}" -qq update
  apt_ready=yes
}

downloads=$work/downloads
mkdir -p "$downloads"
# apt fetches as its own unprivileged user.
chmod 777 "$downloads"

# fetch PACKAGE VERSION SHA256: the unpacked source folder's path on standard output.
fetch() {
  local package=$1 version=$2 sum=$3
  local dsc="$downloads/${package}_${version#*:}.dsc"
  if ! echo "$sum  $dsc" | sha256sum --quiet --strict -c >/dev/null 2>&1; then
    apt_prepare
    (cd "$downloads" && apt-get "${apt_options[@]}" -qq source --download-only \
      "$package=$version" >&2)
    if ! echo "$sum  $dsc" | sha256sum --quiet --strict -c >&2; then
      echo "windows-libraries: $dsc is not the one cmake/windows-libraries.list names" >&2
      exit 1
    fi
  fi
  local source=$work/source/$package
  rm -rf "$source" && mkdir -p "$work/source"
  # dpkg-source checks every tarball against the .dsc's checksums before unpacking it.
  dpkg-source --no-copy -x "$dsc" "$source" >/dev/null
  echo "$source"
}

source_of() { awk -v p="$1" '$1 == p { print $2, $3 }' "$list"; }

cross_configure() {  # SOURCE BUILD [cmake options...]
  local source=$1 build=$2
  shift 2
  rm -rf "$build"
  cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
}

mkdir -p "$prefix/include" "$prefix/lib"

# libpng: the static library alone, against the cross tree's zlib.
read -r version sum < <(source_of libpng1.6)
source=$(fetch libpng1.6 "$version" "$sum")
cross_configure "$source" "$work/build/png" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
  -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DZLIB_USE_STATIC_LIBS=ON
cmake --build "$work/build/png" -j "$jobs" >/dev/null
cmake --install "$work/build/png" >/dev/null

# libjpeg-turbo: the libjpeg 6.2 interface as a static library; no tools, no TurboJPEG, and
# no SIMD (its assembler is not needed; the decoded pixels are the same).
read -r version sum < <(source_of libjpeg-turbo)
source=$(fetch libjpeg-turbo "$version" "$sum")
cross_configure "$source" "$work/build/jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
cmake --build "$work/build/jpeg" --target jpeg-static -j "$jobs" >/dev/null
install -m 644 "$work/build/jpeg/libjpeg.a" "$prefix/lib/"
install -m 644 "$source/jpeglib.h" "$source/jerror.h" "$source/jmorecfg.h" \
  "$work/build/jpeg/jconfig.h" "$prefix/include/"

# libyuv: the static library and its headers, without its MJPEG decoder.
read -r version sum < <(source_of libyuv)
source=$(fetch libyuv "$version" "$sum")
cross_configure "$source" "$work/build/yuv" -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON -DTEST=OFF
cmake --build "$work/build/yuv" --target yuv -j "$jobs" >/dev/null
install -m 644 "$work/build/yuv/libyuv.a" "$prefix/lib/"
cp -r "$source/include/libyuv.h" "$source/include/libyuv" "$prefix/include/"

rm -rf "$work/build" "$work/source"
