#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# run.sh: the performance comparison of the two programs with dense LAPACK, SciPy's Levinson solver
# and the memory floor, in one run: perf_bench (floor, bodies, LAPACK and link families), the Levinson
# peer, and perf_memory (peak resident memory at n = 4096); then the tables,
# the check of the targets and the plot (report.py, plot.gp).
#
# Usage: scripts/bench/run.sh [--smoke] [--no-build] [--build DIR] [--out DIR] [--repetitions N]
#                             [--cpus LIST] [--update-doc]
#   --smoke       smallest n only, one repetition, short runs: keeps everything building and running
#   --no-build    use DIR as it is (it must already hold the release build)
#   --build DIR   the build folder (default: $TL_BUILD, else build/release), configured as Release
#   --out DIR     where the results go (default: DIR/perf-results)
#   --cpus LIST   run every measuring command under taskset -c LIST (the core, OpenBLAS and the peer
#                 then use that many threads), e.g. --cpus 0,1 for the table of a 2-core machine
#   --update-doc  write the tables into docs/performance.md and the plot to docs/performance.png
#                 (with --cpus, only the tables, into the section of that CPU count)
# A full run takes about a quarter of an hour. OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are unset for
# the measuring commands of a full run alone, so that OpenBLAS picks its kernel for this processor.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TL_BUILD:-$root/build/release}
out=""
smoke=0
do_build=1
update_doc=0
repetitions=3
cpus=""
jobs=${TL_JOBS:-4}
[ "$jobs" -gt 4 ] && jobs=4
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --no-build) do_build=0 ;;
    --build) build=$2; shift ;;
    --out) out=$2; shift ;;
    --repetitions) repetitions=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --update-doc) update_doc=1 ;;
    *) echo "usage: $0 [--smoke] [--no-build] [--build DIR] [--out DIR] [--repetitions N] [--cpus LIST] [--update-doc]" >&2; exit 2 ;;
  esac
  shift
done
out=${out:-$build/perf-results}
mkdir -p "$out"
bin=$build/bin

if [ $do_build -eq 1 ]; then
  echo "== building perf_bench, perf_memory and both programs in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$out/configure.log" 2>&1 \
    || { cat "$out/configure.log"; exit 1; }
  cmake --build "$build" -j "$jobs" --target perf_bench perf_memory toeplitz_inverse toeplitz_qform linkhost \
    >"$out/build.log" 2>&1 || { grep -E 'error|Error' -A3 "$out/build.log" | head -60; exit 1; }
fi
for exe in perf_bench perf_memory toeplitz_inverse toeplitz_qform; do
  [ -x "$bin/$exe" ] || { echo "run.sh: $bin/$exe is missing (build it first)" >&2; exit 1; }
done

if [ $smoke -eq 1 ]; then
  sizes=256
  order_pattern=256
  bench_flags=(--benchmark_repetitions=1 --benchmark_min_time=0.01)
  peer_flags=(--repetitions 1 --min-seconds 0)
  memory_order=256
  measure=()
else
  sizes=256,512,1024,2048,4096,8192
  order_pattern='[0-9]+'
  bench_flags=(--benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true)
  peer_flags=(--repetitions "$repetitions" --min-seconds 0.5)
  memory_order=4096
  measure=(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE)
fi
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || { echo "run.sh: --cpus needs taskset (util-linux)" >&2; exit 1; }
  measure=(taskset -c "$cpus" "${measure[@]}")
fi

{
  echo "processor: $(lscpu | sed -n 's/^Model name: *//p') ($(nproc) cores)"
  echo "memory: $(free -g | awk '/^Mem:/ {print $2 " GiB"}'); kernel $(uname -r)"
  echo "compiler: $(c++ --version | head -n 1)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  [ -n "$cpus" ] && echo "cpus: taskset -c $cpus"
  echo "started: $(date -u '+%Y-%m-%d %H:%M UTC')"
} >"$out/machine.txt"

# Each family runs in a process of its own, so that the heap's state (glibc moves its threshold for
# mapping blocks with what was freed before) comes from that family's own calls alone, as in a program
# that serves them, and not from whatever ran before it.
echo "== perf_bench, one process per family (log: $out/bench.log)"
: >"$out/bench.log"
rm -f "$out"/bench-*.json
# A family's runs are named FAMILY/n, or FAMILY/name:value for the few that take another argument.
families=$("$bin/perf_bench" --benchmark_list_tests | sed -E 's#/([a-z_]+:)?[0-9]+(/real_time)?$##' | uniq)
index=0
for family in $families; do
  index=$((index + 1))
  json=$(printf '%s/bench-%02d.json' "$out" "$index")
  "${measure[@]}" "$bin/perf_bench" "${bench_flags[@]}" --benchmark_filter="^$family/($order_pattern|[a-z_]+:[0-9]+)(/|\$)" \
    --benchmark_out="$json" --benchmark_out_format=json >>"$out/bench.log" 2>&1 \
    || { tail -n 40 "$out/bench.log"; exit 1; }
  if grep -q '"error_occurred": true' "$json"; then
    echo "run.sh: $family reported an error:" >&2
    grep -A3 '"error_occurred": true' "$json" | grep error_message >&2
    exit 1
  fi
done

echo "== Levinson peer (SciPy, /usr/bin/python3)"
if /usr/bin/python3 -c 'import scipy' 2>/dev/null; then
  "${measure[@]}" /usr/bin/python3 "$root/bench/levinson_peer.py" --sizes "$sizes" "${peer_flags[@]}" \
    >"$out/peer.jsonl"
else
  echo "notice: /usr/bin/python3 has no SciPy (scripts/packages/perf.txt); the Levinson peer is left out"
  : >"$out/peer.jsonl"
fi

echo "== perf_memory, n = $memory_order"
"${measure[@]}" "$bin/perf_memory" --n "$memory_order" >"$out/memory.jsonl"

echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/machine.txt"
[ -n "${TOEPLITZ_THREADS:-}" ] && echo "TOEPLITZ_THREADS=$TOEPLITZ_THREADS" >>"$out/machine.txt"

echo "== tables and plot"
doc_flags=()
[ $update_doc -eq 1 ] && doc_flags=(--doc "$root/docs/performance.md")
[ -n "$cpus" ] && doc_flags+=(--section "cpus $cpus")
/usr/bin/python3 "$root/scripts/bench/report.py" --bench "$out"/bench-*.json --peer "$out/peer.jsonl" \
  --memory "$out/memory.jsonl" --machine "$out/machine.txt" --table "$out/results.md" \
  --plot-data "$out/plot.dat" "${doc_flags[@]}" >/dev/null
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$out/plot.dat'; out='$out/performance.png'" "$root/scripts/bench/plot.gp"
  [ $update_doc -eq 1 ] && [ -z "$cpus" ] && cp "$out/performance.png" "$root/docs/performance.png"
else
  echo "notice: no gnuplot (scripts/packages/perf.txt); the plot is left out"
fi
echo "== results in $out/results.md"
cat "$out/results.md"
