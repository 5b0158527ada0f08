#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
# bench_batch.py: batches of log-likelihoods side by side in one run: batch_loglik against a Python loop
# of gaussian_loglik and against a loop of what a SciPy user writes, on one machine; then Dask
# LocalClusters of worker processes, 4 workers against 1, and the scheduler's cost per task.
"""Run from the source tree after a build:

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python/bench_batch.py [--repetitions 5]

Times are medians of the repetitions (wall clock). One machine: m = 2000 series of n = 500, each with
its own model (fractional Gaussian noise of its own H), the library's default threads. Dask: 480 series
of n = 3000 on LocalClusters of 1 and of 4 worker processes of one thread each; each task's call gets
one thread (--task-threads, default 1), so that a worker is one core and the ratio is the cluster's
scaling; the batch with the library's own choice of threads per task is printed beside it. --quick
runs smaller sizes, to check that everything runs. Exit value 0 when it ran (the targets are reported,
not enforced)."""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import toeplitz_link as tl
from toeplitz_link import dask as tldask

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_toolkit import scipy_loglik  # noqa: E402  (what a SciPy user writes, one series)

LOCAL_M, LOCAL_N = 2000, 500
DASK_M, DASK_N = 480, 3000
DASK_WORKERS = (1, 4)
OVERHEAD_TASKS = (16, 160)   # tiny tasks: the scheduler's fixed cost and its cost per task
FAST_REPETITIONS = 5         # times the repetitions, for the batch in process
START_TIMEOUT = 120          # seconds for a cluster to come up


