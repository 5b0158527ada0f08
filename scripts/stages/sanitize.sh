#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Sanitizer stage: builds everything with AddressSanitizer, LeakSanitizer and UBSan in build/asan and
# runs every CTest test there. Any report is fatal, in the test programs and in every link program
# they launch (the options travel in the environment): errors halt, leaks fail the process, and each
# report also lands in build/asan/sanitizer-reports so that one from a launched program is never lost.
# The build is also a fault-injection build (TL_FAULT_INJECTION): its frame.FaultSweep tests make each
# allocation of a scripted session fail in turn, with LeakSanitizer watching every run.
# Exit: 0 passed, 77 skipped (no sanitizer runtime), else failed. Usage: scripts/stages/sanitize.sh
set -uo pipefail
root=${TL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=$root/build/asan
jobs=${TL_JOBS:-2}
reports=$build/sanitizer-reports
# Exit value of a process that a sanitizer stopped: distinct from every value the programs give.
sanitizer_exit=86

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main(void) { return 0; }' >"$probe/p.c"
if ! cc -fsanitize=address,undefined "$probe/p.c" -o "$probe/p" 2>/dev/null || ! "$probe/p"; then
  echo "notice: the compiler has no working address/undefined sanitizer runtime; stage skipped"
  [ "${CI:-}" = true ] && exit 1  # CI installs every list: a missing runtime there is a failure
  exit 77
fi

# No benchmarks: no test runs them, and they are timed in the release build (bench-smoke).
echo "== configure and build (build/asan, address,undefined)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_SANITIZE=address,undefined -DTL_FAULT_INJECTION=ON -DTL_BUILD_BENCH=OFF \
  >"$probe/configure.log" 2>&1 || { cat "$probe/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$probe/build.log" 2>&1 \
  || { grep -E -B4 -A3 'error|Error' "$probe/build.log" | grep -v '^\[' | head -80; exit 1; }

rm -rf "$reports"
mkdir -p "$reports"
# allow_user_segv_handler: a test program that dies by a signal on purpose may reset its handler.
common="halt_on_error=1:exitcode=$sanitizer_exit:print_summary=1"
export ASAN_OPTIONS="$common:detect_leaks=1:abort_on_error=0:allow_user_segv_handler=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export LSAN_OPTIONS="exitcode=$sanitizer_exit:report_objects=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1:log_path=$reports/ubsan"

# The options must make a leak fatal in a program launched with this environment: a helper that
# leaks one block has to end with the sanitizer's exit value and leave a report.
selfcheck=$probe/selfcheck
mkdir -p "$selfcheck"
if [ -x "$build/bin/dying_server" ]; then
  ASAN_OPTIONS="${ASAN_OPTIONS%:log_path=*}:log_path=$selfcheck/asan" "$build/bin/dying_server" leak
  leak_rc=$?
  if [ $leak_rc -ne $sanitizer_exit ] || ! ls "$selfcheck"/asan.* >/dev/null 2>&1; then
    echo "sanitize: a leak in a launched program is not fatal (exit $leak_rc); check ASAN_OPTIONS"
    exit 1
  fi
  echo "== a leak in a launched program is fatal (exit $leak_rc, report written)"
fi

echo "== ctest under the sanitizers"
# Tests that measure resident memory mean nothing here: the quarantine holds freed blocks and every
# block carries red zones. They run in the release build; leaks are caught here by LeakSanitizer.
not_under_sanitizers='^host\.memory$'
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 -E "$not_under_sanitizers")
rc=$?

# A report is a file with an error in it; warnings alone (a refused allocation under the memory-limit
# test's allocator settings) are not.
found=()
for f in "$reports"/*; do
  [ -f "$f" ] && grep -qE 'ERROR: |runtime error|SUMMARY: ' "$f" && found+=("$f")
done
if [ ${#found[@]} -gt 0 ]; then
  echo "== sanitizer reports (${#found[@]}):"
  for f in "${found[@]}"; do echo "--- $f"; head -n 60 "$f"; done
  rc=1
fi
[ $rc -eq 0 ] && echo "sanitize: every test passed with no sanitizer report (${SECONDS}s in all)"
exit $rc
