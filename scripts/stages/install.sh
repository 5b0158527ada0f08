#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The install stage: installs the release build into a temporary prefix and uses it as a user would.
# It checks the layout (files, SONAMEs, symbolic links, relative RPATHs, headers that stand alone,
# manual pages), runs the installed programs without LD_LIBRARY_PATH, builds and runs a C99 program
# against the installed core through pkg-config (tests/install/c_consumer.c) and a CMake project
# that finds both libraries with find_package and launches the installed toeplitz_inverse through
# the installed link library (tests/install/cmake_consumer); checks the manual pages of the C
# library (man -l renders each) and that the installed libtoeplitz exports only toeplitz* names;
# then builds the Debian source package and its binaries with dpkg-buildpackage from a fresh copy of
# the tree (scripts/package.sh deb): the package list, each one's file list, dependencies, symbols
# files and Python maintainer scripts, lintian --pedantic on the source and the binaries; installs
# them into this machine as root, runs the C, CMake, linkhost and Python examples from the packages
# alone, purges them and checks that nothing is left; builds them a second time in another folder
# and compares the bytes. Then the wheel, offline: installed into a virtual environment with the
# system's site packages, its commands on the environment's PATH, its metadata, an inverse through it.
# Exit value: 0 passed, 77 skipped (the tools are missing and this is not CI, or the packages could
# not be installed here: not root, or already installed), else failed.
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

tools=(cmake cc c++ pkg-config readelf nm gzip man unzip git xz dpkg-deb dpkg-buildpackage dpkg-architecture dh dh_python3 lintian file help2man)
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
  printf '%s\n' bin/linkhost bin/toeplitz_inverse bin/toeplitz_qform include/ml32i2.h include/toeplitz.h \
    include/toeplitz_stats.h
  for lib in ml32i2 toeplitz; do
    printf '%s\n' "lib/lib$lib.so" "lib/lib$lib.so.$major" "lib/lib$lib.so.$version" "lib/pkgconfig/$lib.pc"
  done
  printf 'lib/cmake/ToeplitzLink/%s\n' ToeplitzLinkConfig.cmake ToeplitzLinkConfigVersion.cmake \
    ToeplitzLinkTargets.cmake ToeplitzLinkTargets-release.cmake
  printf 'share/man/man1/%s.1.gz\n' linkhost toeplitz_inverse toeplitz_qform
  # Section 3: a page per public header and a one-line page per function name (docs/CMakeLists.txt).
  (cd "$release/docs/man3" && ls -- *.3.gz) | sed 's|^|share/man/man3/|'
  printf '%s\n' "$doc/README.md" "$doc/LICENSE"
  for f in "$root"/docs/*.md "$root"/docs/*.png; do echo "$doc/docs/${f##*/}"; done
  # The Python package, when this build has it (python/CMakeLists.txt).
  local python_dir
  python_dir=$(sed -n 's/^TL_PYTHON_INSTALL_DIR:STRING=//p' "$release/CMakeCache.txt")
  # Every file that the build assembles in its package folder, whatever modules python/ builds.
  if [ -n "$python_dir" ] && [ -d "$release/python/toeplitz_link" ]; then
    (cd "$release/python/toeplitz_link" && find . -type f ! -name '*.pyc' ! -path '*/__pycache__/*' | sed 's|^\./||') |
      sed "s|^|$python_dir/toeplitz_link/|"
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

# A public header includes nothing of ours but the core's own header beside it: each compiles alone,
# as C99 and C++, and names no other header in quotes.
for header in ml32i2.h toeplitz.h toeplitz_stats.h; do
  check "include/$header stands alone as C99 and as C++20" bash -c "
    echo '#include <$header>' | cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I '$prefix/include' -x c - &&
    echo '#include <$header>' | c++ -std=c++20 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I '$prefix/include' -x c++ - &&
    ! grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*\"' '$prefix/include/$header' | grep -v '\"toeplitz.h\"'"
