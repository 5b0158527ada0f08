#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""One TrenchM call of order n from Python (toeplitz_link.inverse through a launched toeplitz_inverse)
against the same call through the C++ host API (perf_bench's link/call, on the same workload), in the
same run, and the memory of the Python process over that call above its start.

    /usr/bin/python3 bench/python/bench_python.py [--build build/release] [--n 4096] [--repetitions 5]

Prints the medians, their ratio (target: at most 1.1), and the peak resident memory of a fresh Python
process over one call above its level before the call, in units of 8 n^2 bytes (target: at most 1.1).
--smoke runs once at n = 256 and checks only that everything ran. Exit value 0 when it ran (the
targets are reported, not enforced)."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


EPS = 1e-12  # the workload's tolerance (bench/workload.h)


def row(n):
    """The benchmarks' workload row (bench/workload.h): r[0] = 1,
    r[k] = 0.5 * 0.9^k + 0.3 * (-0.6)^k + 0.2 * 0.95^k * cos(0.3 k)."""
    import numpy as np
    k = np.arange(n, dtype=np.float64)
    r = 0.5 * 0.9 ** k + 0.3 * (-0.6) ** k + 0.2 * 0.95 ** k * np.cos(0.3 * k)
    r[0] = 1.0
    return r


def python_times(build, n, repetitions):
    import toeplitz_link as tl
    r = row(n)
    times = []
    with tl.launch(os.path.join(build, "bin", "toeplitz_inverse")) as s:
        tl.inverse(r, EPS, session=s)  # the first call pays for the program's first touch of memory
        for _ in range(repetitions):
            start = time.perf_counter()
            B = tl.inverse(r, EPS, session=s)
            times.append(time.perf_counter() - start)
            del B
    return times


def host_times(build, n, repetitions):
    import tempfile
    program = os.path.join(build, "bin", "perf_bench")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([program, f"--orders={n}", "--benchmark_filter=^link/call/",
                        f"--benchmark_repetitions={repetitions}", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], capture_output=True, text=True, check=True)
        runs = json.load(open(out.name))["benchmarks"]
    seconds = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return [b["real_time"] * seconds[b["time_unit"]] for b in runs if b.get("run_type") == "iteration"]


MEMORY_CHILD = r"""
import os, sys
import numpy as np
import toeplitz_link as tl
sys.path.insert(0, os.path.dirname(sys.argv[1]))
from bench_python import EPS, row
n = int(sys.argv[3])
r = row(n)
def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
with tl.launch(os.path.join(sys.argv[2], "bin", "toeplitz_inverse")) as s:
    tl.inverse(np.array([1.0, 0.5]), session=s)
    start = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    B = tl.inverse(r, EPS, session=s)
    assert B.shape == (n, n)
    peak = status("VmHWM")
    held = status("VmRSS")
    B.sum()  # reading every value brings the block's pages into this process (shared with the program's)
    print(start, peak, held, status("VmHWM"))
"""


def python_memory(build, n):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, os.path.abspath(__file__), build, str(n)], env=env,
                          capture_output=True, text=True, check=True)
    start, peak, end, read = (int(v) for v in done.stdout.split())
    return start, peak, end, read


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--n", type=int, default=4096)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--smoke", action="store_true")
    a = parser.parse_args()
    if a.smoke:
        a.n, a.repetitions = 256, 1
    build = os.path.abspath(a.build)
    sys.path.insert(0, os.path.join(build, "python"))
    python = python_times(build, a.n, a.repetitions)
    host = host_times(build, a.n, a.repetitions)
    start, peak, end, read = python_memory(build, a.n)
    floor = 8.0 * a.n * a.n
    p, h = statistics.median(python), statistics.median(host)
    print(f"n = {a.n}, {a.repetitions} repetition(s)")
    print(f"TrenchM from Python:        median {p * 1e3:9.1f} ms  ({', '.join(f'{t * 1e3:.1f}' for t in python)})")
    print(f"TrenchM through host API:   median {h * 1e3:9.1f} ms  ({', '.join(f'{t * 1e3:.1f}' for t in host)})")
    # The targets hold for n = 4096; a smoke run at n = 256 only shows that everything ran.
    target = "smoke run, judged at n = 4096 only" if a.smoke else "target <= 1.1"
    print(f"Python / host API = {p / h:.3f}   ({target})")
    print(f"memory over the call: {(peak - start) / 2**20:.1f} MiB above the start = {(peak - start) / floor:.3f} x 8n^2"
          f"   ({target}; the answer held afterwards: {(end - start) / floor:.3f} x 8n^2,"
          f" after reading all of it: {(read - start) / floor:.3f} x 8n^2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
