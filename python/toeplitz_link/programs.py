# SPDX-License-Identifier: BSD-3-Clause
"""The two programs' functions: the inverse of toeplitz_inverse (TrenchM), and the quadratic form,
log-determinant and profile log-likelihood of toeplitz_qform (TrenchQFM), on a first row r normalised
to r[0] = 1. Without a session the library's core computes the programs' answers in this process, to
the bit, with the GIL released; with session= the call goes to the program.
"""

import math
from typing import Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike

from . import _toolkit
from ._errors import _check_program, _threads
from ._types import LinkError, StatusError
from .session import Session, launch, format as _format

__all__ = ["inverse", "quadratic_form", "profile_log_likelihood", "log_likelihood", "DEFAULT_EPS"]

DEFAULT_EPS = 1e-9       # tolerance of the convenience functions: |r[0] - 1| and the prediction errors


class _Use:
    """The given session, or a program launched for one call."""

    def __init__(self, session, program):
        self.session = session
        self.program = program
        self.launched = None

    def __enter__(self):
        if self.session is not None:
            return self.session
        self.launched = launch(self.program)
        return self.launched

    def __exit__(self, kind, value, traceback):
        if self.launched is not None:
            self.launched.__exit__(kind, value, traceback)
        return False


def _row(values, what):
    a = np.ascontiguousarray(values, dtype=np.float64)
    if a.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, got an array of shape {a.shape}")
    return a


def _answer(answer, length, function):
    if not isinstance(answer, np.ndarray) or answer.shape != (length,):
        raise LinkError(f"{function}: expected a list of {length} reals, got {_format(answer)[:200]}")
    status = answer[-1]
    if status != 0.0:
        code = int(status) if float(status).is_integer() else float(status)
        raise StatusError(code, function)
    return answer


def inverse(r: "ArrayLike", eps: float = DEFAULT_EPS, *, session: "Optional[Session]" = None,
            threads: "Optional[int]" = None) -> "np.ndarray":
    """The inverse of the symmetric Toeplitz matrix T with first row r.

    The answer of TrenchM of toeplitz_inverse, to the bit: r[0] must be 1 within eps and then counts as
    exactly 1, and a prediction error below eps is a breakdown.

    Parameters
    ----------
    r : array_like, shape (n,)
        The first row of T.
    eps : float, optional
        The tolerance (default DEFAULT_EPS).
    session : Session, optional
        A session of toeplitz_inverse to call; without one the library's core computes the same answer
        in this process.
    threads : int, optional
        Threads for an in-process call (default: the library's setting).

    Returns
    -------
    ndarray, shape (n, n)
        T^-1, float64: a fresh, writable array, computed in process or copied from the session's
        answer.

    Raises
    ------
    StatusError
        Status 1: the recursion broke down; 2: |r[0] - 1| > eps.
    ValueError, TypeError
        In process: r is not 1-D, or not real; an n x n answer beyond any storage.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.inverse([1.0, 0.5])
    array([[ 1.33333333, -0.66666667],
           [-0.66666667,  1.33333333]])
    """
    if session is None:
        answer, status = _toolkit.inverse(r, float(eps), _threads(threads))
        _check_program(status, "TrenchM")
        return answer
    r = _row(r, "r")
    n = r.size
    with _Use(session, "toeplitz_inverse") as s:
        answer = _answer(s.call("TrenchM", r, float(eps)), n * n + 1, "TrenchM")
    # A fresh, writable array, as in process (the session's answer is a read-only view of the link
    # library's block, which the copy lets go).
    return answer[:n * n].reshape(n, n).copy()


