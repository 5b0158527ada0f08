#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""levinson_peer.py: the Levinson peer of TrenchQFM: SciPy's solve_toeplitz for x = T^-1 z, then
S = z . x, plus the log-determinant from a Levinson-Durbin recursion written with NumPy vector
operations (one vector step per order, O(n^2) work and O(n) memory). The inputs are those of
workload.h, computed with the same operations in the same order.

Usage: levinson_peer.py --sizes 256,512 [--repetitions 3] [--min-seconds 0.5]
Prints one JSON object per order: median and minimum seconds per call, S, L, the BLAS threads.
"""
import argparse
import json
import math
import statistics
import sys
import time

import numpy as np
import scipy
from scipy.linalg import solve_toeplitz

MASK64 = (1 << 64) - 1
Z_SEED = 0x5EED5EED


def workload_row(n):
    r = [0.0] * n
    if n > 0:
        r[0] = 1.0
    for k in range(1, n):
        kd = float(k)
        r[k] = 0.5 * math.pow(0.9, kd) + 0.3 * math.pow(-0.6, kd) + 0.2 * math.pow(0.95, kd) * math.cos(0.3 * kd)
    return np.array(r)


def workload_vector(n):
    z = np.empty(n)
    state = Z_SEED
    for i in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) & MASK64
        z[i] = float(state >> 11) * 2.0 ** -53 * 2.0 - 1.0
    return z


def levinson_log_determinant(r):
    """Sum of the logarithms of the prediction errors of orders 1 .. n-1 (r[0] taken as 1)."""
    n = len(r)
    a = np.zeros(n)
    k = r[1]
    a[0] = k
    e = 1.0 - k * k
    total = math.log(e)
    for i in range(2, n):
        s = np.dot(a[: i - 1], r[i - 1 : 0 : -1])
        k = (r[i] - s) / e
        a[: i - 1] -= k * a[i - 2 :: -1].copy()
        a[i - 1] = k
        e = (1.0 - k * k) * e
        total += math.log(e)
    return total


def quadratic_form(r, z):
    x = solve_toeplitz(r, z, check_finite=False)
    return float(np.dot(z, x)), levinson_log_determinant(r)


def measure(n, repetitions, min_seconds):
    r = workload_row(n)
    z = workload_vector(n)
    times = []
    spent = 0.0
    while len(times) < repetitions or spent < min_seconds:
        start = time.perf_counter()
        S, L = quadratic_form(r, z)
        took = time.perf_counter() - start
        times.append(took)
        spent += took
    return {"n": n, "seconds_median": statistics.median(times), "seconds_min": min(times),
            "runs": len(times), "S": repr(S), "L": repr(L)}


def blas_threads():
    try:
        from threadpoolctl import threadpool_info
        return [{k: p.get(k) for k in ("internal_api", "version", "architecture", "num_threads")}
                for p in threadpool_info()]
    except ImportError:
        return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", required=True)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--min-seconds", type=float, default=0.5)
    args = parser.parse_args()
    context = {"python": sys.version.split()[0], "numpy": np.__version__, "scipy": scipy.__version__,
               "blas": blas_threads()}
    print(json.dumps({"context": context}))
    for n in (int(s) for s in args.sizes.split(",")):
        print(json.dumps(measure(n, args.repetitions, args.min_seconds)), flush=True)


if __name__ == "__main__":
    main()
