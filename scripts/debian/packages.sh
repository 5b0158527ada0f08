#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Makes the Debian packages from a build configured for /usr (scripts/package.sh deb does that):
# installs it into a staging tree, splits the tree by path into the five packages as a Debian
# maintainer's .install files would, and builds each with dpkg-deb. Every installed file must land
# in exactly one package (an unclaimed one fails the run), ELF files are stripped, and each package
# gets its copyright, changelog, md5sums, Installed-Size and the dependencies that dpkg-shlibdeps
# finds; the two libraries get shlibs, symbols (from their exported names) and the ldconfig trigger.
# Usage: scripts/debian/packages.sh BUILD OUT
set -euo pipefail
root=${TL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=$1
out=$2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
maintainer="The toeplitz-link developers <toeplitz-link@example.invalid>"
work=$build/debian-staging
libdir=usr/lib/$multiarch

rm -rf "$work"
mkdir -p "$work/debian" "$out"
DESTDIR=$work/tmp cmake --install "$build" >"$work/install.log"
# Debian keeps the licence in each package's copyright file.
rm -f "$work/tmp/usr/share/doc/toeplitz-link/LICENSE"

# claim PACKAGE PATTERN...: moves the staged files and links whose paths (relative to the staging
# root) match a shell pattern into the package's tree.
claim() {
  local package=$1 pattern path
  shift
  mkdir -p "$work/debian/$package"
  for pattern in "$@"; do
    while IFS= read -r path; do
      # shellcheck disable=SC2254
      case $path in $pattern) ;; *) continue ;; esac
      mkdir -p "$work/debian/$package/$(dirname "$path")"
      mv "$work/tmp/$path" "$work/debian/$package/$path"
    done < <(cd "$work/tmp" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
  done
}

claim libtoeplitz0 "$libdir/libtoeplitz.so.$major" "$libdir/libtoeplitz.so.$major.*"
claim libml32i2-0 "$libdir/libml32i2.so.$major" "$libdir/libml32i2.so.$major.*"
claim libtoeplitz-dev "usr/include/*" "$libdir/*.so" "$libdir/pkgconfig/*" "$libdir/cmake/*" "usr/share/man/man3/*"
claim python3-toeplitz-link "usr/lib/python3/dist-packages/*"
claim toeplitz-link "usr/bin/*" "usr/share/man/man1/*" "usr/share/doc/toeplitz-link/*"
left=$(cd "$work/tmp" && find . \( -type f -o -type l \) | sed 's|^\./||')
if [ -n "$left" ]; then
  echo "installed files that no package claims:" >&2
  printf '  %s\n' $left >&2
  exit 1
fi

# The modules' ABI: the extension suffix names the one CPython version that can load them, as
# dh_python3 reads it (.cpython-311-<multiarch>.so: python3 (>= 3.11~), python3 (<< 3.12)).
module=$(cd "$work/debian/python3-toeplitz-link" && find . -name '*.cpython-*.so' | head -n 1)
[ -n "$module" ] || { echo "no compiled Python module staged" >&2; exit 1; }
abi=$(basename "$module" | sed -n 's/.*\.cpython-\([0-9]\)\([0-9]*\)-.*/\1 \2/p')
read -r py_major py_minor <<<"$abi"
python_depends="python3 (>= $py_major.$py_minor~), python3 (<< $py_major.$((py_minor + 1)))"
# The modules use NumPy's C structures through pybind11: the NumPy ABI that python3-numpy provides.
numpy_abi=$(dpkg-query -W -f '${Provides}' python3-numpy 2>/dev/null | tr ',' '\n' | sed -n 's/^ *\(python3-numpy-abi[0-9]*\).*/\1/p' | head -n 1)
numpy_depends=python3-numpy${numpy_abi:+, $numpy_abi}

description() {  # description PACKAGE: the control file's Description field
  case $1 in
    libtoeplitz0) cat <<'TEXT'
Description: inverse, quadratic form and likelihoods of Toeplitz matrices
 libtoeplitz computes, for real symmetric Toeplitz matrices, the whole inverse
 and the quadratic form with the log-determinant (Levinson-Durbin recursion
 and Trench algorithm, O(n^2) time), and offers a toolkit for stationary
 Gaussian series on autocovariances: solves, exact log-likelihoods and their
 gradients, GLS, innovations, forecasts and simulation.
 .
 This package holds the shared library.
TEXT
    ;;
    libml32i2-0) cat <<'TEXT'
Description: link library of the Toeplitz link programs
 libml32i2 carries typed tokens, packets and messages between a host and a
 link program over inherited sockets or keyed TCP links, with large lists in
 shared memory on local links.
 .
 This package holds the shared library.
TEXT
    ;;
    libtoeplitz-dev) cat <<'TEXT'
Description: development files of libtoeplitz and libml32i2
 The C headers toeplitz.h, toeplitz_stats.h and ml32i2.h, the libraries'
 development links, their pkg-config files, the CMake package ToeplitzLink
 and the manual pages of the C interface (toeplitz(3), toeplitz_stats(3)).
TEXT
    ;;
    python3-toeplitz-link) cat <<'TEXT'
