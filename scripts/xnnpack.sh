#!/usr/bin/env bash
# Builds the inference runtime (XNNPACK with pthreadpool and cpuinfo, static libraries and
# headers) from the Debian 13 source packages of cmake/xnnpack.list, for Linux with the host's
# GCC or for Windows with cmake/toolchains/mingw-w64.cmake:
#   scripts/xnnpack.sh CACHE_DIR linux|windows [JOBS [LOG]]
# Prints the prefix on standard output, progress and failures on standard error, and the
# build's own output into LOG (standard error without it). Every build tree of the machine
# shares one prefix per system: CACHE_DIR/SYSTEM-KEY, KEY a checksum of the pinned sources, the
# build files, the toolchain and the compiler. A prefix is built in a temporary folder beside it
# and renamed into place when whole, under a lock, so that trees configured at once wait for
# one build. Exits 2 after one line naming the package when a pinned source cannot be fetched.
set -euo pipefail

cache=$1
system=$2
jobs=${3:-2}
log=${4:-}
here=$(cd "$(dirname "$0")/.." && pwd)
list=$here/cmake/xnnpack.list

case $system in
  linux)
    toolchain=
    compiler=gcc
    ;;
  windows)
    toolchain=$here/cmake/toolchains/mingw-w64.cmake
    compiler=x86_64-w64-mingw32-gcc-posix
    ;;
  *)
    echo "xnnpack: the system must be linux or windows, not '$system'" >&2
    exit 1
    ;;
esac

inputs() {
  sha256sum "$list" "$here/cmake/xnnpack/CMakeLists.txt" "$here/scripts/xnnpack.sh" \
    "$here/scripts/debian-sources.sh" ${toolchain:+"$toolchain"} | cut -d' ' -f1
  "$compiler" --version | head -n 1
  cmake --version | head -n 1
}
key=$(inputs | sha256sum | cut -c1-16)
mkdir -p "$cache"
cache=$(cd "$cache" && pwd -P)
prefix=$cache/$system-$key
if [ -f "$prefix/built-from" ]; then
  echo "$prefix"
  exit 0
fi

exec 9>"$cache/lock"
flock 9
# Another tree may have built it while this one waited.
if [ -f "$prefix/built-from" ]; then
  echo "$prefix"
  exit 0
fi
# Left by a build that was stopped; nobody else builds while the lock is held.
rm -rf "$cache"/tmp.*
work=$(mktemp -d "$cache/tmp.$system-$key.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -n "$log" ]; then exec 8>"$log"; else exec 8>&2; fi
debian_sources_output=8

# shellcheck source=debian-sources.sh
. "$here/scripts/debian-sources.sh"
debian_sources_init xnnpack "$cache" "$list" trixie
for package in xnnpack pthreadpool cpuinfo fxdiv; do
  read -r version sum < <(source_of "$package")
  fetch "$package" "$version" "$sum" "$work/source/$package"
done

echo "xnnpack: building XNNPACK, pthreadpool and cpuinfo for $system (once per machine)" >&2
started=$(date +%s)
source=$work/source
# The compilers are the toolchain's or the host's GCC whatever the environment names: the key
# says which.
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
if [ -n "$toolchain" ]; then
  compilers=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
else
  compilers=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
fi
# cmake/xnnpack/CMakeLists.txt adds the three trees with the switches that matter; the
# *_SOURCE_DIR variables keep XNNPACK from downloading anything.
cmake -S "$here/cmake/xnnpack" -B "$work/build" -DCMAKE_BUILD_TYPE=Release "${compilers[@]}" \
  -DCMAKE_INSTALL_PREFIX="$work/prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DXNNPACK_SOURCE_DIR="$source/xnnpack" -DCPUINFO_SOURCE_DIR="$source/cpuinfo" \
  -DPTHREADPOOL_SOURCE_DIR="$source/pthreadpool" -DFXDIV_SOURCE_DIR="$source/fxdiv" >&8 2>&1
cmake --build "$work/build" -j "$jobs" >&8 2>&1
cmake --install "$work/build" >&8 2>&1

libraries=(XNNPACK microkernels-prod cpuinfo pthreadpool)
for library in "${libraries[@]}"; do
  if [ ! -f "$work/prefix/lib/lib$library.a" ]; then
    echo "xnnpack: the build made no lib$library.a" >&2
    exit 1
  fi
done
if [ "$system" = linux ]; then
  # Absolute 32-bit relocations are what code built without -fPIC needs.
  for library in "${libraries[@]}"; do
    if readelf -r "$work/prefix/lib/lib$library.a" | grep -qE 'R_X86_64_32S? '; then
      echo "xnnpack: lib$library.a is not position-independent" >&2
      exit 1
    fi
  done
fi
# The prefix is whole when a program links against it.
cat >"$work/check.c" <<'C'
#include <xnnpack.h>
int main(void) { return xnn_initialize(NULL) == xnn_status_success ? 0 : 1; }
C
archives=()
for library in "${libraries[@]}"; do archives+=("$work/prefix/lib/lib$library.a"); done
link_options=(-lpthread -lm)
[ "$system" = windows ] && link_options=(-static)
if ! "$compiler" -I"$work/prefix/include" "$work/check.c" -o "$work/check" "${archives[@]}" \
     "${link_options[@]}" >&8 2>&1; then
  echo "xnnpack: a program calling xnn_initialize does not link against the new build" >&2
  exit 1
fi
if [ "$system" = linux ] && ! "$work/check"; then
  echo "xnnpack: xnn_initialize failed in a program linked against the new build" >&2
  exit 1
fi

{
  echo "XNNPACK, pthreadpool and cpuinfo for $system, built in $(($(date +%s) - started)) s from:"
  inputs
} >"$work/prefix/built-from"
mv -T "$work/prefix" "$prefix"
echo "$prefix"
