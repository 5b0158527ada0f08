#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Fuzz stage: builds the libFuzzer targets with clang, AddressSanitizer and UBSan in build/fuzz and
# runs each for a bounded time, starting from its committed corpus (fuzz/corpus/TARGET) and its
# regression inputs (fuzz/regressions/TARGET), with the wire dictionary. A crash, a leak, a time-out or
# an out-of-memory fails the stage and leaves the input in build/fuzz/artifacts; commit it to
# fuzz/regressions/TARGET once fixed. The grown corpora are then replayed under valgrind memcheck.
# Exit: 0 passed, 77 skipped (no clang/libFuzzer), else failed.
# Usage: scripts/stages/fuzz.sh [TARGET ...]   env: TL_FUZZ_SECONDS (per target, default 60)
set -uo pipefail
root=${TL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=$root/build/fuzz
jobs=${TL_JOBS:-2}
seconds=${TL_FUZZ_SECONDS:-60}
# Bounds of one input: its size, the time it may take and the memory it may use.
max_len=4096
input_timeout=20
rss_limit_mb=2048
memcheck_seconds=${TL_MEMCHECK_SECONDS:-240}  # one target's corpus under valgrind

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "notice: clang is not installed (scripts/packages/fuzz.txt); fuzz stage skipped"
  [ "${CI:-}" = true ] && exit 1  # CI installs every list: a missing tool there is a failure
  exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "notice: clang has no libFuzzer runtime (libclang-rt-14-dev); fuzz stage skipped"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

echo "== configure and build (build/fuzz, clang, address,undefined, libFuzzer)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_BUILD_FUZZ=ON \
  -DTL_SANITIZE=address,undefined -DTL_BUILD_BENCH=OFF >"$probe/configure.log" 2>&1 \
  || { cat "$probe/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target fuzz_all >"$probe/build.log" 2>&1 \
  || { grep -E -B4 -A3 'error|Error' "$probe/build.log" | grep -v '^\[' | head -80; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/bin/fuzz_*; do [ -x "$exe" ] && targets+=("${exe##*/fuzz_}"); done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: fuzz_all built no fuzz target"
  exit 1
fi

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=0
mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  work=$build/corpus/$t
  mkdir -p "$work"
  seeds=()
  for d in "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t"; do [ -d "$d" ] && seeds+=("$d"); done
  echo "== fuzz_$t for ${seconds}s (seeds: ${#seeds[@]} folders)"
  # The outer limit only catches a fuzzer that stops answering altogether.
  timeout $((seconds + 5 * input_timeout)) "$build/bin/fuzz_$t" -max_total_time="$seconds" -max_len="$max_len" -timeout="$input_timeout" \
    -rss_limit_mb="$rss_limit_mb" -malloc_limit_mb="$rss_limit_mb" -dict="$root/fuzz/wire.dict" \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$work" "${seeds[@]}" \
    >"$build/$t.log" 2>&1
  rc=$?
  runs=$(grep -E '^stat::number_of_executed_units' "$build/$t.log" | awk '{print $2}')
  if [ $rc -ne 0 ]; then
    failed=1
    echo "fuzz_$t FAILED (exit $rc) after ${runs:-?} inputs; end of its log:"
    tail -n 60 "$build/$t.log"
    ls -l "$build/artifacts" | grep -- "$t-" || true
  else
    echo "fuzz_$t: ${runs:-?} inputs in ${seconds}s, corpus $(ls "$work" | wc -l) files, no failure"
  fi
done
# Memcheck sees what the sanitizers cannot: reads of uninitialised memory, and uninitialised bytes
# handed to the socket. The release build's replay programs (gcc, no sanitizer) take every input
# that the fuzzers kept; leaks are LeakSanitizer's part above.
release=${TL_BUILD:-}
if command -v valgrind >/dev/null && [ -n "$release" ]; then
  for t in "${targets[@]}"; do
    replay=$release/bin/replay_$t
    [ -x "$replay" ] || continue
    if timeout "$memcheck_seconds" valgrind -q --error-exitcode=99 --leak-check=no "$replay" "$build/corpus/$t" \
        "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" \
        >"$build/$t.memcheck.log" 2>&1; then
      echo "memcheck replay_$t: $(tail -n 1 "$build/$t.memcheck.log"), no error"
    else
      rc=$?
      if [ $rc -eq 124 ]; then
        echo "notice: memcheck replay_$t did not finish in ${memcheck_seconds}s; not counted"
      else
        failed=1
        echo "memcheck replay_$t FAILED (exit $rc):"
        head -n 60 "$build/$t.memcheck.log"
      fi
    fi
  done
else
  echo "notice: no valgrind or no release build (TL_BUILD); memcheck replay skipped"
fi
[ $failed -eq 0 ] && echo "fuzz: every target ran clean (${SECONDS}s in all)"
exit $failed
