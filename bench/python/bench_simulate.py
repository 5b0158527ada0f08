#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
# bench_simulate.py: simulate of fGn (H = 0.7) as a user calls it (the Generator's normals included):
# the circulant embedding at n = 10^4 .. 10^7, a first call (the embedding made) and the next ones
# (the embedding kept), and 8 draws in one call, beside the exact method at 10^4 and 10^5.
"""Run from the source tree after a build:

    PYTHONPATH=build/python /usr/bin/python3 bench/python/bench_simulate.py [--repeat 3]
"""

import argparse
import math
import os
import time

import numpy as np

import toeplitz_link as tl


def best(f, repeat):
    t = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - start)
    return t


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"threads {tl.get_threads()}, load {os.getloadavg()[0]:.1f}")
    rng = np.random.default_rng(1)
    exact = {}
    for n in (10**4, 10**5):
        g = tl.acf_fgn(0.7, n)
        exact[n] = best(lambda: tl.simulate(g, rng=rng, method="exact"), 1 if n > 10**4 else args.repeat)
        print(f"exact      n = {n:>8}: {exact[n] * 1e3:9.1f} ms a draw")
    for n in (10**4, 10**5, 10**6, 10**7):
        g = tl.acf_fgn(0.7, n)
        start = time.perf_counter()
        tl.simulate(g, rng=rng, method="circulant")
        first = time.perf_counter() - start
        again = best(lambda: tl.simulate(g, rng=rng, method="circulant"), args.repeat)
        eight = best(lambda: tl.simulate(g, size=8, rng=rng, method="circulant"), max(1, args.repeat - 1)) / 8
        line = (f"circulant  n = {n:>8}: first call {first * 1e3:8.1f} ms, next {again * 1e3:8.1f} ms a draw, "
                f"8 at once {eight * 1e3:8.1f} ms a draw")
        if n in exact:
            line += f"; exact / circulant {exact[n] / again:.0f}x"
        print(line, flush=True)


if __name__ == "__main__":
    main()