done

# The installed libraries export their prefixed names only (tests/core/exports_check.cmake): each of
# libtoeplitz's begins with toeplitz (the toolkit's arrive with it; any toeplitz* name is accepted)
# and the two whole answers are there; each of the link library's begins with ML.
check "the installed libtoeplitz exports only names that begin with toeplitz" \
  cmake -DLIBRARY="$prefix/lib/libtoeplitz.so.$version" -P "$root/tests/core/exports_check.cmake"
check "the installed libml32i2 exports only names that begin with ML" \
  cmake -DLIBRARY="$prefix/lib/libml32i2.so.$version" -DPREFIX=ML -P "$root/tests/core/exports_check.cmake"

# A program with names of its own (EPS and statusSuccess as macros, dotProduct, newVector ... as its
# functions) compiles beside the installed headers as C99 and as C++, links with the installed
# libraries and gets the library's answers (tests/install/user_names.c).
for build in "cc c c99" "c++ c++ c++20"; do
  read -r compiler source_language standard <<<"$build"
  check "a $standard program with names of its own builds and runs against the installation" bash -c "
    $compiler -std=$standard -pedantic-errors -Wall -Wextra -Werror -x $source_language '$root/tests/install/user_names.c' -x none \
      -I '$prefix/include' -L '$prefix/lib' -ltoeplitz -lml32i2 -lm -Wl,-rpath,'$prefix/lib' -o '$work/user_names_$standard' &&
    env -i '$work/user_names_$standard'"
done