def quadratic_form(r: "ArrayLike", z: "ArrayLike", eps: float = DEFAULT_EPS, *, session: "Optional[Session]" = None,
                   threads: "Optional[int]" = None) -> "Tuple[float, float]":
    """(S, log det T): the quadratic form S = z' T^-1 z and the natural logarithm of the determinant of
    the symmetric Toeplitz matrix T with first row r.

    The answer of TrenchQFM of toeplitz_qform, to the bit: r[0] must be 1 within eps and counts as
    exactly 1.

    Parameters
    ----------
    r : array_like, shape (n,)
        The first row of T.
    z : array_like, shape (n,)
        The vector.
    eps : float, optional
        The tolerance (default DEFAULT_EPS).
    session : Session, optional
        A session of toeplitz_qform; without one the core computes it in this process.
    threads : int, optional
        Threads for an in-process call.

    Returns
    -------
    S : float
        z' T^-1 z.
    logdet : float
        log det T.

    Raises
    ------
    StatusError
        1: the recursion broke down; 2: |r[0] - 1| > eps; 3: r and z differ in length.
    ValueError, TypeError
        In process: an input that is not 1-D, or not real.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> S, logdet = tl.quadratic_form([1.0, 0.5], [1.0, 1.0])
    >>> round(S, 15), round(logdet, 15)   # 4/3 and log 0.75
    (1.333333333333333, -0.287682072451781)
    """
    if session is None:
        S, logdet, status = _toolkit.quadratic_form(r, z, float(eps), _threads(threads))
        _check_program(status, "TrenchQFM")
        return S, logdet
    r = _row(r, "r")
    z = _row(z, "z")
    with _Use(session, "toeplitz_qform") as s:
        answer = _answer(s.call("TrenchQFM", r, z, float(eps)), 3, "TrenchQFM")
    return float(answer[0]), float(answer[1])


def profile_log_likelihood(r: "ArrayLike", z: "ArrayLike", eps: float = DEFAULT_EPS, *,
                           session: "Optional[Session]" = None, threads: "Optional[int]" = None) -> float:
    """The programs' profile log-likelihood of a zero-mean Gaussian series z over its variance, without
    its constant: not a density (see `gaussian_loglik` for that).

    Also under its older name, log_likelihood.

    The model is z ~ N(0, s2 * T), T the Toeplitz matrix of the autocorrelations r (r[k] =
    gamma[k] / gamma[0]: r[0] must be 1 within eps and counts as exactly 1), and s2 = gamma[0], the
    variance of the series (not the variance of its innovations). The function maximises over s2, at its
    estimate S/n, and leaves out the constant -(n/2)(1 + log 2 pi), which does not depend on r:

        -(n/2) log(S/n) - (1/2) log det T,      S = z' T^-1 z.

    So profile_log_likelihood(r, z) equals gaussian_loglik(S/n * r, z) + (n/2)(1 + log 2 pi), the exact
    log-likelihood at the best scale, and well above the density itself; compare values of it across r
    for one z (e.g. in an optimiser over a model's correlations), not with other likelihoods.

    Parameters
    ----------
    r : array_like, shape (n,)
        The autocorrelations rho(0) = 1, rho(1), ..., rho(n-1).
    z : array_like, shape (n,)
        The series.
    eps : float, optional
        The tolerance, as in quadratic_form.
    session : Session, optional
        A session of toeplitz_qform; without one the core computes it in this process.
    threads : int, optional
        Threads for an in-process call.

    Returns
    -------
    float
        The profile log-likelihood without its constant.

    Raises
    ------
    StatusError
        As quadratic_form.
    ValueError
        S is not above 0 (z all zeros), or an in-process input that is not 1-D.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> round(tl.profile_log_likelihood([1.0, 0.5], [1.0, -1.0]), 12)
    -0.549306144334
    >>> tl.log_likelihood is tl.profile_log_likelihood
    True
    """
    S, logdet = quadratic_form(r, z, eps, session=session, threads=threads)
    n = np.size(z)
    if not S > 0.0:
        raise ValueError(f"the quadratic form z' T^-1 z is {S!r}; the likelihood needs it above 0")
    return -0.5 * n * math.log(S / n) - 0.5 * logdet


#: The older name of profile_log_likelihood, kept for the programs' existing callers.
log_likelihood = profile_log_likelihood
