#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
# bench_toolkit.py: the in-process toolkit of toeplitz_link beside what a SciPy user writes, side by side
# in one run: the log-likelihood at n = 5000 against scipy.linalg.solve_toeplitz with a Durbin-Levinson
# log-determinant in NumPy, the gradient against the log-likelihood, the peak memory at n = 50000 (each
# in a fresh process), a call at n = 8, and 100 right-hand sides at n = 2000 against a dense Cholesky.
"""Run from the source tree after a build:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/bench_toolkit.py [--repetitions 5]

Times are medians of the repetitions (wall clock); the library uses its default threads (all the CPUs the
process may run on, or TOEPLITZ_THREADS) unless --threads says otherwise, and SciPy its BLAS's.
"""

import argparse
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from scipy import linalg

import toeplitz_link as tl

LOGLIK_N = 5000
MEMORY_N = 50000
SMALL_N = 8
SOLVE_N, SOLVE_K = 2000, 100


def median_time(f, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def per_call(f, seconds=0.3):
    """Seconds per call of a fast f, over about `seconds` of calls."""
    calls, start = 0, time.perf_counter()
    while True:
        for _ in range(100):
            f()
        calls += 100
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / calls


def scipy_loglik(gamma, z):
    """What a SciPy user writes: T^-1 z by solve_toeplitz, log det T from the Durbin-Levinson prediction
    errors, one NumPy step per order."""
    n = gamma.size
    quad = z @ linalg.solve_toeplitz(gamma, z)
    phi = np.zeros(n)
    v = gamma[0]
    logdet = math.log(v)
    for k in range(1, n):
        p = phi[:k - 1]  # the predictor of order k - 1
        kappa = (gamma[k] - p @ gamma[k - 1:0:-1]) / v
        phi[:k - 1] = p - kappa * p[::-1]
        phi[k - 1] = kappa
        v *= 1.0 - kappa * kappa
        logdet += math.log(v)
    return -0.5 * (n * math.log(2 * math.pi) + logdet + quad)


def fgn_row(n, H=0.7):
    return tl.acf_fgn(H, n)


def peak_child(which, n, threads):
    """The peak resident memory (VmHWM) of a fresh process over one call, above its level before it, MiB."""
    code = f"""
import numpy as np, toeplitz_link as tl
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1]) * 1024
gamma = tl.acf_fgn(0.7, {n})
z = np.random.default_rng(1).standard_normal({n})
tl.gaussian_loglik(gamma[:64], z[:64])  # the library and its threads started
before = hwm()
if {which!r} == 'grad':
    tl.gaussian_loglik_grad(gamma, z, threads={threads})
else:
    tl.gaussian_loglik(gamma, z, threads={threads})
print((hwm() - before) / 2**20)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return float(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--threads", type=int, default=None, help="the library's threads (default: its own)")
    args = parser.parse_args()
    reps, threads = args.repetitions, args.threads
    rng = np.random.default_rng(5)
    print(f"toeplitz_link {tl.__version__}, library threads {threads or tl.get_threads()}, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")

    # The log-likelihood at n = 5000 against SciPy, and the gradient against it.
    gamma = fgn_row(LOGLIK_N)
    z = tl.simulate(gamma, rng=rng)
    ours = tl.gaussian_loglik(gamma, z, threads=threads)
    theirs = scipy_loglik(gamma, z)
    t_ours = median_time(lambda: tl.gaussian_loglik(gamma, z, threads=threads), reps)
    t_lev = median_time(lambda: tl.gaussian_loglik(gamma, z, method="levinson", threads=threads), reps)
    t_scipy = median_time(lambda: scipy_loglik(gamma, z), max(1, reps // 2))
    t_grad = median_time(lambda: tl.gaussian_loglik_grad(gamma, z, threads=threads), reps)
    t_one = median_time(lambda: tl.gaussian_loglik(gamma, z, threads=1), reps)
    t_grad_one = median_time(lambda: tl.gaussian_loglik_grad(gamma, z, threads=1), reps)
    print(f"loglik n={LOGLIK_N}: toolkit {t_ours * 1e3:.2f} ms (levinson {t_lev * 1e3:.2f} ms, one thread "
          f"{t_one * 1e3:.2f} ms), SciPy solve_toeplitz + NumPy Durbin-Levinson {t_scipy * 1e3:.1f} ms: "
          f"ratio {t_ours / t_scipy:.3f} (target <= 0.25); values differ by {abs(ours - theirs) / abs(theirs):.1e} rel")
    print(f"grad n={LOGLIK_N}: {t_grad * 1e3:.2f} ms, {t_grad / t_ours:.2f} x the loglik (target <= 3); "
          f"one thread {t_grad_one * 1e3:.2f} ms, {t_grad_one / t_one:.2f} x")

    # The peak memory at n = 50000, each in a fresh process.
    for which in ("loglik", "grad"):
        mib = peak_child(which, MEMORY_N, threads)
        print(f"peak memory {which} n={MEMORY_N}: {mib:.2f} MiB above the start (target < 64; "
              f"8n = {8 * MEMORY_N / 2**20:.2f} MiB, dense 8n^2 = {8 * MEMORY_N**2 / 2**30:.1f} GiB)")

    # A call at n = 8.
    g8 = fgn_row(SMALL_N)
    z8 = rng.standard_normal(SMALL_N)
    r8 = g8 / g8[0]
    for name, f in [("gaussian_loglik", lambda: tl.gaussian_loglik(g8, z8)),
                    ("gaussian_loglik_grad", lambda: tl.gaussian_loglik_grad(g8, z8)),
                    ("solve", lambda: tl.solve(g8, z8)),
                    ("quadratic_form (in process)", lambda: tl.quadratic_form(r8, z8))]:
        print(f"n={SMALL_N} {name}: {per_call(f) * 1e6:.2f} us per call")
    if os.access(tl.find_program("toeplitz_qform"), os.X_OK):
        start = time.perf_counter()
        with tl.launch("toeplitz_qform") as s:
            tl.quadratic_form(r8, z8, session=s)
        print(f"n={SMALL_N} quadratic_form through a launched program: {(time.perf_counter() - start) * 1e3:.1f} ms")

    # 100 right-hand sides at n = 2000 against a dense Cholesky.
    gs = fgn_row(SOLVE_N)
    B = rng.standard_normal((SOLVE_N, SOLVE_K))
    T = linalg.toeplitz(gs)
    t_solve = median_time(lambda: tl.solve(gs, B, threads=threads), reps)
    t_solve_one = median_time(lambda: tl.solve(gs, B, threads=1), reps)
    t_cho = median_time(lambda: linalg.cho_solve(linalg.cho_factor(T), B), reps)
    t_cho_build = median_time(lambda: linalg.cho_solve(linalg.cho_factor(linalg.toeplitz(gs)), B), reps)
    t_calls = median_time(lambda: [linalg.solve_toeplitz(gs, B[:, j]) for j in range(SOLVE_K)], max(1, reps // 2))
    error = np.abs(tl.solve(gs, B) - linalg.cho_solve(linalg.cho_factor(T), B)).max()
    print(f"solve n={SOLVE_N} k={SOLVE_K}: toolkit {t_solve * 1e3:.1f} ms (one thread {t_solve_one * 1e3:.1f} ms), "
          f"cho_factor + cho_solve {t_cho * 1e3:.1f} ms ({t_cho_build * 1e3:.1f} ms with toeplitz()): "
          f"ratio {t_solve / t_cho:.2f} (target <= 2); {SOLVE_K} solve_toeplitz calls {t_calls * 1e3:.0f} ms; "
          f"max difference {error:.1e}")


if __name__ == "__main__":
    main()