# The C library's manual pages: every page renders without a warning (a function's page through the
# header's page that it sources), and each header's page names every function that its header
# declares.
check "man -l renders every section 3 page without a warning" bash -c "
  cd '$prefix/share/man' && for page in man3/*.3.gz; do
    out=\$(MANWIDTH=80 man -l --warnings=all \"\$page\" 2>&1 >/dev/null) || { echo \"\$page: failed\"; exit 1; }
    [ -z \"\$out\" ] || { echo \"\$page: \$out\"; exit 1; }
    [ \"\$(MANWIDTH=80 man -l \"\$page\" 2>/dev/null | grep -c .)\" -gt 10 ] || { echo \"\$page: empty\"; exit 1; }
  done"
for header in toeplitz toeplitz_stats; do
  check "$header(3) names every function of $header.h" bash -c "
    for f in \$(sed -n 's/^TOEPLITZ_API[^(]*[ *]\\(toeplitz[A-Za-z]*\\)(.*/\\1/p' '$prefix/include/$header.h'); do
      [ -f '$prefix/share/man/man3/'\$f.3.gz ] || { echo \"no page \$f.3\"; exit 1; }
      zcat '$prefix/share/man/man3/$header.3.gz' | grep -q \"^\\.BI* .*\$f(\" || { echo \"\$f not in the synopsis\"; exit 1; }
    done"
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

# ---- The Debian packages ------------------------------------------------------------------------

# The source package and its binaries, built by dpkg-buildpackage from a fresh copy of the tree
# (scripts/package.sh deb), without the tests inside the build (this stage's siblings run them).
packages=$work/packages
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
deb_packages=(libtoeplitz0 libml32i2-0 libtoeplitz-dev python3-toeplitz-link toeplitz-link)
deb_version=$(cd "$root" && dpkg-parsechangelog -S Version)
build_debs() {  # build_debs WORK OUT: one build of the packages
  TL_PACKAGES=$2 TL_DEB_WORK=$1 TL_JOBS=$jobs DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
    "$root/scripts/package.sh" deb
}
deb_start=$(date +%s)
if build_debs "$work/deb" "$packages" >"$work/package.log" 2>&1; then
  result ok "scripts/package.sh deb: dpkg-buildpackage builds the source and binary packages ($(($(date +%s) - deb_start)) s)"
else
  result FAIL "scripts/package.sh deb"; tail -n 40 "$work/package.log"
fi
{
  for p in "${deb_packages[@]}"; do
    echo "${p}_${deb_version}_$arch.deb"
    # Every package with ELF files has its detached debugging symbols; the -dev package has none.
    [ "$p" = libtoeplitz-dev ] || echo "${p}-dbgsym_${deb_version}_$arch.deb"
  done
  printf 'toeplitz-link_%s\n' "${version}.orig.tar.xz" "$deb_version.debian.tar.xz" "$deb_version.dsc" \
    "${deb_version}_$arch.buildinfo" "${deb_version}_$arch.changes"
} | sort >"$work/deb-list-expected.txt"
(cd "$packages" 2>/dev/null && ls) | sort >"$work/deb-list.txt"
check "the build makes the source package, the five packages and their -dbgsym packages" \
  diff "$work/deb-list-expected.txt" "$work/deb-list.txt"
deb() { echo "$packages/${1}_${deb_version}_$arch.deb"; }

# The packages' files together are the installation under /usr, laid out as Debian wants it (the
# libraries in the multiarch folder, the module in /usr/lib/python3/dist-packages, the licence in
# each package's copyright file, no byte-compiled files, the CMake targets of the build type None
# that dh configures), plus each package's copyright, changelogs (the upstream one and the
# packaging's) and lintian overrides. dh_compress compresses the larger documents: the comparison
# reads each document's name without its .gz.
python_dir=$(sed -n 's/^TL_PYTHON_INSTALL_DIR:STRING=//p' "$release/CMakeCache.txt")
sed -e "s|^lib/|lib/$multiarch/|" -e "s|^lib/$multiarch/${python_dir#lib/}/|lib/python3/dist-packages/|" \
    -e 's|^|usr/|' -e 's|ToeplitzLinkTargets-release\.cmake$|ToeplitzLinkTargets-none.cmake|' "$work/expected.txt" |
  grep -vx 'usr/share/doc/toeplitz-link/LICENSE' >"$work/deb-expected.txt"
for p in "${deb_packages[@]}"; do
  printf 'usr/share/doc/%s/%s\n' "$p" copyright "$p" changelog.gz "$p" changelog.Debian.gz
  echo "usr/share/lintian/overrides/$p"
done >>"$work/deb-expected.txt"
sort -o "$work/deb-expected.txt" "$work/deb-expected.txt"
: >"$work/deb-files.txt"
for p in "${deb_packages[@]}"; do
  [ -f "$(deb "$p")" ] || continue
  dpkg-deb --fsys-tarfile "$(deb "$p")" | tar -t | sed 's|^\./||' | grep -v -e '/$' -e '^$' | sort >"$work/files-$p.txt"
  sed 's|^\(usr/share/doc/toeplitz-link/.*\.md\)\.gz$|\1|' "$work/files-$p.txt" >>"$work/deb-files.txt"
done
sort -o "$work/deb-files.txt" "$work/deb-files.txt"
check "the packages hold the installation under /usr, each file once" diff "$work/deb-expected.txt" "$work/deb-files.txt"

# Each package holds only what belongs to it (a pattern per package), every entry owned by root.
ma=$multiarch
declare -A holds=(
  [libtoeplitz0]="usr/lib/$ma/libtoeplitz\.so\.$major(\..*)?"
  [libml32i2-0]="usr/lib/$ma/libml32i2\.so\.$major(\..*)?"
  [libtoeplitz-dev]="usr/include/.*|usr/lib/$ma/lib[a-z0-9]+\.so|usr/lib/$ma/(pkgconfig|cmake)/.*|usr/share/man/man3/.*"
  [python3-toeplitz-link]="usr/lib/python3/dist-packages/toeplitz_link/.*"
  [toeplitz-link]="usr/bin/.*|usr/share/man/man1/.*|usr/share/doc/toeplitz-link/.*"
)
for p in "${deb_packages[@]}"; do
  [ -f "$(deb "$p")" ] || { result FAIL "no package $p"; continue; }
  check "$p holds only its own files, owned by root" bash -c "
    ! grep -Evx '${holds[$p]}|usr/share/doc/$p/(copyright|changelog\.gz|changelog\.Debian\.gz)|usr/share/lintian/overrides/$p' '$work/files-$p.txt' &&
    ! dpkg-deb -c '$(deb "$p")' | awk '{print \$2}' | grep -v '^root/root\$'"
done
check "the dependencies: from dpkg-shlibdeps and the symbols files, between the packages, the interpreter's and NumPy's ABI" bash -c "
  deps() { dpkg-deb -f \"$packages/\${1}_${deb_version}_$arch.deb\" Depends; }
  deps libtoeplitz0 | grep -q 'libgomp1' && deps libml32i2-0 | grep -q 'libsodium' &&
  deps toeplitz-link | grep -Eq 'libtoeplitz0 \(>= 0\.[0-9.]+\)' && deps toeplitz-link | grep -Eq 'libml32i2-0 \(>= 0\.[0-9.]+\)' &&
  deps libtoeplitz-dev | grep -q 'libtoeplitz0 (= $deb_version)' &&
  py=\$(/usr/bin/python3 -c 'import sys; print(\"%d.%d %d.%d\" % (sys.version_info[0], sys.version_info[1], sys.version_info[0], sys.version_info[1] + 1))') &&
  deps python3-toeplitz-link | grep -Fq \"python3 (<< \${py#* })\" && deps python3-toeplitz-link | grep -Fq \"python3 (>= \${py% *}~)\" &&
  deps python3-toeplitz-link | grep -q 'python3-numpy-abi[0-9]' && deps python3-toeplitz-link | grep -q 'toeplitz-link (= $deb_version)'"
check "the symbols files are debian/'s, each name at the version that first had it" bash -c "
  for p in libtoeplitz0 libml32i2-0; do
    dpkg-deb -I \"$packages/\${p}_${deb_version}_$arch.deb\" symbols | diff - <(grep -v '^#' '$root/debian/'\$p.symbols) || exit 1
  done"
check "python3-toeplitz-link byte-compiles on installation and cleans on removal (dh_python3)" bash -c "
  dpkg-deb -I '$(deb python3-toeplitz-link)' postinst | grep -q '^[[:space:]]*py3compile -p python3-toeplitz-link' &&
  dpkg-deb -I '$(deb python3-toeplitz-link)' prerm | grep -q '^[[:space:]]*py3clean -p python3-toeplitz-link'"

# lintian on the source and every binary package, pedantic tags included; an override in debian/
# says why it is there.
if [ -f "$packages/toeplitz-link_${deb_version}_$arch.changes" ]; then
  lintian --pedantic --info --fail-on error,warning,pedantic "$packages/toeplitz-link_${deb_version}_$arch.changes" \
    >"$work/lintian.txt" 2>&1
  lintian_rc=$?
  grep -v 'running with root privileges' "$work/lintian.txt" | sed 's/^/  lintian: /'
  [ $lintian_rc -eq 0 ] && result ok "lintian --pedantic finds no error, warning or pedantic tag in the source and binary packages" \
                        || result FAIL "lintian --pedantic finds errors, warnings or pedantic tags (exit $lintian_rc)"
fi

# Installed into this machine, used from the packages alone, and purged. Only as root, and outside
# CI only when none of the packages is installed already (they would be someone's to keep).
system_skipped=""
installed_before=$(dpkg-query -W -f '${Package} ${Status}\n' "${deb_packages[@]}" 2>/dev/null |
  awk '$NF != "not-installed" { printf "%s ", $1 }')
if [ "$(id -u)" -ne 0 ]; then
  if [ "${CI:-}" = true ]; then result FAIL "installing the packages needs root, and CI runs as root"
  else system_skipped="not root: dpkg installs the packages into this machine as root only"; fi
elif [ -n "$installed_before" ] && [ "${CI:-}" != true ]; then
  system_skipped="already installed here, and not ours to remove: $installed_before"
else
  apt_options=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=300)
  export DEBIAN_FRONTEND=noninteractive
  purge() { apt-get purge "${apt_options[@]}" "${deb_packages[@]}" >"$work/purge.log" 2>&1; }
  [ -n "$installed_before" ] && purge
  trap purge EXIT
  debs=()
  for p in "${deb_packages[@]}"; do debs+=("$(deb "$p")"); done
  if apt-get install "${apt_options[@]}" "${debs[@]}" >"$work/apt-install.log" 2>&1; then
    result ok "apt-get installs the five packages"
  else
    result FAIL "apt-get installs the five packages"; tail -n 20 "$work/apt-install.log"
  fi
  for p in "${deb_packages[@]}"; do dpkg -L "$p" 2>/dev/null; done | sort -u >"$work/installed-paths.txt"
  site=/usr/lib/python3/dist-packages/toeplitz_link
  check "the installation byte-compiled the Python package" bash -c "ls '$site/__pycache__/'*.pyc >/dev/null"
  # From here on, the packages alone: a bare environment, no path of this tree or its builds.
  cd "$work" || exit 1
  bare=(env -i PATH=/usr/bin:/bin HOME="$work")
  check "the installed linkhost calls the installed toeplitz_qform by name" bash -c "
    [ \"\$(${bare[*]} linkhost -e 'TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]' toeplitz_qform)\" = '{1.3333333333333333, -0.2876820724517809, 0.}' ]"
  check "pkg-config names no system folder (-ltoeplitz alone) and the installed version" bash -c "
    [ \"\$(${bare[*]} pkg-config --cflags toeplitz ml32i2 | xargs)\" = '' ] &&
    [ \"\$(${bare[*]} pkg-config --libs toeplitz | xargs)\" = '-ltoeplitz' ] &&
    [ \"\$(${bare[*]} pkg-config --modversion toeplitz)\" = '$version' ]"
  check "the C example builds through pkg-config against the packages and gets the core's values to the bit" bash -c "
    flags=\$(${bare[*]} pkg-config --cflags --libs toeplitz) &&
    ${bare[*]} cc -std=c99 -pedantic-errors -Wall -Wextra -Werror '$root/tests/install/c_consumer.c' -o '$work/c_consumer_deb' \$flags &&
    ${bare[*]} '$work/c_consumer_deb'"
  check "a CMake project finds ToeplitzLink 0.2 (the README's line) in libtoeplitz-dev and launches the installed toeplitz_inverse" bash -c "
    ${bare[*]} cmake -S '$root/tests/install/cmake_consumer' -B '$work/cmake_consumer_deb' -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    ${bare[*]} cmake --build '$work/cmake_consumer_deb' >/dev/null &&
    ${bare[*]} '$work/cmake_consumer_deb/launch_check' /usr/bin/toeplitz_inverse"
  check "the installed Python package computes in process and through the installed toeplitz_inverse" bash -c "
    ${bare[*]} /usr/bin/python3 -c '
import numpy, toeplitz_link as tl
assert tl.__file__ == \"$site/__init__.py\", tl.__file__
assert tl.__version__ == \"$version\", tl.__version__
assert tl.find_program(\"toeplitz_inverse\") == \"/usr/bin/toeplitz_inverse\", tl.find_program(\"toeplitz_inverse\")
got = numpy.asarray(tl.inverse([1.0, 0.5, 0.25]), dtype=float).reshape(3, 3)
with tl.launch(\"toeplitz_inverse\") as session:
    linked = numpy.asarray(tl.inverse([1.0, 0.5, 0.25], session=session), dtype=float).reshape(3, 3)
assert numpy.array_equal(linked, got), (linked, got)
print(tl.gaussian_loglik(tl.acf_fgn(0.7, 64), numpy.ones(64)))'"
  cd "$root" || exit 1
  trap - EXIT
  if purge; then result ok "apt-get purges the five packages"; else result FAIL "apt-get purges the five packages"; tail -n 20 "$work/purge.log"; fi
  check "the purge leaves nothing behind: no file or folder of the packages, no __pycache__, no warning" bash -c "
    ! grep -Ei 'not empty|warning' '$work/purge.log' && [ ! -e '$site' ] &&
    left=\$(grep -E 'toeplitz|ml32i2|linkhost|ToeplitzLink' '$work/installed-paths.txt' |
      while read -r f; do if [ -e \"\$f\" ] || [ -L \"\$f\" ]; then echo \"\$f\"; fi; done) &&
    { [ -z \"\$left\" ] || { echo \"left behind: \$left\"; exit 1; }; }"
fi

# A second build, from the source package just made, unpacked in another folder, gives the same
# bytes in every binary package (SOURCE_DATE_EPOCH comes from debian/changelog, the build folder's
# path is mapped away).
dsc=$packages/toeplitz-link_$deb_version.dsc
if [ -f "$dsc" ]; then
  deb_start=$(date +%s)
  again=$work/deb-again/build-folder-of-another-length
  rm -rf "$work/deb-again"
  mkdir -p "$work/deb-again"
  if dpkg-source -x "$dsc" "$again" >"$work/package-again.log" 2>&1 &&
     (cd "$again" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b -Pnocheck) \
       >>"$work/package-again.log" 2>&1; then
    check "a second build from the source package, in another folder, gives the same bytes in every .deb ($(($(date +%s) - deb_start)) s)" bash -c "
      cd '$packages' && for f in *.deb; do cmp \"\$f\" '$work/deb-again/'\"\$f\" || exit 1; done"
  else
    result FAIL "the second build, from the source package"; tail -n 40 "$work/package-again.log"
  fi
fi

# ---- The wheel -----------------------------------------------------------------------------------

# Built offline from the source tree with Debian's setuptools, pybind11 and NumPy, installed into a
# virtual environment that sees the system's packages (NumPy), and used from elsewhere.
wheels=$work/wheels
if (cd "$root" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs /usr/bin/python3 -m pip wheel --no-build-isolation --no-deps \
      --no-index -w "$wheels" .) >"$work/wheel.log" 2>&1; then
  result ok "pip wheel --no-build-isolation --no-deps ."
else
  result FAIL "pip wheel --no-build-isolation --no-deps ."; tail -n 40 "$work/wheel.log"
fi
wheel=$(ls "$wheels"/toeplitz_link-"$version"-*.whl 2>/dev/null | head -n 1)
if [ -n "$wheel" ]; then
  check "the wheel holds the package, its programs, libraries and commands, the licence and the compiled-in notices" bash -c "
    list=\$(unzip -Z1 '$wheel') &&
    for f in toeplitz_link/__init__.py toeplitz_link/_version.py toeplitz_link/bin/toeplitz_inverse \
             toeplitz_link/bin/toeplitz_qform toeplitz_link/bin/linkhost toeplitz_link/lib/libtoeplitz.so.$major \
             toeplitz_link/lib/libml32i2.so.$major toeplitz_link/_commands.py toeplitz_link-$version.dist-info/LICENSE \
             toeplitz_link-$version.dist-info/THIRD-PARTY-NOTICES.txt; do
      printf '%s\\n' \"\$list\" | grep -qx \"\$f\" || { echo \"no \$f\"; exit 1; }
    done &&
    printf '%s\\n' \"\$list\" | grep -q '^toeplitz_link/_session\\..*\\.so\$' &&
    unzip -p '$wheel' 'toeplitz_link-$version.dist-info/METADATA' | grep -qx 'License: BSD-3-Clause'"
  venv=$work/venv
  check "the wheel installs into a virtual environment with the system's site packages" bash -c "
    /usr/bin/python3 -m venv --system-site-packages '$venv' &&
    '$venv/bin/python' -m pip install --no-deps --no-index '$wheel'"
  # The inverse as the package computes it by default, and through a session with the wheel's own
  # toeplitz_inverse (found beside the package, not on PATH).
  check "through the installed wheel: the version, and an inverse in a session with its own toeplitz_inverse" bash -c "
    cd '$work' && env -i PATH=/usr/bin:/bin '$venv/bin/python' -c '
import numpy, toeplitz_link, toeplitz_link._version as v
assert v.__version__ == \"$version\", v.__version__
assert getattr(toeplitz_link, \"__version__\", v.__version__) == \"$version\"
assert toeplitz_link.__file__.startswith(\"$venv/\"), toeplitz_link.__file__
program = toeplitz_link.find_program(\"toeplitz_inverse\")
assert program.startswith(\"$venv/\"), program
want = numpy.array([[1.0, -0.5, 0.0], [-0.5, 1.25, -0.5], [0.0, -0.5, 1.0]]) / 0.75
got = numpy.asarray(toeplitz_link.inverse([1.0, 0.5, 0.25]), dtype=float).reshape(3, 3)
assert numpy.allclose(got, want, rtol=1e-14, atol=1e-15), got
with toeplitz_link.launch(\"toeplitz_inverse\") as session:
    linked = numpy.asarray(toeplitz_link.inverse([1.0, 0.5, 0.25], session=session), dtype=float).reshape(3, 3)
assert numpy.array_equal(linked, got), linked
print(\"ok\")'"
  check "the wheel's linkhost, toeplitz_inverse and toeplitz_qform are commands on the environment's PATH" bash -c "
    cd '$work' && for c in linkhost toeplitz_inverse toeplitz_qform; do
      [ \"\$(env -i PATH='$venv/bin:/usr/bin:/bin' sh -c \"command -v \$c\")\" = '$venv/bin/'\$c ] || { echo \"\$c is not $venv/bin/\$c\"; exit 1; }
    done &&
    [ \"\$(env -i PATH='$venv/bin:/usr/bin:/bin' linkhost -e 'TrenchM[{1.0, 0.5}, 1.*^-9]' toeplitz_inverse)\" = \
      '{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}' ] &&
    [ \"\$(env -i PATH='$venv/bin:/usr/bin:/bin' toeplitz_qform --version)\" = 'toeplitz_qform $version' ]"
  check "pip show names the package, its version, summary, licence, author and NumPy; the description is the user's page" bash -c "
    show=\$('$venv/bin/python' -m pip show toeplitz-link) &&
    for line in 'Name: toeplitz-link' 'Version: $version' 'License: BSD-3-Clause' 'Author: The toeplitz-link developers' 'Requires: numpy'; do
      printf '%s\\n' \"\$show\" | grep -qx \"\$line\" || { echo \"pip show lacks '\$line':\"; printf '%s\\n' \"\$show\"; exit 1; }
    done &&
    printf '%s\\n' \"\$show\" | grep -q '^Summary: Inverse, quadratic form' &&
    meta=\$(unzip -p '$wheel' 'toeplitz_link-$version.dist-info/METADATA') &&
    printf '%s\\n' \"\$meta\" | grep -qx 'Description-Content-Type: text/markdown' &&
    printf '%s\\n' \"\$meta\" | grep -qx '# toeplitz-link' && printf '%s\\n' \"\$meta\" | grep -q 'pip install' &&
    ! printf '%s\\n' \"\$meta\" | grep -q 'scripts/'"
fi

say "stage took $(($(date +%s) - stage_start)) s"
echo "install: $passed passed, $failed failed"
[ $failed -eq 0 ] && [ $passed -gt 0 ] || exit 1
if [ -n "$system_skipped" ]; then
  echo "NOTICE: install stage skipped installing the Debian packages into this machine: $system_skipped"
  exit 77
fi
