#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the packages into build/packages (or $TL_PACKAGES):
#   deb  the Debian source package and its binary packages, with dpkg-buildpackage from a fresh copy
#        of the tree (the files that git tracks or would track, uncommitted edits included): the
#        upstream tarball toeplitz-link_<version>.orig.tar.xz (the tree without debian/), the .dsc
#        with the debian.tar.xz, the five binary packages and their -dbgsym packages, the .buildinfo
#        and the .changes (debian/README.source says how the build goes). DEB_BUILD_OPTIONS passes
#        through (nocheck: no tests; parallel=N, else $TL_JOBS jobs); TL_DEB_WORK names the work
#        folder (build/deb);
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
      for tool in dpkg-buildpackage dpkg-parsechangelog dh dh_python3 git xz; do
        command -v "$tool" >/dev/null || { say "$tool is missing: scripts/install-deps.sh base package"; exit 1; }
      done
      version=$(cd "$root" && dpkg-parsechangelog -S Version)
      upstream=${version%-*}
      grep -Eq "project\(toeplitz_link VERSION ${upstream}[ )]" "$root/CMakeLists.txt" \
        || { say "debian/changelog's $version is not the version of CMakeLists.txt"; exit 1; }
      work=${TL_DEB_WORK:-$root/build/deb}
      tree=$work/toeplitz-link-$upstream
      rm -rf "$work"
      mkdir -p "$tree" "$out"
      # The copy: what git tracks, and new files that it does not ignore (a fresh clone's files).
      (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -xf - -C "$tree"
      # The upstream tarball, the same bytes for the same tree: names sorted, times from the
      # changelog, no owners.
      epoch=$(cd "$root" && dpkg-parsechangelog -S Timestamp)
      (cd "$work" && find "toeplitz-link-$upstream" -path "toeplitz-link-$upstream/debian" -prune -o -print0 |
        LC_ALL=C sort -z |
        tar --no-recursion --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode=go-w \
            --format=gnu --null -T - -cf - | xz -6 -T1 >"toeplitz-link_$upstream.orig.tar.xz")
      options=${DEB_BUILD_OPTIONS:-}
      case " $options " in *" parallel="*) ;; *) options="$options parallel=$jobs" ;; esac
      profiles=()
      case " $options " in *" nocheck "*) profiles=(-Pnocheck) ;; esac
      say "dpkg-buildpackage in $tree (DEB_BUILD_OPTIONS=${options# })"
      (cd "$tree" && DEB_BUILD_OPTIONS=${options# } dpkg-buildpackage -us -uc "${profiles[@]}") \
        >"$work/dpkg-buildpackage.log" 2>&1 \
        || { tail -n 60 "$work/dpkg-buildpackage.log"; say "dpkg-buildpackage failed: $work/dpkg-buildpackage.log"; exit 1; }
      for f in "$work"/toeplitz-link_"$upstream"* "$work"/*_"$version"_*.deb "$work"/*_"$version"_*.buildinfo \
               "$work"/*_"$version"_*.changes; do
        [ -e "$f" ] && cp "$f" "$out/"
      done ;;
    zip)
      command -v x86_64-w64-mingw32-g++-posix >/dev/null \
        || { say "mingw-w64 is missing: scripts/install-deps.sh windows"; exit 1; }
      build "$windows" ZIP -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTL_BUILD_BENCH=OFF ;;
    *) echo "usage: scripts/package.sh [deb] [zip]" >&2; exit 2 ;;
  esac
done
ls -l "$out"/*.deb "$out"/*.zip 2>/dev/null | sed 's/^/package: /' || true
