# SPDX-License-Identifier: BSD-3-Clause
"""The two parts of the exact Gaussian log-likelihood, separately: log det T(γ) and zᵀ T(γ)⁻¹ z, by
the Durbin–Levinson recursion or the superfast path (libtoeplitz's toeplitzLogdetQuadform), in this
process and without the GIL.
"""

from __future__ import annotations

from typing import Optional, Tuple

import numpy.typing as npt

from . import _toolkit
from ._errors import _check, _method, _threads

__all__ = ["logdet_quadform"]


def logdet_quadform(gamma: npt.ArrayLike, z: npt.ArrayLike, *, method: str = "auto", refine: bool = False,
                    threads: Optional[int] = None) -> Tuple[float, float]:
    """log det T(γ) and the quadratic form zᵀ T(γ)⁻¹ z, for a positive-definite T(γ).

    The parts of `gaussian_loglik`: with the same method and refine, ``gaussian_loglik(gamma, z)`` is
    ``-(n log 2π + logdet + quadform) / 2`` to the bit. For the log-determinant alone, any z will do
    (zeros, for instance).

    Parameters
    ----------
    gamma : array_like, shape (n,)
        The autocovariances γ(0), ..., γ(n-1) (γ(0) above 0).
    z : array_like, shape (n,)
        The vector of the quadratic form.
    method : {"auto", "levinson", "superfast"}, optional
        As in `solve`: Durbin–Levinson (O(n²)), the superfast path (O(n log² n)), or the library's
        choice by the order (default), which is the log-likelihood's.
    refine : bool, optional
        One step of iterative refinement of T⁻¹z (the log-determinant is unchanged).
    threads : int, optional
        Threads for this call.

    Returns
    -------
    logdet : float
        log det T(γ) (0.0 for n = 0).
    quadform : float
        zᵀ T(γ)⁻¹ z (0.0 for n = 0).

    Raises
    ------
    ValueError, TypeError, MatrixError, MethodUnavailableError
        As `gaussian_loglik`.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> logdet, quadform = tl.logdet_quadform([2.0, 1.0], [1.0, 1.0])   # T = [[2, 1], [1, 2]]
    >>> round(logdet, 15), round(quadform, 15)                        # log 3 and 2/3
    (1.09861228866811, 0.666666666666667)
    """
    flags = _toolkit.REFINE if refine else 0
    logdet, quadform, status = _toolkit.logdet_quadform(gamma, z, _method(method), flags, _threads(threads))
    _check(status, "logdet_quadform")
    return logdet, quadform
