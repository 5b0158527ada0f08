#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the packages into build/packages (or $TL_PACKAGES):
#   deb  the Debian packages, from a build for /usr of their own (build/deb, or $TL_DEB_BUILD) made
#        with Debian's build flags, without tests and benchmarks: one installation under /usr split
#        by path into libtoeplitz0, libml32i2-0, libtoeplitz-dev, python3-toeplitz-link and
#        toeplitz-link (scripts/debian/packages.sh), each with its copyright, changelog, md5sums,
#        dependencies from dpkg-shlibdeps and, for the libraries, shlibs and symbols files;
#   zip  the Windows zip, with CPack, from the mingw-w64 cross-build (build/windows, or
#        $TL_WINDOWS_BUILD).
# A build folder that is not configured yet is configured and built first; one that is, is brought
# up to date. Usage: scripts/package.sh [deb] [zip]   (default: both)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
windows=${TL_WINDOWS_BUILD:-$root/build/windows}
out=${TL_PACKAGES:-$root/build/packages}
jobs=${TL_JOBS:-$(nproc)}
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(deb zip)

say() { echo "package: $*"; }

# configure_and_build DIR CMAKE-ARGS...: configure when needed, build everything.
configure_and_build() {
  local dir=$1
  shift
  mkdir -p "$dir" "$out"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    say "configuring $dir"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$dir/package-configure.log" 2>&1 \
      || { cat "$dir/package-configure.log"; exit 1; }
  fi
  say "building $dir"
  cmake --build "$dir" -j "$jobs" >"$dir/package-build.log" 2>&1 \
    || { grep -E 'error|Error' -A3 "$dir/package-build.log" | head -60; exit 1; }
}

# build DIR GENERATOR CMAKE-ARGS...: configure_and_build, then run CPack.
build() {
  local dir=$1 generator=$2
  shift 2
  configure_and_build "$dir" "$@"
  say "making the $generator package"
  (cd "$dir" && cpack -G "$generator" -B "$out" >"$dir/package-cpack.log" 2>&1) \
    || { cat "$dir/package-cpack.log"; exit 1; }
  rm -rf "$out/_CPack_Packages"
}

for kind in "${kinds[@]}"; do
  case $kind in
    deb)
      for tool in dpkg-shlibdeps dpkg-deb dpkg-buildflags dpkg-architecture readelf nm strip help2man; do
        command -v "$tool" >/dev/null || { say "$tool is missing: scripts/install-deps.sh base package"; exit 1; }
      done
      deb_build=${TL_DEB_BUILD:-$root/build/deb}
      # Debian's hardening and optimisation flags (with immediate binding too); the project's own
      # (-ffp-contract=off, no fast math) come after them and hold, so the answers keep their bits.
      export DEB_BUILD_MAINT_OPTIONS=hardening=+bindnow
      CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
      CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
      LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
        configure_and_build "$deb_build" -DCMAKE_INSTALL_PREFIX=/usr -DTL_BUILD_TESTS=OFF -DTL_BUILD_BENCH=OFF
      say "making the Debian packages"
      TL_ROOT=$root "$root/scripts/debian/packages.sh" "$deb_build" "$out" >"$deb_build/package-deb.log" 2>&1 \
        || { cat "$deb_build/package-deb.log"; exit 1; } ;;
    zip)
      command -v x86_64-w64-mingw32-g++-posix >/dev/null \
        || { say "mingw-w64 is missing: scripts/install-deps.sh windows"; exit 1; }
      build "$windows" ZIP -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTL_BUILD_BENCH=OFF ;;
    *) echo "usage: scripts/package.sh [deb] [zip]" >&2; exit 2 ;;
  esac
done
ls -l "$out"/*.deb "$out"/*.zip 2>/dev/null | sed 's/^/package: /' || true
