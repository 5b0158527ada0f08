# SPDX-License-Identifier: BSD-3-Clause
"""Batches on Dask: a LocalCluster of two worker processes (one thread each, no dashboard) computes
batches as this process does, to the bit, survives a worker killed in the middle of one, and the
Dask-array path gives a Dask array of the same values. Marked `cluster`; on two cores it takes well
under a minute. Also: toeplitz_link imports and runs its batches without Dask."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import toeplitz_link as tl
from toeplitz_link import dask as tldask

from conftest import bits, children, require

distributed = require("distributed")
da = require("dask.array")

pytestmark = pytest.mark.cluster

WORKERS = 2           # worker processes of the test cluster
START_TIMEOUT = 60    # seconds for the cluster to come up
KILL_TIMEOUT = 60     # seconds for a batch to finish after its worker was killed


@pytest.fixture(autouse=True)
def no_child_left():
    """Replaces the suite's check after each test: the cluster's processes live for the module, and
    the module's fixture checks that none is left once it is closed."""
    yield


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                                       dashboard_address=None, timeout=START_TIMEOUT)
    with distributed.Client(cluster, timeout=START_TIMEOUT) as c:
        c.wait_for_workers(WORKERS, timeout=START_TIMEOUT)
        yield c
    cluster.close()
    deadline = time.monotonic() + START_TIMEOUT
    while cluster_children() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert cluster_children() == []


