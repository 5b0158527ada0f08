# SPDX-License-Identifier: BSD-3-Clause
"""Batches on a Dask cluster: the series go to the workers in tasks of many series each, and each
task is one call of libtoeplitz's batch function in the worker's own process (no program is launched).

Imported only when a batch is given ``client=`` or Dask arrays, so that toeplitz_link works without
Dask. Two paths:

- ``client_batch``: NumPy arrays in, NumPy arrays out. The rows are cut into tasks (``series_per_task``),
  scattered to the workers, computed with ``retries`` and gathered in order. A worker's death loses
  nothing: Dask runs its tasks again elsewhere, and the tasks whose pieces died with it are sent again
  with fresh copies from this process, which holds the arrays until the end of the call (``copies=2``
  keeps a second copy of every piece on another worker instead, at the price of the copying).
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
import time
from typing import Dict, List, Optional

import numpy as np

from . import batch as _batch

__all__ = ["client_batch", "array_batch", "series_per_task", "TASK_WORK", "TASK_MIN_WORK", "TASKS_PER_THREAD",
           "TASK_BYTES", "INLINE_ROW_BYTES", "DATA_COPIES", "RETRIES", "LOST_DATA_ROUNDS"]

TASK_WORK = 5e8          # at most this much work (series x n^2) per task: about 0.15 s of one core
TASK_MIN_WORK = 4e7      # at least this much when the batch has it: some 10 ms, ten times a task's cost
TASKS_PER_THREAD = 8     # else at least this many tasks per Dask thread: balance on busy machines, retries
TASK_BYTES = 64 << 20    # at most this many bytes of series (and gradients) per task
DATA_COPIES = 1          # workers that hold each scattered piece (the default of client_batch's copies)
RETRIES = 2              # reruns of a task that failed (the default of client_batch's retries)
INLINE_ROW_BYTES = 1 << 20  # a shared row up to this size travels inside the tasks, not scattered
LOST_DATA_ROUNDS = 3     # times that the tasks whose scattered data died with its workers are sent again
LOST_WORKER_PAUSE = 0.2  # seconds before a round that a dying worker broke goes again (the scheduler learns)
# What a scatter or a gather raises when a worker that it talks to dies under it: the connection's
# error (CommClosedError is an OSError, as a timeout is), or the worker's address that the cluster no
# longer knows.
_LOST_WORKER = (OSError, KeyError)


def _cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def series_per_task(m: int, n: int, total_threads: int, grad: bool = False) -> int:
    """Series in one task for a batch of m series of length n on a cluster of total_threads Dask
    threads: TASKS_PER_THREAD tasks per thread, but no task above TASK_WORK of work or below
    TASK_MIN_WORK (the scheduler's cost of a task is about a millisecond), and none above TASK_BYTES of
    data."""
    if m <= 0:
        return 1
    work = max(1, n) ** 2
    by_balance = math.ceil(m / (TASKS_PER_THREAD * max(1, total_threads)))
    series = max(math.ceil(TASK_MIN_WORK / work), min(math.ceil(TASK_WORK / work), by_balance))
    by_bytes = TASK_BYTES // (8 * max(1, n) * (3 if grad else 2))
    return max(1, min(series, by_bytes, m))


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


def _submit(client, gammas: np.ndarray, zs: np.ndarray, starts: List[int], step: int, options: dict, retries: int,
            copies: int):
    """Scatters the pieces of the series that start at `starts` (each held by `copies` workers) and
    submits their tasks: (futures, pieces)."""
    # Fresh keys (hash=False): a piece equal to one of an earlier batch, whose keys may be on their way
    # out, gets its own.
    # One scatter for all the pieces: a round trip per call, not per kind. A shared row of at most
    # INLINE_ROW_BYTES goes inside each task instead, so that no worker waits for another's copy.
    z_list = [zs[s:s + step] for s in starts]
    inline = gammas.shape[0] == 1 and gammas.nbytes <= INLINE_ROW_BYTES
    gamma_list = [] if inline else [gammas] if gammas.shape[0] == 1 else [gammas[s:s + step] for s in starts]
    own = client.scatter(z_list + gamma_list, hash=False)
    z_pieces, gamma_pieces = own[:len(z_list)], own[len(z_list):]
    if inline:
        gamma_pieces = [gammas] * len(starts)
    elif gammas.shape[0] == 1:
        gamma_pieces = gamma_pieces * len(starts)
    if copies > 1:
        client.replicate(own, n=copies)
    futures = client.map(_run_task, gamma_pieces, z_pieces, **options, retries=retries, pure=False,
                         key="toeplitz-batch-loglik-grad" if options["grad"] else "toeplitz-batch-loglik")
    return futures, own


def _rounds(client, gammas, zs, starts, step, options, retries, copies):
    """The results of the tasks by their first series. A task whose data the cluster lost with the
    workers that held it (Dask cancels it then) goes again with fresh copies, up to LOST_DATA_ROUNDS
    times; a task that raised (after Dask's retries) or whose workers kept dying raises here."""
    from concurrent.futures import CancelledError
    from distributed import wait
    results = {}
    todo = list(starts)
    for _ in range(1 + LOST_DATA_ROUNDS):
        try:
            futures, pieces = _submit(client, gammas, zs, todo, step, options, retries, copies)
        except _LOST_WORKER:
            # A worker died while the pieces went out (the scheduler still listed it): the round is
            # lost, and everything not yet computed goes again to the workers that are left.
            time.sleep(LOST_WORKER_PAUSE)
            continue
        try:
            wait(futures)
        except CancelledError:
            pass  # some pieces were lost: what finished is kept, the rest goes again
        except BaseException:
            client.cancel(futures)
            raise
        failed = [f for f in futures if f.status == "error"]
        if failed:
            client.cancel(futures)
            failed[0].result()  # raises the task's exception
        finished = {s: f for s, f in zip(todo, futures) if f.status == "finished"}
        # A result lost since (its worker died, and with it the piece to compute it again) is skipped
        # here and goes in the next round; so does every result of a gather that a dying worker broke.
        try:
            # A skipped result may come back as None (a task's result is a tuple, never None).
            gathered = client.gather(finished, errors="skip")
            results.update({s: r for s, r in gathered.items() if r is not None})
        except _LOST_WORKER:
            time.sleep(LOST_WORKER_PAUSE)
        todo = [s for s in todo if s not in results]
        del futures, pieces, finished  # the cluster lets go of them
        if not todo:
            return results
    raise RuntimeError(f"the Dask cluster lost the data of {len(todo)} tasks of the batch {1 + LOST_DATA_ROUNDS} "
                       f"times (its workers died); {len(results)} tasks had finished")


def client_batch(client, gammas: np.ndarray, zs: np.ndarray, *, method: int, threads: Optional[int], grad: bool,
                 retries: int = RETRIES, series: Optional[int] = None, copies: int = DATA_COPIES):
    """The validated batch (gammas with 1 or m rows, zs (m, n)) on the client's cluster: `series` per
    task (default: series_per_task), each task retried `retries` times by Dask, each piece of data held
    by `copies` workers (at most the cluster's)."""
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
    options = dict(method=method, threads=threads, host_threads=host_threads, grad=grad)
    results = _rounds(client, gammas, zs, starts, step, options, retries, min(copies, len(workers)))
    results = [results[s] for s in starts]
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
    if isinstance(block_info, dict) and None in block_info:
        offset = block_info[None]["array-location"][0][0]
    zs = _batch._real("zs", zs, offset)
    gammas = _batch._shapes(_batch._real("gammas", gammas, offset), zs)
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
    code = _batch._method(method)
    _batch._threads(threads)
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
                             meta=np.empty((0,)), name="toeplitz-batch-loglik")
    both = da.map_blocks(function, *args, dtype=np.float64, chunks=(zs.chunks[0], (n + 1,)),
                         meta=np.empty((0, 0)), name="toeplitz-batch-loglik-grad")
    return both[:, 0], both[:, 1:]