def median_time(f, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def panel(m, n, seed=1):
    """m series of fGn, each with its own H and variance, drawn exactly."""
    rng = np.random.default_rng(seed)
    hs = rng.uniform(0.55, 0.9, size=m)
    sigma2 = rng.uniform(0.5, 2.0, size=m)
    gammas = np.array([tl.acf_fgn(h, n, sigma2=s) for h, s in zip(hs, sigma2)])
    zs = np.array([tl.simulate(g, rng=rng) for g in gammas])
    return gammas, zs


def one_machine(m, n, repetitions):
    gammas, zs = panel(m, n)
    # The batch takes tens of milliseconds: many repetitions, so that the median is not one busy moment.
    t_batch = median_time(lambda: tl.batch_loglik(gammas, zs), FAST_REPETITIONS * repetitions)
    t_one = median_time(lambda: tl.batch_loglik(gammas, zs, threads=1), repetitions)
    t_loop = median_time(lambda: [tl.gaussian_loglik(g, z) for g, z in zip(gammas, zs)], repetitions)
    t_scipy = median_time(lambda: [scipy_loglik(g, z) for g, z in zip(gammas, zs)], max(1, repetitions // 3))
    t_grad = median_time(lambda: tl.batch_loglik_grad(gammas, zs), repetitions)
    t_grad_loop = median_time(lambda: [tl.gaussian_loglik_grad(g, z) for g, z in zip(gammas, zs)], repetitions)
    ours = tl.batch_loglik(gammas, zs)
    theirs = np.array([scipy_loglik(g, z) for g, z in zip(gammas[:20], zs[:20])])
    error = np.max(np.abs(ours[:20] - theirs) / np.abs(theirs))
    print(f"one machine, m = {m} series of n = {n}, {tl.get_threads()} threads, load average "
          f"{os.getloadavg()[0]:.1f}:")
    print(f"  batch_loglik {t_batch * 1e3:.1f} ms (on one thread {t_one * 1e3:.1f} ms); loop of gaussian_loglik "
          f"{t_loop * 1e3:.1f} ms: ratio {t_batch / t_loop:.3f} (target <= 0.5)")
    print(f"  loop of solve_toeplitz + NumPy Durbin-Levinson {t_scipy * 1e3:.0f} ms: ratio {t_batch / t_scipy:.4f} "
          f"(target <= 0.2); largest relative difference {error:.1e}")
    print(f"  batch_loglik_grad {t_grad * 1e3:.1f} ms; loop of gaussian_loglik_grad {t_grad_loop * 1e3:.1f} ms: "
          f"ratio {t_grad / t_grad_loop:.3f}")


def cluster(workers):
    from distributed import Client, LocalCluster
    local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                         timeout=START_TIMEOUT)
    client = Client(local, timeout=START_TIMEOUT)
    client.wait_for_workers(workers, timeout=START_TIMEOUT)
    return local, client


def overhead(client):
    """(fixed seconds of a batch call, seconds per task) of the Dask path, from batches of tiny tasks."""
    times = []
    for tasks in OVERHEAD_TASKS:
        gammas, zs = np.array([[1.0, 0.5]]), np.zeros((tasks, 2))
        tldask.client_batch(client, gammas, zs, method=0, threads=1, grad=False, series=1)  # warm
        times.append(median_time(lambda: tldask.client_batch(client, gammas, zs, method=0, threads=1, grad=False,
                                                              series=1), 5))
    per_task = (times[1] - times[0]) / (OVERHEAD_TASKS[1] - OVERHEAD_TASKS[0])
    return times[0] - OVERHEAD_TASKS[0] * per_task, per_task


def on_dask(m, n, repetitions, task_threads):
    import dask.array as da
    gammas, zs = panel(m, n, seed=2)
    expected = tl.batch_loglik(gammas, zs)
    # What the machine gives at this moment: the same batch in this process on 1 and on 4 threads.
    t_threads = {t: median_time(lambda: tl.batch_loglik(gammas, zs, threads=t), repetitions) for t in DASK_WORKERS}
    results = {}
    for workers in DASK_WORKERS:
        local, client = cluster(workers)
        try:
            values = tl.batch_loglik(gammas, zs, client=client, threads=task_threads)  # warm: imports, pages
            assert np.array_equal(values, expected)
            t = median_time(lambda: tl.batch_loglik(gammas, zs, client=client, threads=task_threads), repetitions)
            t_auto = median_time(lambda: tl.batch_loglik(gammas, zs, client=client), repetitions)
            rows = m // (4 * workers)
            fresh = iter(range(1, 1 + repetitions))

            def dask_arrays():
                # Other values each time: equal inputs would give equal keys, and a result that the
                # scheduler still holds from the time before.
                z = zs.copy()
                z[0, 0] += next(fresh) * 1e-9
                lazy = tl.batch_loglik(da.from_array(gammas, chunks=(rows, n)), da.from_array(z, chunks=(rows, n)),
                                       threads=task_threads)
                return lazy.compute()
            t_array = median_time(dask_arrays, repetitions)
            fixed, per_task = overhead(client)
            tasks = -(-m // tldask.series_per_task(m, n, workers))
            results[workers] = (t, t_auto, t_array, fixed, per_task, tasks)
        finally:
            client.close()
            local.close()
    print(f"Dask LocalCluster, worker processes of one thread, {m} series of n = {n}, "
          f"{task_threads} thread(s) per task; this machine has {len(os.sched_getaffinity(0))} CPUs, load average "
          f"{os.getloadavg()[0]:.1f}:")
    for workers, (t, t_auto, t_array, fixed, per_task, tasks) in results.items():
        print(f"  {workers} worker(s): {t * 1e3:.0f} ms in {tasks} tasks (Dask arrays: {t_array * 1e3:.0f} ms; "
              f"the library's threads per task: {t_auto * 1e3:.0f} ms); scheduler: {per_task * 1e3:.2f} ms a task, "
              f"{tasks * per_task / t * 100:.1f}% of the batch (target < 10%), and {fixed * 1e3:.1f} ms a call "
              f"(scattering and gathering included), {fixed / t * 100:.1f}%")
    one, four = results[DASK_WORKERS[0]][0], results[DASK_WORKERS[1]][0]
    print(f"  4 workers against 1: {one / four:.2f}x faster (target >= 2.5); in this process, 4 threads against "
          f"1 at the same time: {t_threads[1] / t_threads[4]:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--task-threads", type=int, default=1)
    parser.add_argument("--quick", action="store_true", help="small sizes: check that everything runs")
    parser.add_argument("--skip-dask", action="store_true")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    one_machine(LOCAL_M // scale, LOCAL_N, args.repetitions)
    if not args.skip_dask:
        on_dask(DASK_M // scale, DASK_N // scale, args.repetitions, args.task_threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
