#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Takes the picture of the Windows build for docs/windows.md: toeplitz_inverse.exe under Wine, in a
# virtual desktop on a private Xvfb display, served by the native linkhost over TCP, with its
# minimised icon window showing the link library's icon and the title "toeplitz_inverse(127.0.0.1:PORT)".
# Usage: scripts/windows/screenshot.sh [OUT.png]   (default docs/windows.png)
# Needs the cross-build (scripts/stages/windows.sh makes it) and a native linkhost; TL_BUILD names
# the native build folder (default build/release).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/docs/windows.png}
build=${TL_WINDOWS_BUILD:-$root/build/windows}
linkhost=${TL_BUILD:-$root/build/release}/bin/linkhost
desktop_size=640x400       # the virtual desktop
shot_area=320x100          # the part of it in the picture, before it is enlarged twice
wait_seconds=120           # for Wine to start the program and answer its first call
settle_seconds=2           # for the desktop to paint the icon window after the answer

for f in "$build/bin/toeplitz_inverse.exe" "$linkhost" /usr/bin/xwd /usr/bin/convert; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "screenshot: $f is missing" >&2; exit 1; }
done

work=$build/screenshot
mkdir -p "$work"
xvfb_pid=
cleanup() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -f "$work/xvfb.fifo"
}
trap cleanup EXIT

rm -f "$work/xvfb.fifo" && mkfifo "$work/xvfb.fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/xvfb.fifo" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 60 display <"$work/xvfb.fifo"
export DISPLAY=:$display

# A prefix of its own whose programs all run in one virtual desktop, where Wine itself draws the
# minimised windows along the bottom edge.
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
{ wineserver -k; wineserver -w; } >/dev/null 2>&1 || true   # a server left by a run that was cut short
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >"$work/wineboot.log" 2>&1
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$desktop_size" /f </dev/null >/dev/null 2>&1
# Wine's own fonts, for the glyphs of the caption buttons, where the prefix did not get them.
for f in /usr/share/wine/fonts/*.ttf; do
  [ -e "$WINEPREFIX/drive_c/windows/Fonts/$(basename "$f")" ] || cp "$f" "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
done
# The desktop comes with the next start of the prefix's processes.
wineserver -k || true
wineserver -w || true
wineserver -p </dev/null >/dev/null 2>&1

cd "$build/bin"
coproc host { "$linkhost" --tcp wine ./toeplitz_inverse.exe 2>"$work/linkhost.log"; }
echo 'TrenchM[{1.0, 0.5}, 1.*^-9]' >&"${host[1]}"
answer=
read -r -t "$wait_seconds" answer <&"${host[0]}" || true
if [ -z "$answer" ]; then cat "$work/linkhost.log" >&2; echo "screenshot: no answer from the program" >&2; exit 1; fi
echo "answer: $answer"
sleep "$settle_seconds"
xwd -root -silent >"$work/screen.xwd"
# The virtual desktop fills the top left corner of the display, and Wine parks the minimised window
# in the desktop's top left corner: keep that part, enlarged for reading.
/usr/bin/convert "$work/screen.xwd" -crop "${shot_area}+0+0" +repage -filter point -resize 200% "$out"
exec {host[1]}>&-
wait "$host_PID" || true
echo "screenshot: wrote $out"
