#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The main job: builds what is missing, then calls each program once through linkhost.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh base || echo "notice: could not install every base package" >&2
build=$root/build/release
log=$root/build/logs/main-build.log
mkdir -p "$(dirname "$log")"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 \
  && cmake --build "$build" -j "$(nproc)" >>"$log" 2>&1 \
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
