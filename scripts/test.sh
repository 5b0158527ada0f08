#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds and runs every test: installs what the machine lacks, builds the release configuration and
# runs its CTest suites, then runs the other stages (scripts/stages/*.sh) side by side, each with its
# own build folder and log. A stage exits 0 when it passed, 77 when it was skipped (it says why), and
# anything else when it failed. Usage: scripts/test.sh [STAGE ...]  (default: every stage)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export TL_ROOT=$root
export TL_BUILD=$root/build/release
export TL_JOBS=${TL_JOBS:-$(nproc)}
logs=$root/build/logs
mkdir -p "$logs"
stage_limit=${TL_STAGE_SECONDS:-1500}

echo "== installing missing packages"
if ! scripts/install-deps.sh; then
  if [ "${CI:-}" = true ]; then echo "package installation failed" >&2; exit 1; fi
  echo "notice: some packages could not be installed; stages that need them will say so"
fi

echo "== format check"
scripts/check-format.sh || exit 1

echo "== release build and its tests"
cmake -S . -B "$TL_BUILD" -DCMAKE_BUILD_TYPE=Release >"$logs/configure.log" 2>&1 \
  || { cat "$logs/configure.log"; exit 1; }
cmake --build "$TL_BUILD" -j "$TL_JOBS" >"$logs/build.log" 2>&1 \
  || { grep -E 'error|Error' -A3 "$logs/build.log" | head -80; exit 1; }
(cd "$TL_BUILD" && ctest --output-on-failure -j "$TL_JOBS" --timeout 300)
main_rc=$?

stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then
  for f in scripts/stages/*.sh; do [ -e "$f" ] && stages+=("$(basename "$f" .sh)"); done
fi
declare -A pids
for s in "${stages[@]}"; do
  echo "== stage $s started (log: build/logs/$s.log)"
  timeout "$stage_limit" bash "scripts/stages/$s.sh" >"$logs/$s.log" 2>&1 </dev/null &
  pids[$s]=$!
done
passed=0; failed=0; skipped=0
[ $main_rc -eq 0 ] && passed=$((passed + 1)) || failed=$((failed + 1))
for s in "${stages[@]}"; do
  wait "${pids[$s]}"; rc=$?
  case $rc in
    0)  passed=$((passed + 1)); echo "== stage $s: passed"; tail -n 3 "$logs/$s.log" ;;
    77) skipped=$((skipped + 1)); echo "== stage $s: SKIPPED"; tail -n 3 "$logs/$s.log" ;;
    *)  failed=$((failed + 1)); echo "== stage $s: FAILED (exit $rc); end of its log:"; tail -n 60 "$logs/$s.log" ;;
  esac
done
echo "stages: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
