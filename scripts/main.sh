#!/usr/bin/env bash
# The main job: builds what is missing, then calls each program once through linkhost.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh base || echo "notice: could not install every base package" >&2
build=$root/build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
if [ ! -x "$build/bin/linkhost" ]; then
  echo "built; once the host command exists this job runs:"
  echo "  linkhost -e 'TrenchM[{1.0, 0.5}, 1.*^-9]' toeplitz_inverse"
  echo "  linkhost -e 'TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]' toeplitz_qform"
  exit 0
fi
"$build/bin/linkhost" -e 'TrenchM[{1.0, 0.5}, 1.*^-9]' "$build/bin/toeplitz_inverse"
"$build/bin/linkhost" -e 'TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]' "$build/bin/toeplitz_qform"