Description: Python 3 interface to the Toeplitz link programs and library
 The package toeplitz_link computes inverses, quadratic forms and Gaussian
 likelihoods of symmetric Toeplitz matrices from NumPy arrays, in process or
 through sessions with the link programs toeplitz_inverse and toeplitz_qform.
TEXT
    ;;
    toeplitz-link) cat <<'TEXT'
Description: link programs for symmetric Toeplitz matrices, and linkhost
 Two link programs, toeplitz_inverse (the inverse of a symmetric Toeplitz
 matrix) and toeplitz_qform (the quadratic form and the log-determinant),
 served to a host over a link, and the linkhost command, which plays the
 host from the command line.
TEXT
    ;;
  esac
}

section() {
  case $1 in
    lib*-dev) echo libdevel ;;
    lib*) echo libs ;;
    python3-*) echo python ;;
    *) echo science ;;
  esac
}

# dpkg-shlibdeps reads the control file of the source, and finds the packages' own libraries in
# debian/<package>/ with their shlibs and symbols files.
{
  echo "Source: toeplitz-link"
  echo "Maintainer: $maintainer"
  echo
  for p in libtoeplitz0 libml32i2-0 libtoeplitz-dev python3-toeplitz-link toeplitz-link; do
    printf 'Package: %s\nArchitecture: any\n\n' "$p"
  done
} >"$work/debian/control"

changelog=$work/changelog.gz
gzip -9 -n -c "$root/cmake/debian/changelog" >"$changelog"

# Pass 1: the trees: documents, stripped binaries, modes, library control files.
for p in libtoeplitz0 libml32i2-0 libtoeplitz-dev python3-toeplitz-link toeplitz-link; do
  tree=$work/debian/$p
  mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/$p"
  install -m 0644 "$root/cmake/debian/copyright" "$tree/usr/share/doc/$p/copyright"
  install -m 0644 "$changelog" "$tree/usr/share/doc/$p/changelog.gz"
  while IFS= read -r f; do
    if file -b "$f" | grep -q '^ELF'; then
      # As dh_strip does: no symbols beyond those needed, no compiler notes.
      strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
    fi
    case $f in
      */usr/bin/*) chmod 0755 "$f" ;;
      *) chmod 0644 "$f" ;;
    esac
  done < <(find "$tree" -type f ! -path "$tree/DEBIAN/*")
  find "$tree" -type d -exec chmod 0755 {} +
done
for pair in toeplitz:libtoeplitz0 ml32i2:libml32i2-0; do
  lib=${pair%%:*}
  p=${pair##*:}
  tree=$work/debian/$p
  echo "lib$lib $major $p (>= $version)" >"$tree/DEBIAN/shlibs"
  {
    echo "lib$lib.so.$major $p #MINVER#"
    echo "* Build-Depends-Package: libtoeplitz-dev"
    nm -D --defined-only "$tree/$libdir/lib$lib.so.$version" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | sort -u |
      sed "s/.*/ &@Base $version/"
  } >"$tree/DEBIAN/symbols"
  echo "activate-noawait ldconfig" >"$tree/DEBIAN/triggers"
  chmod 0644 "$tree/DEBIAN/shlibs" "$tree/DEBIAN/symbols" "$tree/DEBIAN/triggers"
done

# Pass 2: dependencies and control files, then the packages.
for p in libtoeplitz0 libml32i2-0 libtoeplitz-dev python3-toeplitz-link toeplitz-link; do
  tree=$work/debian/$p
  elves=()
  while IFS= read -r f; do
    file -b "$f" | grep -q '^ELF' && elves+=("$f")
  done < <(find "$tree" -type f ! -path "$tree/DEBIAN/*" | sort)
  depends=""
  if [ ${#elves[@]} -gt 0 ]; then
    depends=$(cd "$work" && dpkg-shlibdeps -O -x"$p" "${elves[@]}" 2>"$work/shlibdeps-$p.log" |
      sed -n 's/^shlibs:Depends=//p')
  fi
  case $p in
    libtoeplitz-dev) depends="libtoeplitz0 (= $version), libml32i2-0 (= $version)" ;;
    python3-toeplitz-link) depends="$python_depends, $numpy_depends, toeplitz-link (= $version)${depends:+, $depends}" ;;
  esac
  multi=""
  case $p in lib*) multi="Multi-Arch: same" ;; esac
  size=$(du -sk --apparent-size --exclude=DEBIAN "$tree" | cut -f1)
  {
    echo "Package: $p"
    [ "$p" = toeplitz-link ] || echo "Source: toeplitz-link"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    [ -n "$depends" ] && echo "Depends: $depends"
    echo "Section: $(section "$p")"
    echo "Priority: optional"
    [ -n "$multi" ] && echo "$multi"
    description "$p"
  } >"$tree/DEBIAN/control"
  (cd "$tree" && find . -type f ! -path './DEBIAN/*' | sed 's|^\./||' | sort | xargs -d '\n' md5sum) >"$tree/DEBIAN/md5sums"
  chmod 0644 "$tree/DEBIAN/control" "$tree/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/${p}_${version}_$arch.deb" >/dev/null
  echo "made $out/${p}_${version}_$arch.deb"
done
