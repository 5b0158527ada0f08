# SPDX-License-Identifier: BSD-3-Clause
"""Many series at once: the exact Gaussian log-likelihoods of m series of one length n, and their
gradients, in one call of libtoeplitz (toeplitz_link._batch), in this process and on its threads.

Every value equals the one-series function's (``gaussian_loglik``, ``gaussian_loglik_grad``) to the
bit. With ``client=`` a ``dask.distributed.Client`` the batch goes to the cluster's workers
(toeplitz_link.dask); given Dask arrays, the result is a Dask array.
"""

from __future__ import annotations

import sys
from typing import Any, Optional, Tuple

import numpy as np

from ._types import MatrixError, MethodUnavailableError
from .toolkit import _method, _threads

__all__ = ["batch_loglik", "batch_loglik_grad"]


def _module():
    from . import _batch
    return _batch


def _real(name: str, value: Any, offset: int = 0) -> np.ndarray:
    """value as a C-contiguous float64 array: a complex input is a TypeError, NaN or infinity a
    ValueError naming the first series that holds one (as SciPy's check_finite), numbered from offset."""
    array = np.asarray(value)
    if np.iscomplexobj(array):
        raise TypeError(f"{name} must be real, not complex")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be an array of reals, not of dtype {array.dtype}")
    array = np.ascontiguousarray(array, dtype=np.float64)
    finite = np.isfinite(array)
    if not finite.all():
        where = "" if array.ndim < 2 else f" (series {int(np.flatnonzero(~finite.all(axis=1))[0]) + offset})"
        raise ValueError(f"{name} must not contain NaN or infinity{where}")
    return array


def _shapes(gammas: np.ndarray, zs: np.ndarray) -> np.ndarray:
    """gammas as 2-D (1 or m rows), after checking it against zs (m, n)."""
    if zs.ndim != 2:
        raise ValueError(f"zs must be 2-D, (m series, n values), got shape {zs.shape}")
    m, n = zs.shape
    if gammas.ndim == 1:
        if gammas.shape[0] != n:
            raise ValueError(f"gammas of shape {gammas.shape} does not fit zs of shape {zs.shape}: "
                             f"a shared row must have n = {n} values")
        return gammas.reshape(1, n)
    if gammas.ndim == 2:
        if gammas.shape == (1, n):
            return gammas
        if gammas.shape != zs.shape:
            raise ValueError(f"gammas of shape {gammas.shape} does not fit zs of shape {zs.shape}: "
                             f"it must be (m, n) = {zs.shape}, or one row of n = {n}")
        return gammas
    raise ValueError(f"gammas must be 1-D (one row shared by every series) or 2-D (m, n), got shape "
                     f"{gammas.shape}")


def _raise_for(statuses: np.ndarray, offset: int = 0) -> None:
    """The exception of the first series that failed, naming its index in the batch."""
    failed = np.flatnonzero(statuses)
    if failed.size == 0:
        return
    index = int(failed[0])
    status = int(statuses[index])
    mod = _module()
    text = f"series {index + offset}: {mod.status_string(status)}"
    if status in (mod.STATUS_NOT_POSITIVE_DEFINITE, mod.STATUS_SINGULAR, mod.STATUS_NOT_POSITIVE):
        raise MatrixError(text, status)
    if status == mod.STATUS_NO_MEMORY:
        raise MemoryError(text)
    if status == mod.STATUS_OVERFLOW:
        raise OverflowError(text)
    if status == mod.STATUS_UNAVAILABLE:
        raise MethodUnavailableError(text)
    raise ValueError(text)


def _is_dask_array(value: Any) -> bool:
    array_module = sys.modules.get("dask.array")
    return array_module is not None and isinstance(value, array_module.Array)


def compute(gammas: np.ndarray, zs: np.ndarray, method: int, threads: int, grad: bool,
            offset: int = 0) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """The validated batch (gammas 2-D with 1 or m rows, zs 2-D) in this process; raises for the first
    failing series, numbering the series from offset."""
    run = _module().loglik_grad if grad else _module().loglik
    values, grads, statuses, _ = run(gammas, zs, method, threads)
    _raise_for(statuses, offset)
    return values, grads


def _batch(gammas, zs, method, client, threads, grad):
    if _is_dask_array(gammas) or _is_dask_array(zs):
        from . import dask as _dask
        return _dask.array_batch(gammas, zs, method=method, threads=threads, grad=grad)
    code, thread_code = _method(method), _threads(threads)
    zs = _real("zs", zs)
    gammas = _shapes(_real("gammas", gammas), zs)
    if client is not None:
        from . import dask as _dask
        return _dask.client_batch(client, gammas, zs, method=code, threads=threads, grad=grad)
    values, grads = compute(gammas, zs, code, thread_code, grad)
    return (values, grads) if grad else values


def batch_loglik(gammas, zs, *, method: str = "auto", client=None, threads: Optional[int] = None):
    """Exact Gaussian log-likelihoods of many series of one length.

    Series i is taken as ``zs[i] ~ N(0, T(gammas[i]))`` and its value is exactly
    ``gaussian_loglik(gammas[i], zs[i])``.

    Parameters
    ----------
    gammas : array_like, shape (m, n) or (n,)
        The autocovariances gamma(0 .. n-1) of each series, or one row shared by every series.
    zs : array_like, shape (m, n)
        The series, one per row.
    method : {"auto", "levinson", "superfast"}, optional
        How each series is computed, as for ``gaussian_loglik``.
    client : dask.distributed.Client, optional
        Compute on the cluster's workers, in tasks of many series each (toeplitz_link.dask).
    threads : int, optional
        Threads for the batch in this process (default: the library's count); with ``client``, the
        threads of each task (default: the worker machine's CPUs shared among its workers' threads).

    Returns
    -------
    ndarray, shape (m,)
        The log-likelihoods; a Dask array when gammas or zs is one.

    Raises
    ------
    ValueError
        Shapes that do not fit, NaN or infinity in an input, an unknown method.
    TypeError
        A complex input.
    numpy.linalg.LinAlgError
        A series whose Toeplitz matrix is not positive definite (the message names its index).

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> gamma = 0.5 ** np.arange(4)
    >>> zs = np.array([[1.0, 0.5, 0.0, -0.5], [0.0, 0.0, 0.0, 0.0]])
    >>> tl.batch_loglik(gamma, zs).round(6)
    array([-3.952564, -3.244231])
    """
    return _batch(gammas, zs, method, client, threads, grad=False)


def batch_loglik_grad(gammas, zs, *, method: str = "auto", client=None, threads: Optional[int] = None):
    """Exact Gaussian log-likelihoods of many series of one length and their gradients with respect
    to gamma.

    Row i is exactly ``gaussian_loglik_grad(gammas[i], zs[i])``. Parameters and errors as for
    ``batch_loglik``.

    Returns
    -------
    values : ndarray, shape (m,)
        The log-likelihoods.
    grads : ndarray, shape (m, n)
        ``grads[i, k]``: the derivative of series i's log-likelihood with respect to its gamma(k).
        Both are Dask arrays when gammas or zs is one.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> values, grads = tl.batch_loglik_grad(0.5 ** np.arange(3), np.ones((2, 3)))
    >>> values.shape, grads.shape
    ((2,), (2, 3))
    """
    return _batch(gammas, zs, method, client, threads, grad=True)
