# SPDX-License-Identifier: BSD-3-Clause
"""Batches on a Dask cluster: the series go to the workers in tasks of many series each, and each
task is one call of libtoeplitz's batch function in the worker's own process (no program is launched).

Imported only when a batch is given ``client=`` or Dask arrays, so that toeplitz_link works without
Dask. Two paths:

- ``client_batch``: NumPy arrays in, NumPy arrays out. The rows are cut into tasks (``series_per_task``),
  scattered to the workers (each piece held by two workers when there are two, so that one worker's
  death loses no data), computed with ``retries`` and gathered in order.
- ``array_batch``: Dask arrays chunked by series in, a Dask array out (``map_blocks``), computed by
  whichever scheduler computes the result.

Threads: a worker runs as many tasks at once as it has threads, and each task's call gets the CPUs of
its machine shared among all the Dask threads that run there, at least one, so that workers x
threads does not oversubscribe the machine.
"""

from __future__ import annotations

import functools
import math
import os
from typing import Dict, List, Optional

import numpy as np

from . import batch as _batch

__all__ = ["client_batch", "array_batch", "series_per_task", "TASK_WORK", "TASKS_PER_THREAD", "TASK_BYTES",
           "DATA_COPIES", "RETRIES"]

TASK_WORK = 5e8          # series x n^2 per task: about a tenth of a second of one core's Levinson work
TASKS_PER_THREAD = 4     # at least this many tasks per Dask thread when the batch allows: balance, retries
TASK_BYTES = 64 << 20    # at most this many bytes of series (and gradients) per task
DATA_COPIES = 2          # workers that hold each scattered piece, when the cluster has that many
RETRIES = 2              # reruns of a task that failed (the default of client_batch's retries)


def _cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def series_per_task(m: int, n: int, total_threads: int, grad: bool = False) -> int:
    """Series in one task for a batch of m series of length n on a cluster of total_threads Dask
    threads: TASK_WORK of work per task, but at least TASKS_PER_THREAD tasks per thread, and at most
    TASK_BYTES of data per task."""
    if m <= 0:
        return 1
    by_work = math.ceil(TASK_WORK / max(1, n) ** 2)
    by_balance = math.ceil(m / (TASKS_PER_THREAD * max(1, total_threads)))
    by_bytes = TASK_BYTES // (8 * max(1, n) * (3 if grad else 2))
    return max(1, min(by_work, by_balance, by_bytes, m))


def _host(address: str) -> str:
    """The host part of a worker's address ("tcp://10.0.0.5:40123" -> "10.0.0.5")."""
    rest = address.split("://", 1)[-1]
    return rest.rsplit(":", 1)[0] if ":" in rest else rest


def _threads_by_host(workers: Dict[str, dict]) -> Dict[str, int]:
    """The Dask threads that run on each host."""
    counts: Dict[str, int] = {}
    for address, info in workers.items():
        host = info.get("host") or _host(address)
        counts[host] = counts.get(host, 0) + int(info.get("nthreads", 1))
    return counts


