#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The main job: builds what is missing, then calls each program once through linkhost. The build
# runs $TL_JOBS jobs at once (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh base || echo "notice: could not install every base package" >&2
build=$root/build/release
jobs=${TL_JOBS:-$(nproc)}
case $jobs in ''|*[!0-9]*|0) echo "TL_JOBS must be a number of jobs (1 or more), not '$jobs'" >&2; exit 2 ;; esac
log=$root/build/logs/main-build.log
mkdir -p "$(dirname "$log")"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 \
  && cmake --build "$build" -j "$jobs" >>"$log" 2>&1 \
  || { echo "the build failed; the end of $log:" >&2; tail -n 40 "$log" >&2; exit 1; }
for f in linkhost toeplitz_inverse toeplitz_qform; do
  if [ ! -x "$build/bin/$f" ]; then
    echo "the build made no $build/bin/$f" >&2
    exit 1
  fi
done
echo "toeplitz_inverse: TrenchM[{1.0, 0.5}, 1.*^-9]"
"$build/bin/linkhost" -e 'TrenchM[{1.0, 0.5}, 1.*^-9]' "$build/bin/toeplitz_inverse"
echo "toeplitz_qform: TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]"
"$build/bin/linkhost" -e 'TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]' "$build/bin/toeplitz_qform"
