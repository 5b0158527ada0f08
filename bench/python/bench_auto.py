#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
# bench_auto.py: the measurement behind auto's fixed rule (superfast/choice.cpp): the Levinson and
# superfast log-likelihoods and gradients timed side by side over a grid of orders (interleaved,
# best of the rounds), the first order of the grid from which the superfast path stays the faster,
# auto against the faster explicit method at n = 1000, 5000, 20000 and 65536, and auto's bits in
# separate processes (and under taskset to two cores where taskset exists).
"""Run from the source tree after a build:

    PYTHONPATH=build/python /usr/bin/python3 bench/python/bench_auto.py [--rounds 15]
"""

import argparse
import math
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import toeplitz_link as tl

GRID = (1024, 1536, 2048, 2560, 3072, 3584, 4096, 5120, 6144, 8192, 12288)
AUTO_NS = (1000, 5000, 20000, 65536)
PROCESSES = 5
CHILD = r"""
import numpy as np, toeplitz_link as tl
n = 4096
g = tl.acf_fgn(0.7, n)
z = np.sin(0.37 * np.arange(n)) + 0.1 * np.cos(1.3 * np.arange(n))
ll = tl.gaussian_loglik(g, z)
gr = tl.gaussian_loglik_grad(g, z)[1]
print(repr(ll), repr(float(gr[1])), repr(float(gr[-1])))
"""


def interleaved(functions, rounds):
    best = [math.inf] * len(functions)
    for _ in range(rounds):
        for i, f in enumerate(functions):
            start = time.perf_counter()
            f()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def series(n):
    return tl.acf_fgn(0.7, n), np.random.default_rng(n).standard_normal(n)


def crossovers(rounds):
    print("n, loglik levinson, superfast (ms); gradient levinson, superfast (ms)")
    faster = {"loglik": [], "gradient": []}
    for n in GRID:
        g, z = series(n)
        t = interleaved([lambda: tl.gaussian_loglik(g, z, method="levinson"),
                         lambda: tl.gaussian_loglik(g, z, method="superfast"),
                         lambda: tl.gaussian_loglik_grad(g, z, method="levinson"),
                         lambda: tl.gaussian_loglik_grad(g, z, method="superfast")], rounds)
        print(f"{n:6d}  {t[0] * 1e3:8.3f} {t[1] * 1e3:8.3f}   {t[2] * 1e3:8.3f} {t[3] * 1e3:8.3f}")
        faster["loglik"].append(t[1] < t[0])
        faster["gradient"].append(t[3] < t[2])
    for name, flags in faster.items():
        # The first order of the grid from which the superfast path is the faster at every order.
        first = next((GRID[i] for i in range(len(GRID)) if all(flags[i:])), None)
        print(f"{name}: superfast the faster from n = {first}")


def auto_ratio(rounds):
    for n in AUTO_NS:
        g, z = series(n)
        r = rounds if n <= 5000 else max(3, rounds // 4)
        for name, f in (("loglik", tl.gaussian_loglik), ("gradient", tl.gaussian_loglik_grad)):
            t = interleaved([lambda: f(g, z, method="auto"), lambda: f(g, z, method="levinson"),
                             lambda: f(g, z, method="superfast")], r)
            print(f"auto / faster at n = {n} ({name}): {t[0] / min(t[1], t[2]):.2f}x "
                  f"(auto {t[0] * 1e3:.2f} ms, levinson {t[1] * 1e3:.2f}, superfast {t[2] * 1e3:.2f})")


def same_bits():
    outputs = set()
    commands = [[sys.executable, "-c", CHILD]] * PROCESSES
    if shutil.which("taskset"):
        commands.append(["taskset", "-c", "0,1", sys.executable, "-c", CHILD])
    for command in commands:
        outputs.add(subprocess.run(command, capture_output=True, text=True, check=True).stdout)
    print(f"auto in {len(commands)} processes: {len(outputs)} distinct answer(s): {sorted(outputs)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    print(f"threads {tl.get_threads()}, load {os.getloadavg()[0]:.1f}")
    crossovers(args.rounds)
    auto_ratio(args.rounds)
    same_bits()


if __name__ == "__main__":
    main()
