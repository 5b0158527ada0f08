#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
# bench_superfast.py: the superfast path beside the Levinson path in one run: agreement at n = 20000,
# the log-likelihood at n = 2^20 against Levinson's time at 2^14 carried by n^2, the gradient against
# the log-likelihood, the peak memory at 2^20 (in a fresh process), method="auto" against the faster
# method at n = 1000 and 65536, a Hurst-exponent fit at n = 10^6, and the times against n of both
# methods and SciPy's solve_toeplitz for docs/superfast.png.
"""Run from the source tree after a build:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/bench_superfast.py [--plot docs/superfast.png]

Times are the best of the repetitions (wall clock) on the library's default threads unless --threads
says otherwise. --quick leaves out the fit and shortens the sweep.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import linalg, optimize

import toeplitz_link as tl

AGREE_N = 20000
BIG_N = 2**20
LEVINSON_N = 2**14
AUTO_NS = (1000, 65536)
FIT_N = 10**6
HERE = os.path.dirname(os.path.abspath(__file__))
PLOT_SCRIPT = os.path.join(HERE, "..", "..", "scripts", "bench", "superfast.gp")


def best_time(f, repetitions):
    best = math.inf
    for _ in range(repetitions):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def fgn_draw(H, n, rng):
    """An exact draw of fractional Gaussian noise by circulant embedding (its spectrum is
    non-negative for every H in (0, 1))."""
    g = tl.acf_fgn(H, n + 1)
    row = np.concatenate([g, g[-2:0:-1]])
    eigen = np.fft.rfft(row).real
    eigen[eigen < 0] = 0.0
    m = row.size
    noise = rng.standard_normal(m // 2 + 1) + 1j * rng.standard_normal(m // 2 + 1)
    noise[0] = noise[0].real * math.sqrt(2)
    noise[-1] = noise[-1].real * math.sqrt(2)
    x = np.fft.irfft(noise * np.sqrt(eigen / 2), m) * math.sqrt(m)
    return x[:n]


def agreement(rng):
    n = AGREE_N
    gamma = tl.acf_fgn(0.7, n)
    z = fgn_draw(0.7, n, rng)
    ll = {m: tl.gaussian_loglik(gamma, z, method=m) for m in ("levinson", "superfast")}
    gr = {m: tl.gaussian_loglik_grad(gamma, z, method=m)[1] for m in ("levinson", "superfast")}
    x = {m: tl.solve(gamma, z, method=m) for m in ("levinson", "superfast")}
    return {
        "loglik": abs(ll["superfast"] - ll["levinson"]) / abs(ll["levinson"]),
        "gradient": float(np.max(np.abs(gr["superfast"] - gr["levinson"])) / np.max(np.abs(gr["levinson"]))),
        "solve": float(np.max(np.abs(x["superfast"] - x["levinson"])) / np.max(np.abs(x["levinson"]))),
    }


MEMORY_CHILD = r"""
import sys, numpy as np, toeplitz_link as tl
def kb(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
n = int(sys.argv[1])
start = kb("VmRSS:")
gamma = tl.acf_fgn(0.7, n)
z = np.sin(0.37 * np.arange(n))
tl.gaussian_loglik(gamma, z, method="superfast")
tl.gaussian_loglik_grad(gamma, z, method="superfast")
tl.solve(gamma, z, method="superfast")
print(kb("VmHWM:") - start)
"""


def peak_memory_mib(n, env):
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(n)], capture_output=True, text=True, env=env,
                          check=True)
    return int(done.stdout.split()[-1]) / 1024.0


def sweep(ns, repetitions, levinson_limit, scipy_limit):
    rows = []
    for n in ns:
        gamma = tl.acf_fgn(0.7, n)
        z = np.sin(0.37 * np.arange(n))
        reps = repetitions if n <= 2**16 else 1
        sf = best_time(lambda: tl.gaussian_loglik(gamma, z, method="superfast"), reps)
        lev = (best_time(lambda: tl.gaussian_loglik(gamma, z, method="levinson"), reps)
               if n <= levinson_limit else math.nan)
        sp = (best_time(lambda: linalg.solve_toeplitz(gamma, z), reps) if n <= scipy_limit else math.nan)
        au = best_time(lambda: tl.gaussian_loglik(gamma, z, method="auto"), reps)
        rows.append((n, lev * 1e3, sf * 1e3, sp * 1e3, au * 1e3))
        print(f"  n = {n:8d}: levinson {lev * 1e3:10.3f} ms  superfast {sf * 1e3:10.3f} ms  "
              f"solve_toeplitz {sp * 1e3:10.3f} ms  auto {au * 1e3:10.3f} ms", flush=True)
    return rows


def hurst_fit(rng):
    n = FIT_N
    z = fgn_draw(0.8, n, rng)
    calls = [0]

    def profile(H):
        # The scale profiled out: sigma2-hat = z' T(H)^-1 z / n.
        calls[0] += 1
        gamma = tl.acf_fgn(H, n)
        loglik = tl.gaussian_loglik(gamma, z)
        quadratic = float(z @ tl.solve(gamma, z))
        log_det = -2.0 * loglik - n * math.log(2 * math.pi) - quadratic
        return 0.5 * (n * math.log(2 * math.pi * quadratic / n) + log_det + n)

    start = time.perf_counter()
    fit = optimize.minimize_scalar(profile, bounds=(0.5, 0.99), method="bounded", options={"xatol": 1e-4})
    return fit.x, time.perf_counter() - start, calls[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None, help="the library's threads (default: its own)")
    parser.add_argument("--quick", action="store_true", help="no fit, a short sweep")
    parser.add_argument("--plot", default=None, help="write the log-log plot here (gnuplot)")
    args = parser.parse_args()
    if args.threads is not None:
        tl.set_threads(args.threads)
    rng = np.random.default_rng(21)
    print(f"toeplitz_link {tl.__version__}, threads {tl.get_threads()}, {os.cpu_count()} CPUs", flush=True)

    a = agreement(rng)
    print(f"agreement at n = {AGREE_N} (fGn H = 0.7), superfast against Levinson: loglik {a['loglik']:.1e} "
          f"(target 1e-9), gradient {a['gradient']:.1e} (1e-7), solve {a['solve']:.1e} (1e-8)", flush=True)

    gamma = tl.acf_fgn(0.7, LEVINSON_N)
    z = np.sin(0.37 * np.arange(LEVINSON_N))
    lev = best_time(lambda: tl.gaussian_loglik(gamma, z, method="levinson"), args.repetitions)
    gamma = tl.acf_fgn(0.7, BIG_N)
    z = np.sin(0.37 * np.arange(BIG_N))
    sf = best_time(lambda: tl.gaussian_loglik(gamma, z, method="superfast"), args.repetitions)
    sfg = best_time(lambda: tl.gaussian_loglik_grad(gamma, z, method="superfast"), args.repetitions)
    carried = lev * (BIG_N / LEVINSON_N) ** 2
    print(f"n = 2^20: superfast loglik {sf:.3f} s; Levinson {lev * 1e3:.1f} ms at 2^14, carried by n^2 "
          f"{carried:.0f} s: {carried / sf:.0f}x (target >= 300x)", flush=True)
    print(f"n = 2^20: superfast gradient {sfg:.3f} s, {sfg / sf:.2f}x the loglik (target <= 5x)", flush=True)
    env = dict(os.environ)
    if args.threads is not None:
        env["TOEPLITZ_THREADS"] = str(args.threads)
    print(f"n = 2^20: peak memory above the start {peak_memory_mib(BIG_N, env):.0f} MiB (target <= 1024)",
          flush=True)

    for n in AUTO_NS:
        gamma = tl.acf_fgn(0.7, n)
        z = np.sin(0.37 * np.arange(n))
        # Rounds of the three methods in turn, the best of each: a busy machine's slow moments then
        # fall on every method alike.
        times = {m: math.inf for m in ("auto", "levinson", "superfast")}
        for _ in range(max(args.repetitions, 31 if n <= 2000 else 7)):
            for m in times:
                times[m] = min(times[m], best_time(lambda: tl.gaussian_loglik(gamma, z, method=m), 1))
        faster = min(times["levinson"], times["superfast"])
        print(f"auto at n = {n}: {times['auto'] * 1e3:.3f} ms, levinson {times['levinson'] * 1e3:.3f} ms, "
              f"superfast {times['superfast'] * 1e3:.3f} ms: {times['auto'] / faster:.2f}x the faster "
              f"(target <= 1.25x)", flush=True)

    if not args.quick:
        H, seconds, calls = hurst_fit(rng)
        print(f"Hurst fit at n = {FIT_N} (fGn H = 0.8, profile likelihood, minimize_scalar bounded): "
              f"H = {H:.4f} in {seconds:.1f} s, {calls} evaluations of loglik + solve", flush=True)

    ns = [2**k for k in range(7, 21)] if not args.quick else [2**k for k in range(7, 17, 3)]
    print("times against n (ms, best of the repetitions):", flush=True)
    rows = sweep(ns, args.repetitions, levinson_limit=2**16, scipy_limit=2**15)
    if args.plot:
        with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as f:
            for row in rows:
                f.write(" ".join("NaN" if isinstance(v, float) and math.isnan(v) else f"{v:.6g}" for v in row) + "\n")
            data = f.name
        subprocess.run(["gnuplot", "-e", f"data='{data}'; out='{args.plot}'", PLOT_SCRIPT], check=True)
        os.unlink(data)
        print(f"plot: {args.plot}")


if __name__ == "__main__":
    main()
