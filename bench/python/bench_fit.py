#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
# bench_fit.py: exact maximum-likelihood fits side by side in one run: an ARMA(2,1) with a mean against
# statsmodels' ARIMA and R's arima(method = "ML"), a fGn fit at n = 10^6 with standard errors and an
# ARFIMA(1,d,1) at n = 10^5, with their memory above the start.
"""Run from the source tree after a build:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/bench_fit.py [--repetitions 3]

Times are medians of the repetitions (wall clock, the library's default threads), each fit from the
default starting values with standard errors from the observed information. R runs as Rscript (r-base-core)
on the same series, timed inside R; without Rscript its row says so. "memory" is the growth of the peak
resident set over the fit (/proc/self/status VmHWM, reset before it). --quick runs smaller sizes, to check
that everything runs. Exit value 0 when it ran (the targets are reported, not enforced)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import toeplitz_link as tl
from toeplitz_link import _toolkit

ARMA_N, FGN_N, ARFIMA_N = 10_000, 1_000_000, 100_000
QUICK = {"arma": 2_000, "fgn": 20_000, "arfima": 5_000}
R_TIMEOUT = 600  # seconds for the R peer


def peak_reset():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def timed(f, repetitions):
    times, result, memory = [], None, 0.0
    for _ in range(repetitions):
        peak_reset()
        before = peak_mib()
        start = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - start)
        memory = max(memory, peak_mib() - before)
    return statistics.median(times), result, memory


def r_arima(x, repetitions):
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "x.txt")
        np.savetxt(path, x, fmt="%.17g")
        code = (f"x <- scan('{path}', quiet = TRUE); t <- c(); "
                f"for (i in 1:{repetitions}) t <- c(t, system.time(f <- arima(x, order = c(2, 0, 1), "
                "method = 'ML'))[['elapsed']]); "
                "cat(format(c(median(t), f$loglik, coef(f), sqrt(diag(f$var.coef))), digits = 17), '\\n')")
        out = subprocess.run([rscript, "-e", code], capture_output=True, text=True, timeout=R_TIMEOUT)
    if out.returncode != 0:
        return f"Rscript failed: {out.stderr.strip()[:200]}"
    v = [float(t) for t in out.stdout.split()]
    return v[0], v[1], np.array(v[2:6]), np.array(v[6:10])


def row(name, seconds, llf, params, bse, memory=None, note=""):
    mem = "" if memory is None else f"{memory:8.1f} MiB"
    print(f"{name:<34}{seconds:9.3f} s  llf {llf:16.6f}  {mem}  {note}")
    print(f"{'':<34}params {np.array2string(np.asarray(params), precision=5, max_line_width=200)}")
    print(f"{'':<34}bse    {np.array2string(np.asarray(bse), precision=5, max_line_width=200)}")


def arma(n, repetitions):
    print(f"ARMA(2,1) with a mean, n = {n} (ar 0.5, 0.2; ma 0.3; mean 3)")
    x = tl.simulate(tl.acf_arma([0.5, 0.2], [0.3], n), rng=np.random.default_rng(1)) + 3.0
    seconds, res, memory = timed(lambda: tl.fit(tl.ARMA(2, 1), x), repetitions)
    path = "O(n) ARMA likelihood" if getattr(res, "path", "") == "arma" else "generic Toeplitz likelihood"
    row("toeplitz_link fit", seconds, res.llf, res.params, res.bse, memory,
        f"{res.evaluations} evaluations, {path}")
    try:
        from statsmodels.tsa.arima.model import ARIMA
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            seconds, sm, _ = timed(lambda: ARIMA(x, order=(2, 0, 1)).fit(cov_type="approx"), repetitions)
        row("statsmodels ARIMA(...).fit()", seconds, sm.llf, sm.params, sm.bse)
    except ImportError:
        print("statsmodels ARIMA                 not installed (python3-statsmodels)")
    r = r_arima(x, repetitions)
    if r is None:
        print("R arima(method = 'ML')            no Rscript (r-base-core)")
    elif isinstance(r, str):
        print(f"R arima(method = 'ML')            {r}")
    else:
        seconds, llf, coef, se = r
        # R's order: ar1, ar2, ma1, intercept; sigma2 is not among its coefficients.
        row("R arima(method = 'ML')", seconds, llf, np.r_[coef[3], coef[:3]], np.r_[se[3], se[:3]])


def fgn_draw(H, n, sigma2, rng):
    """Exact fGn by circulant embedding (Davies & Harte 1987; the embedding of fGn is nonnegative
    definite, Craigmile 2003) in O(n log n): toolkit.simulate's Cholesky map is O(n²), minutes at 10^6."""
    g = tl.acf_fgn(H, n + 1, sigma2)
    lam = np.fft.fft(np.concatenate([g, g[-2:0:-1]])).real
    if lam.min() < -1e-9 * lam.max():
        raise ValueError("the circulant embedding is not nonnegative definite")
    m = lam.size
    noise = rng.standard_normal(m) + 1j * rng.standard_normal(m)
    return np.fft.fft(np.sqrt(np.maximum(lam, 0.0) / m) * noise).real[:n]


def fgn(n, repetitions):
    print(f"fGn with a mean, n = {n} (H 0.7, sigma2 2, mean 1), standard errors included")
    x = fgn_draw(0.7, n, 2.0, np.random.default_rng(2)) + 1.0
    seconds, res, memory = timed(lambda: tl.fit(tl.FGN(), x), repetitions)
    row("toeplitz_link fit", seconds, res.llf, res.params, res.bse, memory, f"{res.evaluations} evaluations")


def arfima(n, repetitions):
    print(f"ARFIMA(1,d,1) with a mean, n = {n} (ar 0.3, d 0.3, ma 0.2)")
    if not hasattr(_toolkit, "model_arfima"):
        print("toeplitz_link fit                 this build has no model_arfima")
        return
    x = tl.simulate(tl.ARFIMA(1, 1).acvf([0.3, 0.3, 0.2, 1.0], n), rng=np.random.default_rng(3))
    seconds, res, memory = timed(lambda: tl.fit(tl.ARFIMA(1, 1), x), repetitions)
    row("toeplitz_link fit", seconds, res.llf, res.params, res.bse, memory, f"{res.evaluations} evaluations")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--case", choices=("arma", "fgn", "arfima"), help="one case in this process")
    args = parser.parse_args()
    sizes = QUICK if args.quick else {"arma": ARMA_N, "fgn": FGN_N, "arfima": ARFIMA_N}
    if args.case:
        repetitions = args.repetitions if args.case == "arma" or args.quick else 1
        {"arma": arma, "fgn": fgn, "arfima": arfima}[args.case](sizes[args.case], repetitions)
        return 0
    print(f"threads {tl.get_threads()}, repetitions {args.repetitions} (the long fits once), load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    # Each case in a process of its own, so that its peak memory is its own.
    for case in ("arma", "fgn", "arfima"):
        command = [sys.executable, os.path.abspath(__file__), "--case", case, "--repetitions", str(args.repetitions)]
        sys.stdout.flush()
        subprocess.run(command + (["--quick"] if args.quick else []), check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
