#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the packages with CPack into build/packages: the Debian package from the native release
# build (build/release, or $TL_BUILD) and the Windows zip from the mingw-w64 cross-build
# (build/windows, or $TL_WINDOWS_BUILD). A build folder that is not configured yet is configured
# and built first; one that is, is brought up to date.
# Usage: scripts/package.sh [deb] [zip]   (default: both)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=${TL_BUILD:-$root/build/release}
windows=${TL_WINDOWS_BUILD:-$root/build/windows}
out=${TL_PACKAGES:-$root/build/packages}
jobs=${TL_JOBS:-$(nproc)}
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(deb zip)

say() { echo "package: $*"; }

# build DIR GENERATOR CMAKE-ARGS...: configure when needed, build everything, run CPack.
build() {
  local dir=$1 generator=$2
  shift 2
  mkdir -p "$dir" "$out"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    say "configuring $dir"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$dir/package-configure.log" 2>&1 \
      || { cat "$dir/package-configure.log"; exit 1; }
  fi
  say "building $dir"
  cmake --build "$dir" -j "$jobs" >"$dir/package-build.log" 2>&1 \
    || { grep -E 'error|Error' -A3 "$dir/package-build.log" | head -60; exit 1; }
  say "making the $generator package"
  (cd "$dir" && cpack -G "$generator" -B "$out" >"$dir/package-cpack.log" 2>&1) \
    || { cat "$dir/package-cpack.log"; exit 1; }
  rm -rf "$out/_CPack_Packages"
}

for kind in "${kinds[@]}"; do
  case $kind in
    deb)
      for tool in dpkg-shlibdeps dpkg-deb readelf help2man; do
        command -v "$tool" >/dev/null || { say "$tool is missing: scripts/install-deps.sh base package"; exit 1; }
      done
      build "$release" DEB ;;
    zip)
      command -v x86_64-w64-mingw32-g++-posix >/dev/null \
        || { say "mingw-w64 is missing: scripts/install-deps.sh windows"; exit 1; }
      build "$windows" ZIP -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTL_BUILD_BENCH=OFF ;;
    *) echo "usage: scripts/package.sh [deb] [zip]" >&2; exit 2 ;;
  esac
done
ls -l "$out"/*.deb "$out"/*.zip 2>/dev/null | sed 's/^/package: /' || true