def _task_threads(threads: Optional[int], host_threads: Optional[Dict[str, int]]) -> int:
    """The library's threads for a task running now: the threads asked for, else this machine's CPUs
    shared among the Dask threads on it (as far as the scheduler said when the batch started)."""
    if threads is not None:
        return threads
    cpus = _cpus()
    sharing = None
    try:
        from distributed import get_worker
        worker = get_worker()
        if host_threads:
            sharing = host_threads.get(_host(worker.address))
        if sharing is None:
            sharing = worker.state.nthreads
    except (ImportError, ValueError, AttributeError):
        sharing = None
    if sharing is None:
        # Not on a distributed worker: Dask's local schedulers run a task per CPU.
        import dask
        scheduler = dask.config.get("scheduler", None)
        if scheduler in ("sync", "synchronous", "single-threaded"):
            return 0
        sharing = dask.config.get("num_workers", None) or cpus
    return max(1, cpus // max(1, int(sharing)))


def _run_task(gammas: np.ndarray, zs: np.ndarray, method: int, threads: Optional[int],
              host_threads: Optional[Dict[str, int]], grad: bool):
    """One task on a worker: (values, grads or None, statuses). Failing series come back as statuses,
    so that the client raises with the series' index in the whole batch."""
    from . import _batch as module
    run = module.loglik_grad if grad else module.loglik
    values, grads, statuses, _ = run(gammas, zs, method, _task_threads(threads, host_threads))
    return values, grads, statuses


def client_batch(client, gammas: np.ndarray, zs: np.ndarray, *, method: int, threads: Optional[int], grad: bool,
                 retries: int = RETRIES, series: Optional[int] = None):
    """The validated batch (gammas with 1 or m rows, zs (m, n)) on the client's cluster."""
    m, n = zs.shape
    if m == 0:
        values = np.empty(0)
        return (values, np.empty((0, n))) if grad else values
    workers = client.scheduler_info().get("workers", {})
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    host_threads = _threads_by_host(workers)
    step = series if series is not None else series_per_task(m, n, sum(host_threads.values()), grad)
    starts = list(range(0, m, step))
    shared = gammas.shape[0] == 1
    z_pieces = client.scatter([zs[s:s + step] for s in starts])
    if shared:
        gamma_pieces = client.scatter([gammas], broadcast=True) * len(starts)
    else:
        gamma_pieces = client.scatter([gammas[s:s + step] for s in starts])
    copies = min(DATA_COPIES, len(workers))
    if copies > 1:
        client.replicate(z_pieces + ([] if shared else gamma_pieces), n=copies)
    futures = client.map(_run_task, gamma_pieces, z_pieces, method=method, threads=threads,
                         host_threads=host_threads, grad=grad, retries=retries, pure=False,
                         key="toeplitz-batch-loglik-grad" if grad else "toeplitz-batch-loglik")
    try:
        results: List = client.gather(futures)
    finally:
        client.cancel(futures + z_pieces + ([] if shared else gamma_pieces))
    for start, (_, _, statuses) in zip(starts, results):
        _batch._raise_for(statuses, start)
    values = np.concatenate([r[0] for r in results])
    if not grad:
        return values
    return values, np.concatenate([r[1] for r in results])


def _block(gammas, zs, *, method: int, threads: Optional[int], host_threads: Optional[Dict[str, int]], grad: bool,
           block_info=None):
    """One block of rows of the Dask-array path: (rows,) values, or (rows, 1 + n) values then gradients."""
    offset = 0
    if block_info and None in block_info:
        offset = block_info[None]["array-location"][0][0]
    zs = _batch._real("zs", zs)
    gammas = _batch._shapes(_batch._real("gammas", gammas), zs)
    from . import _batch as module
    run = module.loglik_grad if grad else module.loglik
    values, grads, statuses, _ = run(gammas, zs, method, _task_threads(threads, host_threads))
    _batch._raise_for(statuses, offset)
    if not grad:
        return values
    return np.concatenate([values[:, None], grads], axis=1)


def _shared_block(gamma, zs, *, method: int, threads: Optional[int], host_threads: Optional[Dict[str, int]],
                  grad: bool, block_info=None):
    """A block of rows that share one gamma."""
    return _block(gamma, zs, method=method, threads=threads, host_threads=host_threads, grad=grad,
                  block_info=block_info)


def array_batch(gammas, zs, *, method: str, threads: Optional[int], grad: bool):
    """The batch of Dask arrays (or a NumPy gammas with a Dask zs), lazily: a Dask array of values, or
    (values, grads), chunked by series as zs."""
    import dask.array as da
    code = _batch._method_code(method)
    _batch._threads_code(threads)
    if not isinstance(zs, da.Array):
        zs = da.from_array(np.asarray(zs), chunks=(gammas.chunks[0] if gammas.ndim == 2 else "auto", -1))
    if zs.ndim != 2:
        raise ValueError(f"zs must be 2-D, (m series, n values), got shape {zs.shape}")
    if np.issubdtype(zs.dtype, np.complexfloating):
        raise TypeError("zs must be real, got a complex array")
    m, n = zs.shape
    zs = zs.rechunk({1: -1})
    host_threads = None
    try:
        from distributed import default_client
        host_threads = _threads_by_host(default_client().scheduler_info().get("workers", {}))
    except (ImportError, ValueError):
        pass
    if gammas.ndim == 1 or (gammas.ndim == 2 and gammas.shape[0] == 1 and m != 1):
        if gammas.shape[-1] != n:
            raise ValueError(f"gammas of shape {gammas.shape} does not fit zs of shape {zs.shape}: "
                             f"a shared row must have n = {n} values")
        if isinstance(gammas, da.Array):
            gammas = gammas.compute()
        function = functools.partial(_shared_block, _batch._real("gammas", gammas).reshape(-1), method=code,
                                     threads=threads, host_threads=host_threads, grad=grad)
        args = (zs,)
    else:
        if gammas.ndim != 2 or tuple(gammas.shape) != (m, n):
            raise ValueError(f"gammas of shape {gammas.shape} does not fit zs of shape {zs.shape}: "
                             f"it must be (m, n) = {zs.shape}, or one row of n = {n}")
        if np.issubdtype(gammas.dtype, np.complexfloating):
            raise TypeError("gammas must be real, got a complex array")
        function = functools.partial(_block, method=code, threads=threads, host_threads=host_threads, grad=grad)
        args = (da.asarray(gammas).rechunk(zs.chunks), zs)
    if not grad:
        return da.map_blocks(function, *args, dtype=np.float64, drop_axis=1, chunks=(zs.chunks[0],),
                             token="toeplitz-batch-loglik")
    both = da.map_blocks(function, *args, dtype=np.float64, chunks=(zs.chunks[0], (n + 1,)),
                         token="toeplitz-batch-loglik-grad")
    return both[:, 0], both[:, 1:]
