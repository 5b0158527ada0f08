#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The install stage: installs the release build into a temporary prefix and uses it as a user would.
# It checks the layout (files, SONAMEs, symbolic links, relative RPATHs, headers that stand alone,
# manual pages), runs the installed programs without LD_LIBRARY_PATH, builds and runs a C99 program
# against the installed core through pkg-config (tests/install/c_consumer.c) and a CMake project
# that finds both libraries with find_package and launches the installed toeplitz_inverse through
# the installed link library (tests/install/cmake_consumer), then builds the Debian package, checks
# its file list and runs lintian on it.
# Exit value: 0 passed, 77 skipped (the tools are missing and this is not CI), else failed.
set -uo pipefail
root=${TL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${TL_BUILD:-$root/build/release}
work=${TL_INSTALL_WORK:-$root/build/install-check}
jobs=${TL_JOBS:-2}
stage_start=$(date +%s)
say() { echo "install: $*"; }

passed=0
failed=0
result() {  # result ok|FAIL text
  if [ "$1" = ok ]; then passed=$((passed + 1)); echo "ok   $2"; else failed=$((failed + 1)); echo "FAIL $2"; fi
}
# check TEXT COMMAND...: one check, its output shown only when it fails.
check() {
  local text=$1 out
  shift
  if out=$("$@" 2>&1); then result ok "$text"; else result FAIL "$text"; printf '%s\n' "$out" | head -40; fi
}

# ---- Tools ---------------------------------------------------------------------------------------

tools=(cmake cc c++ pkg-config readelf gzip dpkg-deb dpkg-shlibdeps lintian file help2man)
tools_present() { for t in "${tools[@]}"; do command -v "$t" >/dev/null || return 1; done; }
if ! tools_present; then
  say "installing the packaging tools (scripts/install-deps.sh base package)"
  "$root/scripts/install-deps.sh" base package || true
fi
if ! tools_present; then
  missing=$(for t in "${tools[@]}"; do command -v "$t" >/dev/null || printf '%s ' "$t"; done)
  if [ "${CI:-}" = true ]; then say "FAILED: missing tools: $missing"; exit 1; fi
  echo "NOTICE: install stage skipped: missing tools: $missing (scripts/install-deps.sh base package)"
  exit 77
fi

# ---- The release build, brought up to date (normally a no-op after scripts/test.sh) -------------

rm -rf "$work"
mkdir -p "$work"
if [ ! -f "$release/CMakeCache.txt" ]; then
  say "configuring $release"
  cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release >/dev/null || { say "FAILED: configure"; exit 1; }
fi
cmake --build "$release" -j "$jobs" >"$work/build.log" 2>&1 \
  || { tail -n 40 "$work/build.log"; say "FAILED: the release build"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release/CMakeCache.txt")
major=${version%%.*}
[ -n "$version" ] || { say "FAILED: no project version in $release/CMakeCache.txt"; exit 1; }

# ---- Install into a temporary prefix -------------------------------------------------------------

prefix=$work/prefix
if ! cmake --install "$release" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"; say "FAILED: cmake --install"; exit 1
fi
say "installed $version into $prefix"

# Every file and link that an installation holds, relative to its prefix.
expected_files() {
  local doc=share/doc/toeplitz-link f
  printf '%s\n' bin/linkhost bin/toeplitz_inverse bin/toeplitz_qform include/ml32i2.h include/toeplitz.h
  for lib in ml32i2 toeplitz; do
    printf '%s\n' "lib/lib$lib.so" "lib/lib$lib.so.$major" "lib/lib$lib.so.$version" "lib/pkgconfig/$lib.pc"
  done
  printf 'lib/cmake/ToeplitzLink/%s\n' ToeplitzLinkConfig.cmake ToeplitzLinkConfigVersion.cmake \
    ToeplitzLinkTargets.cmake ToeplitzLinkTargets-release.cmake
  printf 'share/man/man1/%s.1.gz\n' linkhost toeplitz_inverse toeplitz_qform
  printf '%s\n' "$doc/README.md" "$doc/copyright" "$doc/changelog.gz"
  for f in "$root"/docs/*.md "$root"/docs/*.png; do echo "$doc/docs/${f##*/}"; done
  # The Python package, when this build has it (python/CMakeLists.txt).
  local python_dir
  python_dir=$(sed -n 's/^TL_PYTHON_INSTALL_DIR:STRING=//p' "$release/CMakeCache.txt")
  if [ -n "$python_dir" ] && [ -d "$release/python/toeplitz_link" ]; then
    for f in __init__.py _types.py _config.py \
      "_core$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"; do
      echo "$python_dir/toeplitz_link/$f"
    done
  fi
}
expected_files | sort >"$work/expected.txt"
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/installed.txt"
check "the installation holds exactly the expected files" diff "$work/expected.txt" "$work/installed.txt"

# ---- Libraries, programs, headers, manual pages -------------------------------------------------

for lib in ml32i2 toeplitz; do
  check "lib$lib.so.$version has the SONAME lib$lib.so.$major" \
    bash -c "readelf -d '$prefix/lib/lib$lib.so.$version' | grep -q 'SONAME.*\[lib$lib.so.$major\]'"
  check "lib$lib.so -> lib$lib.so.$major -> lib$lib.so.$version" \
    bash -c "[ \"\$(readlink '$prefix/lib/lib$lib.so')\" = lib$lib.so.$major ] &&
             [ \"\$(readlink '$prefix/lib/lib$lib.so.$major')\" = lib$lib.so.$version ]"
done

# The programs run from the prefix with a bare environment: no LD_LIBRARY_PATH, nothing of the build.
bare() { env -i PATH=/usr/bin:/bin "$@"; }
for program in linkhost toeplitz_inverse toeplitz_qform; do
  exe=$prefix/bin/$program
  check "$program finds its libraries through RUNPATH \$ORIGIN/../lib" \
    bash -c "readelf -d '$exe' | grep -q 'RUNPATH.*\[\$ORIGIN/../lib\]' &&
             ! env -i ldd '$exe' | grep -q 'not found' &&
             ! env -i ldd '$exe' | grep -E 'lib(ml32i2|toeplitz)\.so' | grep -vq '=> $prefix/bin/\.\./lib/'"
  check "$program --version prints '$program $version'" bash -c "[ \"\$(env -i '$exe' --version)\" = '$program $version' ]"
  check "$program --help exits 0" bare "$exe" --help
  check "the manual page of $program is its --help" \
    bash -c "zcat '$prefix/share/man/man1/$program.1.gz' | grep -q '^\.TH ' &&
             zcat '$prefix/share/man/man1/$program.1.gz' | grep -Fq -- '$program $version'"
done
check "toeplitz_inverse and toeplitz_qform answer the installed linkhost" bash -c "
  [ \"\$(env -i '$prefix/bin/linkhost' -e 'TrenchM[{1.0, 0.5}, 1.*^-9]' '$prefix/bin/toeplitz_inverse')\" = \
    '{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}' ] &&
  [ \"\$(env -i '$prefix/bin/linkhost' -e 'TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]' '$prefix/bin/toeplitz_qform')\" = \
    '{1.3333333333333333, -0.2876820724517809, 0.}' ]"
check "a program without its link arguments ends with one line and exit value 1" bash -c "
  out=\$(env -i '$prefix/bin/toeplitz_inverse' 2>&1); rc=\$?
  [ \$rc -eq 1 ] && [ \"\$out\" = 'missing -linkmode (inherit, listen or connect)' ]"

# A public header includes nothing of ours: each compiles alone, as C99 and C++, and names no header
# in quotes.
for header in ml32i2.h toeplitz.h; do
  check "include/$header stands alone as C99 and as C++20" bash -c "
    echo '#include <$header>' | cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I '$prefix/include' -x c - &&
    echo '#include <$header>' | c++ -std=c++20 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I '$prefix/include' -x c++ - &&
    ! grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*\"' '$prefix/include/$header'"
done

# ---- Users of the installation -------------------------------------------------------------------

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
check "pkg-config gives version $version of toeplitz and ml32i2" \
  bash -c "[ \"\$(pkg-config --modversion toeplitz ml32i2 | sort -u)\" = '$version' ]"
check "a C99 program built through pkg-config gets the installed core's values to the bit" bash -c "
  cc -std=c99 -pedantic-errors -Wall -Wextra -Werror \$(pkg-config --cflags toeplitz) '$root/tests/install/c_consumer.c' \
     -o '$work/c_consumer' \$(pkg-config --libs toeplitz) -Wl,-rpath,\$(pkg-config --variable=libdir toeplitz) &&
  env -i '$work/c_consumer'"
unset PKG_CONFIG_PATH
check "a CMake project finds ToeplitzLink and launches the installed toeplitz_inverse" bash -c "
  cmake -S '$root/tests/install/cmake_consumer' -B '$work/cmake_consumer' -DCMAKE_PREFIX_PATH='$prefix' \
        -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build '$work/cmake_consumer' >/dev/null &&
  env -i '$work/cmake_consumer/launch_check' '$prefix/bin/toeplitz_inverse'"

# ---- The Debian package --------------------------------------------------------------------------

packages=$work/packages
if TL_BUILD=$release TL_PACKAGES=$packages TL_JOBS=$jobs "$root/scripts/package.sh" deb >"$work/package.log" 2>&1; then
  result ok "scripts/package.sh deb"
else
  result FAIL "scripts/package.sh deb"; tail -n 40 "$work/package.log"
fi
deb=$(ls "$packages"/toeplitz-link_"$version"_*.deb 2>/dev/null | head -n 1)
if [ -n "$deb" ]; then
  sed 's|^|usr/|' "$work/expected.txt" | sort >"$work/deb-expected.txt"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '/$' | sort >"$work/deb-files.txt"
  check "dpkg-deb -c: the package holds the installation under /usr" diff "$work/deb-expected.txt" "$work/deb-files.txt"
  check "dpkg-deb -c: every entry belongs to root" bash -c "! dpkg-deb -c '$deb' | awk '{print \$2}' | grep -v '^root/root$'"
  check "the dependencies come from dpkg-shlibdeps (libc6, libstdc++6)" \
    bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libc6 (>=' && dpkg-deb -f '$deb' Depends | grep -q 'libstdc++6'"
  lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1
  lintian_rc=$?
  grep -v 'running with root privileges' "$work/lintian.txt" | sed 's/^/  lintian: /'
  [ $lintian_rc -eq 0 ] && result ok "lintian finds no error in $(basename "$deb")" \
                        || result FAIL "lintian finds errors in $(basename "$deb") (exit $lintian_rc)"
else
  result FAIL "no Debian package in $packages"
fi

say "stage took $(($(date +%s) - stage_start)) s"
echo "install: $passed passed, $failed failed"
[ $failed -eq 0 ] && [ $passed -gt 0 ]
