#!/usr/bin/env bash
# Cross-builds libpng, libjpeg-turbo and libyuv for Windows from their Debian source packages
# (cmake/windows-libraries.list) into a prefix of static libraries and headers:
#   scripts/windows-libraries.sh PREFIX WORK_DIR TOOLCHAIN_FILE [JOBS]
# The Windows tree's configure step runs it once; it fetches nothing that WORK_DIR holds
# already (scripts/debian-sources.sh: apt's index and downloads stay in WORK_DIR).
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

# shellcheck source=debian-sources.sh
. "$here/scripts/debian-sources.sh"
debian_sources_init windows-libraries "$work" "$list"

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
source=$work/source/libpng1.6
fetch libpng1.6 "$version" "$sum" "$source"
cross_configure "$source" "$work/build/png" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
  -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DZLIB_USE_STATIC_LIBS=ON
cmake --build "$work/build/png" -j "$jobs" >/dev/null
cmake --install "$work/build/png" >/dev/null

# libjpeg-turbo: the libjpeg 6.2 interface as a static library; no tools, no TurboJPEG, and
# no SIMD (its assembler is not needed; the decoded pixels are the same).
read -r version sum < <(source_of libjpeg-turbo)
source=$work/source/libjpeg-turbo
fetch libjpeg-turbo "$version" "$sum" "$source"
cross_configure "$source" "$work/build/jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
cmake --build "$work/build/jpeg" --target jpeg-static -j "$jobs" >/dev/null
install -m 644 "$work/build/jpeg/libjpeg.a" "$prefix/lib/"
install -m 644 "$source/jpeglib.h" "$source/jerror.h" "$source/jmorecfg.h" \
  "$work/build/jpeg/jconfig.h" "$prefix/include/"

# libyuv: the static library and its headers, without its MJPEG decoder.
read -r version sum < <(source_of libyuv)
source=$work/source/libyuv
fetch libyuv "$version" "$sum" "$source"
cross_configure "$source" "$work/build/yuv" -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON -DTEST=OFF
cmake --build "$work/build/yuv" --target yuv -j "$jobs" >/dev/null
install -m 644 "$work/build/yuv/libyuv.a" "$prefix/lib/"
cp -r "$source/include/libyuv.h" "$source/include/libyuv" "$prefix/include/"

rm -rf "$work/build" "$work/source"