def cluster_children():
    """Our children but multiprocessing's resource tracker, which stays until this process ends."""
    def tracker(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return b"resource_tracker" in f.read()
        except OSError:
            return False
    return [pid for pid in children() if not tracker(pid)]


def batch(m, n, seed, shared=False):
    rng = np.random.default_rng(seed)
    phi = rng.uniform(-0.8, 0.9, size=(1 if shared else m, 1))
    gammas = rng.uniform(0.5, 2.0, size=phi.shape) * phi ** np.arange(n)
    return (gammas[0] if shared else gammas), rng.standard_normal((m, n))


@pytest.mark.parametrize("shared", [False, True])
def test_the_cluster_gives_the_values_of_this_process(client, shared):
    gammas, zs = batch(97, 60, 1, shared)
    values = tl.batch_loglik(gammas, zs, client=client)
    assert bits(values) == bits(tl.batch_loglik(gammas, zs))
    values, grads = tl.batch_loglik_grad(gammas, zs, client=client)
    here = tl.batch_loglik_grad(gammas, zs)
    assert bits(values) == bits(here[0]) and bits(grads) == bits(here[1])
    # In tasks of 7 series (the default makes one task of so small a batch), gathered in order.
    pieces = tldask.client_batch(client, np.atleast_2d(gammas), zs, method=0, threads=None, grad=True, series=7)
    assert bits(pieces[0]) == bits(here[0]) and bits(pieces[1]) == bits(here[1])
    empty = tl.batch_loglik_grad(gammas if shared else gammas[:0], zs[:0], client=client)
    assert empty[0].shape == (0,) and empty[1].shape == (0, 60)


def test_the_tasks_share_the_machine_among_the_dask_threads(client):
    host_threads = tldask._threads_by_host(client.scheduler_info()["workers"])
    assert sum(host_threads.values()) == WORKERS
    cpus = len(os.sched_getaffinity(0))
    assert client.submit(tldask._task_threads, None, host_threads, pure=False).result() == max(1, cpus // WORKERS)
    assert client.submit(tldask._task_threads, 3, host_threads, pure=False).result() == 3


@pytest.mark.parametrize("m,n,threads,series", [
    (480, 3000, 4, 15),     # eight tasks per thread
    (480, 3000, 1, 56),     # at most TASK_WORK per task
    (480, 100, 4, 480),     # a small batch is one task (at least TASK_MIN_WORK)
    (10, 50000, 4, 1),      # a long series is a task of its own
    (10 ** 8, 10, 1, 419430),  # at most TASK_BYTES per task: 64 MiB of 2 x 10 doubles a series
])
def test_the_task_size(m, n, threads, series):
    assert tldask.series_per_task(m, n, threads) == series


def test_a_failing_series_is_named_by_its_index_in_the_batch(client):
    gammas, zs = batch(40, 8, 2)
    gammas[33] = [1.0, 0.99, 0.0, -0.99, 0.0, 0.0, 0.0, 0.0]
    with pytest.raises(np.linalg.LinAlgError, match="series 33"):
        tldask.client_batch(client, gammas, zs, method=0, threads=None, grad=False, series=5)


@pytest.mark.parametrize("copies", [1, 2])  # the pieces sent again, or their second copies
def test_a_worker_killed_in_the_middle_of_a_batch_loses_nothing(client, copies):
    # Enough work that both workers are busy for a while: 24 tasks of about 20 ms each on one core.
    gammas, zs = batch(240, 1200, 3, shared=True)
    expected = tl.batch_loglik(gammas, zs)
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    outcome = {}

    def run():
        try:
            outcome["values"] = tldask.client_batch(client, gammas.reshape(1, -1), zs, method=0, threads=1,
                                                     grad=False, series=10, copies=copies)
        except BaseException as error:  # reported by the assertion below
            outcome["error"] = error

    worker = threading.Thread(target=run)
    worker.start()
    deadline = time.monotonic() + KILL_TIMEOUT
    while not client.processing().get(victim) and time.monotonic() < deadline:
        time.sleep(0.005)
    assert client.processing().get(victim), "the batch never reached the worker to be killed"
    os.kill(pids[victim], signal.SIGKILL)
    worker.join(KILL_TIMEOUT)
    assert not worker.is_alive(), "the batch did not finish after its worker was killed"
    assert "error" not in outcome, outcome.get("error")
    assert bits(outcome["values"]) == bits(expected)
    client.wait_for_workers(WORKERS, timeout=START_TIMEOUT)  # the nanny has started a new one


@pytest.mark.parametrize("stage", ["scatter", "gather"])
def test_a_worker_killed_during_the_scatter_or_the_gather_loses_nothing(client, stage, monkeypatch):
    # The client's own scatter or gather kills a worker first, as a death in its middle would look:
    # the scheduler may still list the worker that the pieces or the results are to come from.
    gammas, zs = batch(60, 200, 5, shared=True)
    expected = tl.batch_loglik(gammas, zs)
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    original = getattr(client, stage)
    killed = []

    def dying(*args, **kwargs):
        if not killed:
            killed.append(victim)
            os.kill(pids[victim], signal.SIGKILL)
        return original(*args, **kwargs)

    monkeypatch.setattr(client, stage, dying)
    started = time.monotonic()
    values = tldask.client_batch(client, gammas.reshape(1, -1), zs, method=0, threads=1, grad=False, series=10)
    monkeypatch.undo()
    assert killed and time.monotonic() - started < KILL_TIMEOUT
    assert bits(values) == bits(expected)
    client.wait_for_workers(WORKERS, timeout=START_TIMEOUT)  # the nanny has started a new one


def test_dask_arrays_give_a_dask_array(client):
    gammas, zs = batch(50, 30, 4)
    lazy_zs = da.from_array(zs, chunks=(12, 10))  # chunked by series, and across them too
    values = tl.batch_loglik(da.from_array(gammas, chunks=(20, 30)), lazy_zs)
    assert isinstance(values, da.Array) and values.shape == (50,)
    assert bits(values.compute()) == bits(tl.batch_loglik(gammas, zs))
    lazy_values, lazy_grads = tl.batch_loglik_grad(gammas[0], lazy_zs)
    assert isinstance(lazy_grads, da.Array) and lazy_grads.shape == (50, 30)
    here = tl.batch_loglik_grad(gammas[0], zs)
    assert bits(lazy_values.compute()) == bits(here[0]) and bits(lazy_grads.compute()) == bits(here[1])
    bad = zs.copy()
    bad[37, 2] = np.nan
    with pytest.raises(ValueError, match="series 37"):
        tl.batch_loglik(gammas, da.from_array(bad, chunks=(12, 30))).compute()
    with pytest.raises(ValueError, match="does not fit"):
        tl.batch_loglik(gammas[:, :20], lazy_zs)


def test_the_package_works_without_dask():
    code = ("import sys; sys.modules['dask'] = sys.modules['distributed'] = None\n"
            "import numpy as np, toeplitz_link as tl\n"
            "values = tl.batch_loglik(0.5 ** np.arange(3), np.ones((2, 3)))\n"
            "print((values == tl.gaussian_loglik(0.5 ** np.arange(3), np.ones(3))).all())\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]


def test_the_many_series_example_runs_as_written():
    import contextlib
    import io
    import re
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "python.md")
    text = open(page, encoding="utf-8").read()
    section = text[text.index("## Many series"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    printed = re.search(r"It prints:\n\n```\n(.*?)```", section, re.S).group(1).splitlines()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, page, "exec"), {"__name__": "__main__"})
    lines = out.getvalue().splitlines()
    assert len(lines) == len(printed)
    for got, want in zip(lines, printed):
        numbers = [float(v) for v in re.findall(r"-?\d+\.\d+", want)]
        assert re.sub(r"-?\d+\.\d+", "#", got) == re.sub(r"-?\d+\.\d+", "#", want)
        assert [float(v) for v in re.findall(r"-?\d+\.\d+", got)] == pytest.approx(numbers, rel=1e-9)
