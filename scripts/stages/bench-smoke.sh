#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Benchmark smoke stage: runs the performance comparison once at the smallest order, one repetition,
# on the release build that the test runner has built, so that the benchmarks and their scripts keep
# building and running. It checks that every part ran and produced its tables; it judges no speed.
# Exit: 0 passed, 77 skipped (the benchmarks are not built here), else failed.
set -uo pipefail
root=${TL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${TL_BUILD:-$root/build/release}
out=$build/perf-smoke

for exe in perf_bench perf_memory toeplitz_inverse toeplitz_qform; do
  if [ ! -x "$build/bin/$exe" ]; then
    # The release build makes every benchmark (a missing library fails it): this is a broken build.
    echo "bench-smoke: $build/bin/$exe is not built"
    exit 1
  fi
done

rm -rf "$out"
bash "$root/scripts/bench/run.sh" --smoke --no-build --build "$build" --out "$out" || exit 1

fail=0
need() {  # need FILE PATTERN WHAT
  if ! grep -Eq "$2" "$1"; then echo "bench-smoke: $3 missing from $1"; fail=1; fi
}
need_run() {  # need_run FAMILY: one of the per-family result files holds its run at n = 256
  if ! grep -lq "\"name\": \"$1/256" "$out"/bench-*.json 2>/dev/null; then
    echo "bench-smoke: no result for $1 at n = 256"; fail=1
  fi
}
for family in floor/fresh_4k floor/fresh_huge floor/fresh_all floor/touched inverse/body inverse/body_1 \
              inverse/steps qform/body qform/body_1 link/raw link/list link/call link/qform \
              link/print_text link/print_json link/print_npy; do
  need_run "$family"
done
for family in inverse/lapack_1 inverse/lapack_all qform/lapack_1 qform/lapack_all; do
  need_run "$family"
done
if ! grep -lq '"name": "link/connect_tcp/keyed:1' "$out"/bench-*.json 2>/dev/null; then
  echo "bench-smoke: no result for link/connect_tcp"; fail=1
fi
# The benchmark says itself, in its run's context, whether it runs with OpenBLAS and which kernel.
if ! grep -hq '"openblas": "found' "$out"/bench-*.json 2>/dev/null; then
  echo "bench-smoke: the run's context does not say that OpenBLAS was found"; fail=1
fi
need "$out/memory.jsonl" '"program": "toeplitz_inverse"' "peak memory of toeplitz_inverse"
need "$out/memory.jsonl" '"program": "toeplitz_qform"' "peak memory of toeplitz_qform"
need "$out/results.md" '^\| 256 \|' "the table rows"
if grep -q 'differs' "$out/results.md"; then
  echo "bench-smoke: an answer through the link differs from the body in this process"; fail=1
fi
# The Python package against the host API, when the package is built.
if [ -d "$build/python/toeplitz_link" ] && [ -x "$build/bin/perf_bench" ]; then
  /usr/bin/python3 "$root/bench/python/bench_python.py" --smoke --build "$build" || { echo "bench-smoke: bench_python failed"; fail=1; }
fi
[ $fail -eq 0 ] && echo "bench-smoke: every benchmark ran once at n = 256 and the tables were written"
exit $fail
