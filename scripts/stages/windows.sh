#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Windows stage: cross-builds ml32i2.dll, both programs and linkhost.exe with mingw-w64
# (build/windows), then runs the Windows checks under Wine on a private virtual display: the DLLs
# each program needs, the link library's system layer (tests/windows/os_check) and its launching
# (launch_check), the icon window (shell_check, icon_check), the answers of both programs, driven by
# the native linkhost over keyed TCP and by linkhost.exe and compared with the native programs'
# answers, rogue peers against keyed links in both directions, linkhost.exe's output, program names
# and failures (windows_host.py); then the zip
# (scripts/package.sh zip), unpacked, and one call under Wine.
# Exit value: 0 passed, 77 skipped (the tools are missing and this is not CI), else failed.
set -uo pipefail
root=${TL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
release=${TL_BUILD:-$root/build/release}
build=${TL_WINDOWS_BUILD:-$root/build/windows}
jobs=${TL_JOBS:-2}
xvfb_wait_seconds=60       # for the virtual display to come up
check_seconds=300          # for one Windows check, Wine start-up included

stage_start=$(date +%s)
say() { echo "windows: $*"; }

# ---- Tools ---------------------------------------------------------------------------------------

tools_present() {
  for t in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres x86_64-w64-mingw32-objdump wine wineserver Xvfb python3 unzip; do
    command -v "$t" >/dev/null || return 1
  done
}

if ! tools_present; then
  say "installing the Windows tools (scripts/install-deps.sh windows)"
  "$root/scripts/install-deps.sh" windows || true
fi
if ! tools_present; then
  if [ "${CI:-}" = true ]; then
    say "FAILED: mingw-w64, Wine or Xvfb could not be installed"
    exit 1
  fi
  echo "NOTICE: windows stage skipped: mingw-w64, Wine or Xvfb is missing and could not be installed"
  echo "        (scripts/install-deps.sh windows installs them as root)"
  exit 77
fi

# ---- Cross-build ---------------------------------------------------------------------------------

say "cross-building into $build"
mkdir -p "$build"
targets=(ml32i2 toeplitz_inverse toeplitz_qform linkhost os_check shell_check icon_check launch_check)
if ! cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DTL_BUILD_TESTS=ON -DTL_BUILD_BENCH=OFF -DTL_BUILD_FUZZ=OFF \
      >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"; say "FAILED: the cross-build does not configure"; exit 1
fi
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  grep -E 'error|Error' -A3 "$build/build.log" | head -80; say "FAILED: the cross-build does not build"; exit 1
fi
# Warnings that only this compiler sees are shown loudly, without failing the Windows checks.
if grep -q 'warning:' "$build/build.log"; then
  grep 'warning:' "$build/build.log" | sort -u | head -20
  echo "NOTICE: the cross-build has $(grep -c 'warning:' "$build/build.log") warnings (above)"
fi
build_end=$(date +%s)
say "cross-build took $((build_end - stage_start)) s"
bin=$build/bin

passed=0
failed=0
result() {  # result OK|FAIL text
  if [ "$1" = ok ]; then passed=$((passed + 1)); echo "ok   $2"; else failed=$((failed + 1)); echo "FAIL $2"; fi
}

# ---- What each file needs ------------------------------------------------------------------------

# Only our link library and the system's own DLLs: libgcc and libstdc++ are linked in statically.
# bcrypt: the system's cryptography provider, for the keys of TCP links; iphlpapi: its IP helper,
# which names the process at the other end of a launched program's loopback connection.
system_dlls='^(kernel32|user32|gdi32|msvcrt|ws2_32|iphlpapi|advapi32|ntdll|shell32|ole32|bcrypt|api-ms-win-[a-z0-9-]+)\.dll$'
for f in ml32i2.dll toeplitz_inverse.exe toeplitz_qform.exe linkhost.exe; do
  imports=$(x86_64-w64-mingw32-objdump -p "$bin/$f" | awk '/DLL Name:/ {print $3}' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
  stray=
  for d in $imports; do
    [ "$d" = ml32i2.dll ] && continue
    echo "$d" | grep -Eq "$system_dlls" || stray="$stray $d"
  done
  [ -z "$stray" ] && result ok "$f needs only system DLLs and ml32i2.dll ($imports)" \
                  || result FAIL "$f needs $stray"
done
for f in toeplitz_inverse.exe toeplitz_qform.exe; do
  headers=$(x86_64-w64-mingw32-objdump -p "$bin/$f")
  grep -q 'DLL Name: ml32i2.dll' <<<"$headers" \
    && result ok "$f loads the link library by the name ml32i2" || result FAIL "$f does not import ml32i2.dll"
  grep -Eq '^Subsystem[[:space:]]+0*2[[:space:]]' <<<"$headers" \
    && result ok "$f is a desktop (GUI) program" || result FAIL "$f is not a GUI program"
done
headers=$(x86_64-w64-mingw32-objdump -p "$bin/linkhost.exe")
grep -Eq '^Subsystem[[:space:]]+0*3[[:space:]]' <<<"$headers" \
  && result ok "linkhost.exe is a console program" || result FAIL "linkhost.exe is not a console program"

# ---- Virtual display and Wine --------------------------------------------------------------------

xvfb_pid=
cleanup() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -f "$build/xvfb.fifo"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Xvfb picks a free display itself and names it on the pipe once it accepts clients.
rm -f "$build/xvfb.fifo" && mkfifo "$build/xvfb.fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$build/xvfb.fifo" >"$build/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
read -r -t "$xvfb_wait_seconds" display <"$build/xvfb.fifo"
if [ -z "$display" ]; then cat "$build/xvfb.log"; say "FAILED: Xvfb did not start"; exit 1; fi
export DISPLAY=:$display
say "virtual display $DISPLAY"

export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEARCH=win64
export HOME=${HOME:-$build}
# No download dialogs for the runtimes that a fresh prefix offers: the programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
fresh=no; [ -d "$WINEPREFIX" ] || fresh=yes
wine_start=$(date +%s)
# One persistent server for the whole stage, started with no terminal or pipe of ours, so that no
# command below waits for its output to close.
mkdir -p "$WINEPREFIX"
{ wineserver -k; wineserver -w; } >/dev/null 2>&1 || true   # a server left by a run that was cut short
wineserver -p </dev/null >/dev/null 2>&1 || { say "FAILED: wineserver does not start"; exit 1; }
wine wineboot -i </dev/null >"$build/wineboot.log" 2>&1
wine_ready=$(date +%s)
say "Wine ready in $((wine_ready - wine_start)) s (fresh prefix: $fresh)"

# ---- Checks under Wine ---------------------------------------------------------------------------

run_check() {  # run_check NAME COMMAND...
  local name=$1; shift
  local log=$build/$name.log
  local start=$(date +%s)
  timeout "$check_seconds" "$@" >"$log" 2>&1
  local rc=$?
  local took=$(( $(date +%s) - start ))
  cat "$log"
  [ $rc -eq 0 ] && result ok "$name ($took s)" || result FAIL "$name (exit $rc, $took s)"
}

cd "$bin" || exit 1
run_check os_check wine ./os_check.exe
run_check launch_check wine ./launch_check.exe
run_check icon_check wine ./icon_check.exe
for program in toeplitz_inverse toeplitz_qform; do
  run_check "window-$program" wine ./shell_check.exe window "$program.exe"
done
# The base name ends at the first dot: a.b.exe is titled a(...). Long base names leave less room
# for the link's name in a title of at most 63 characters: 50 keep 11 of its characters, 61 none.
long50=$(printf 'n%.0s' $(seq 50))
long61=$(printf 'm%.0s' $(seq 61))
for copy in a.b "$long50" "$long61"; do
  cp toeplitz_inverse.exe "$copy.exe"
  run_check "window-${copy:0:8}" wine ./shell_check.exe window "$copy.exe"
done
run_check hidden wine ./shell_check.exe hidden toeplitz_inverse.exe
run_check alert wine ./shell_check.exe alert toeplitz_inverse.exe

if [ -x "$release/bin/linkhost" ] && [ -x "$release/bin/toeplitz_inverse" ] && [ -x "$release/bin/toeplitz_qform" ]; then
  run_check answers python3 "$root/tests/windows/compare_answers.py" "$release/bin/linkhost" "$release/bin" "$bin" wine
  run_check answers-linkhost.exe python3 "$root/tests/windows/compare_answers.py" --windows-linkhost \
    "$release/bin/linkhost" "$release/bin" "$bin" wine
  run_check linkhost.exe python3 "$root/tests/windows/windows_host.py" "$release/bin/linkhost" "$release/bin" "$bin" wine
  # Keyed TCP links under Wine: rogue peers before the program of a TCP launch (its key reaches the
  # Windows program through Wine's environment), against the Windows program listening, and as the
  # listener that the Windows program connects to.
  rogues=$root/tests/host/rogue_peers.py
  inverse_call='TrenchM[{1.0, 0.5}, 1.*^-9]'
  inverse_answer='{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}'
  run_check keyed-first "$release/bin/linkhost" --tcp --timeout 120 -e "$inverse_call" \
    /usr/bin/python3 "$rogues" first wine ./toeplitz_inverse.exe
  run_check keyed-listen /usr/bin/python3 "$rogues" listen "$release/bin/linkhost" env "$inverse_call" \
    "$inverse_answer" wine ./toeplitz_inverse.exe
  run_check keyed-connect /usr/bin/python3 "$rogues" connect wine ./toeplitz_inverse.exe
elif [ "${CI:-}" = true ]; then
  result FAIL "answers: no native linkhost and programs in $release/bin"
else
  echo "NOTICE: answers not compared: no native linkhost and programs in $release/bin"
fi

# ---- The zip: built by scripts/package.sh from this build, unpacked, and one call under Wine ------

zip_out=$build/packages
if TL_WINDOWS_BUILD=$build TL_PACKAGES=$zip_out TL_JOBS=$jobs bash "$root/scripts/package.sh" zip >"$build/package.log" 2>&1; then
  result ok "scripts/package.sh zip"
else
  result FAIL "scripts/package.sh zip"; tail -n 40 "$build/package.log"
fi
zip=$(ls "$zip_out"/toeplitz-link-*-win64.zip 2>/dev/null | head -n 1)
unpacked=$build/zip-check
rm -rf "$unpacked"
if [ -n "$zip" ] && unzip -q "$zip" -d "$unpacked"; then
  top=$unpacked/$(basename "$zip" .zip)
  missing=
  for f in README.md LICENSE bin/toeplitz_inverse.exe bin/toeplitz_qform.exe bin/linkhost.exe bin/ml32i2.dll \
           include/ml32i2.h include/toeplitz.h lib/libml32i2.dll.a; do
    [ -f "$top/$f" ] || missing="$missing $f"
  done
  [ -z "$missing" ] && result ok "the zip holds the programs, linkhost.exe, ml32i2.dll, the headers, the import library, the README and the licence" \
                    || result FAIL "the zip lacks$missing"
  # A desktop program prints --version where it was started from (text mode: CR LF line ends).
  run_check zip-version bash -c 'set -o pipefail
    got=$(wine "$1/bin/toeplitz_inverse.exe" --version | tr -d "\r") || exit 1
    echo "$got"
    [ "${got%% *}" = toeplitz_inverse ] && [ "${got#* }" = "$2" ]' \
    zip-version "$top" "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
  if [ -x "$release/bin/linkhost" ]; then
    run_check zip-call bash -c '
      got=$("$1" --tcp --timeout 120 -e "TrenchM[{1.0, 0.5}, 1.*^-9]" wine "$2/bin/toeplitz_inverse.exe") || exit 1
      echo "$got"
      [ "$got" = "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}" ]' \
      zip-call "$release/bin/linkhost" "$top"
    # The zip's own linkhost.exe, from another folder: it finds the program beside itself.
    run_check zip-linkhost.exe bash -c '
      got=$(cd "$3" && wine "$2/bin/linkhost.exe" -e "TrenchM[{1.0, 0.5}, 1.*^-9]" toeplitz_inverse) || exit 1
      echo "$got"
      [ "$got" = "$("$1" -e "TrenchM[{1.0, 0.5}, 1.*^-9]" "$4/toeplitz_inverse")" ]' \
      zip-linkhost.exe "$release/bin/linkhost" "$top" "$unpacked" "$release/bin"
  else
    result FAIL "zip-call: no native linkhost in $release/bin"
  fi
else
  result FAIL "the zip cannot be unpacked"
fi

stage_end=$(date +%s)
say "stage took $((stage_end - stage_start)) s (build $((build_end - stage_start)) s, Wine start $((wine_ready - wine_start)) s, checks $((stage_end - wine_ready)) s)"
echo "windows: $passed passed, $failed failed"
[ $failed -eq 0 ] && [ $passed -gt 0 ]
