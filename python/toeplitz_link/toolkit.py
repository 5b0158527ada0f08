# SPDX-License-Identifier: BSD-3-Clause
"""The Toeplitz toolkit in this process: solves, exact Gaussian likelihoods and their gradients, GLS,
innovations, forecasts, simulation and model autocovariances, on NumPy arrays.

Every function takes ``gamma``, the autocovariances γ(0), ..., γ(n-1) of a stationary series: the first
row of its covariance matrix T(γ), T[i, j] = γ(|i - j|), with any γ(0) > 0 (the scaling is the
library's). They run libtoeplitz in process (no program is launched), in O(n) memory beside their
inputs and outputs, without the GIL; the answers are the same to the bit for every thread count.
"""

from __future__ import annotations

import operator
import warnings
from typing import Literal, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _toolkit

__all__ = [
    "solve", "gaussian_loglik", "gaussian_loglik_grad", "gls", "Innovations", "innovations", "forecast",
    "simulate", "acf_arma", "acf_fgn", "set_threads", "get_threads", "METHODS", "clear_cache",
]

Method = Literal["auto", "levinson", "superfast"]
Missing = Literal["raise", "exact"]
FloatArray = npt.NDArray[np.float64]

# The methods, the status mapping and the argument checks are the package's one error path (_errors.py);
# these names stay importable from here.
from ._errors import METHODS, _check, _method, _threads, _REASONS, _MAX_COUNT  # noqa: F401
from ._errors import _SUCCESS, _NO_MEMORY, _INVALID, _NOT_FINITE, _NOT_POSITIVE, _NOT_PD, _SINGULAR  # noqa: F401
from ._errors import _UNAVAILABLE, _OVERFLOW, _ILL_CONDITIONED  # noqa: F401
from .logdet import logdet_quadform  # noqa: F401  (the likelihood's two parts, logdet.py)


def _missing(status: int, z: npt.ArrayLike, function: str) -> None:
    """missing="raise": a NaN in z is refused naming its index (gaps.py)."""
    if status == _NOT_FINITE:
        from . import gaps
        gaps.refuse_missing(z, function)


# ---- Solving and the likelihood ------------------------------------------------------------------

def solve(gamma: npt.ArrayLike, b: npt.ArrayLike, *, method: Method = "auto", refine: bool = False,
          threads: Optional[int] = None) -> FloatArray:
    """Solve T(γ) x = b for the symmetric Toeplitz matrix T(γ).

    T may be any symmetric Toeplitz matrix whose leading minors are nonsingular, positive definite or
    not (as ``scipy.linalg.solve_toeplitz`` with one row); several right-hand sides share one
    recursion.

    Parameters
    ----------
    gamma : array_like, shape (n,)
        The first row (and column) of T: T[i, j] = gamma[|i - j|].
    b : array_like, shape (n,) or (n, k)
        One right-hand side, or k of them as columns.
    method : {"auto", "levinson", "superfast"}, optional
        The algorithm: Durbin–Levinson (O(n²)), the superfast path (O(n log² n)), or the library's
        choice by the order (default).
    refine : bool, optional
        At least one step of iterative refinement (the residual by the direct Toeplitz product, then
        a second solve; a step is kept only where it lowers the backward error). Without it a step is
        taken only where the answer needs one.
    threads : int, optional
        Threads for this call (default: the library's setting, see `set_threads`).

    Returns
    -------
    x : ndarray, shape of b
        The solution, float64. Every answer is checked: its normwise backward error
        ||b - T x||_2 / (||T||_inf ||x||_2 + ||b||_2) is at most 8 max(n, 64) u (u = 2^-53), so its
        error is at most about that times the condition number ||T||_inf ||T^-1||_2
        (docs/reliability.md).

    Raises
    ------
    ValueError
        A NaN or infinity in the input, a 2-D gamma, or lengths that differ.
    TypeError
        A complex or non-numeric input.
    MatrixError
        A leading minor of T is singular to working precision, or the answer's backward error stays
        above its bound after refinement (the text names it and the estimated condition number); a
        ``numpy.linalg.LinAlgError``.
    OverflowError
        The solution lies beyond the doubles.
    MethodUnavailableError
        ``method="superfast"`` where the library has no superfast path.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> tl.solve([2.0, 1.0, 0.5], [5.5, 8.0, 8.5]).round(12)    # T = [[2, 1, .5], [1, 2, 1], [.5, 1, 2]]
    array([1., 2., 3.])
    >>> tl.solve([2.0, 1.0, 0.5], np.eye(3)).shape
    (3, 3)
    """
    flags = _toolkit.REFINE if refine else 0
    x, status, (backward, bound, condition, steps) = _toolkit.solve(gamma, b, _method(method), flags,
                                                                     _threads(threads))
    detail = ""
    if status == _ILL_CONDITIONED:
        detail = (f"backward error {backward:.2e} above its bound {bound:.2e} after {steps} refinement steps; "
                  f"estimated condition number >= {condition:.2e}")
    _check(status, "solve", detail=detail)
    return x


def gaussian_loglik(gamma: npt.ArrayLike, z: npt.ArrayLike, *, method: Method = "auto", refine: bool = False,
                    threads: Optional[int] = None, missing: Missing = "raise",
                    mask: Optional[npt.ArrayLike] = None) -> float:
    """The exact log-likelihood of z ~ N(0, T(γ)).

    ``-1/2 (n log 2π + log det T + zᵀ T⁻¹ z)``, by the Durbin–Levinson innovations: O(n²) time, O(n)
    memory (the superfast path: O(n log² n)). The same value as
    ``scipy.stats.multivariate_normal(cov=scipy.linalg.toeplitz(gamma)).logpdf(z)``.

    Parameters
    ----------
    gamma : array_like, shape (n,)
        The autocovariances γ(0), ..., γ(n-1) of the series (γ(0), its variance, above 0).
    z : array_like, shape (n,)
        The series, of mean zero (see `gls` for a mean).
    method : {"auto", "levinson", "superfast"}, optional
        As in `solve`.
    refine : bool, optional
        One step of iterative refinement of T⁻¹z with the direct residual, by Levinson whatever the
        method (kept only where it lowers the residual).
    threads : int, optional
        Threads for this call.
    missing : {"raise", "exact"}, optional
        What a NaN in z is: an error that names its index (default), or a missing value, the answer
        then being the observed values' exact one (see `toeplitz_link.gaps`; O(m n log n + m³) more
        for m missing values).
    mask : array_like of bool, shape (n,), optional
        True at further missing values (``missing="exact"`` only).

    Returns
    -------
    loglik : float
        The log-likelihood (0.0 for an empty series).

    Raises
    ------
    ValueError
        A NaN or infinity (a NaN in z: with its index, unless ``missing="exact"``), a 2-D input, lengths
        that differ, a mask of another length, every value missing.
    TypeError
        A complex or non-numeric input.
    MatrixError
        T(γ) is not positive definite (also γ(0) <= 0), or with missing values the observed values'
        covariance is singular in floating point; a ``numpy.linalg.LinAlgError``.
    OverflowError
        The value lies beyond the doubles (zᵀ T⁻¹ z overflows).
    MethodUnavailableError
        ``method="superfast"`` where the library has no superfast path.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> round(tl.gaussian_loglik([1.0, 0.5], [1.0, -1.0]), 12)
    -3.694036030183
    >>> round(tl.gaussian_loglik([1.0, 0.5], [float("nan"), -1.0], missing="exact"), 12)  # N(0, 1) at -1
    -1.418938533205
    """
    if missing != "raise" or mask is not None:
        from . import gaps
        return gaps.loglik(gamma, z, mask=mask, missing=missing, method=method, refine=refine, threads=threads)
    flags = _toolkit.REFINE if refine else 0
    loglik, status = _toolkit.gaussian_loglik(gamma, z, _method(method), flags, _threads(threads))
    _missing(status, z, "gaussian_loglik")
    _check(status, "gaussian_loglik", detail=_AUTO_MEMORY if status == _NO_MEMORY and method == "auto" else "")
    return loglik


def gaussian_loglik_grad(gamma: npt.ArrayLike, z: npt.ArrayLike, *, method: Method = "auto",
                         threads: Optional[int] = None, missing: Missing = "raise",
                         mask: Optional[npt.ArrayLike] = None) -> Tuple[float, FloatArray]:
    """The exact log-likelihood of z ~ N(0, T(γ)) and its gradient with respect to γ.

    ``grad[k] = ∂ loglik / ∂ γ(k)``, γ(k) being the value of both the k-th super- and sub-diagonal of
    T; any parametric model's score follows by the chain rule, ``grad @ dgamma/dtheta``. O(n²) time,
    O(n) memory: no n × n storage.

    Parameters
    ----------
    gamma : array_like, shape (n,)
        The autocovariances, as in `gaussian_loglik`.
    z : array_like, shape (n,)
        The series.
    method : {"auto", "levinson", "superfast"}, optional
        As in `solve`.
    threads : int, optional
        Threads for this call.
    missing : {"raise", "exact"}, optional
        What a NaN in z is: an error that names its index (default), or a missing value, the answer
        then being the observed values' exact one (see `toeplitz_link.gaps`; O(m n log n + m³) more
        for m missing values).
    mask : array_like of bool, shape (n,), optional
        True at further missing values (``missing="exact"`` only).

    Returns
    -------
    loglik : float
        The log-likelihood, as `gaussian_loglik` gives it.
    grad : ndarray, shape (n,)
        Its gradient with respect to gamma.

    Raises
    ------
    ValueError, TypeError, MatrixError, OverflowError, MethodUnavailableError
        As `gaussian_loglik`; OverflowError also when an element of the gradient lies beyond the
        doubles.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> loglik, grad = tl.gaussian_loglik_grad([2.0], [2.0])
    >>> round(loglik, 12), grad          # d/dv of -(log 2π + log v + z²/v)/2 at v = 2, z = 2
    (-2.265512123485, array([0.25]))
    """
    if missing != "raise" or mask is not None:
        from . import gaps
        return gaps.loglik_grad(gamma, z, mask=mask, missing=missing, method=method, threads=threads)
    loglik, grad, status = _toolkit.gaussian_loglik_grad(gamma, z, _method(method), _threads(threads))
    _missing(status, z, "gaussian_loglik_grad")
    _check(status, "gaussian_loglik_grad",
           detail=_AUTO_MEMORY if status == _NO_MEMORY and method == "auto" else "")
    return loglik, grad


def gls(gamma: npt.ArrayLike, z: npt.ArrayLike, X: npt.ArrayLike, *,
        threads: Optional[int] = None, missing: Missing = "raise",
        mask: Optional[npt.ArrayLike] = None) -> Tuple[FloatArray, float]:
    """Generalised least squares for the mean Xβ of z ~ N(Xβ, T(γ)).

    ``β̂ = (Xᵀ T⁻¹ X)⁻¹ Xᵀ T⁻¹ z`` and the exact log-likelihood of ``z - X β̂`` (as `gaussian_loglik`),
    with T⁻¹ applied by the recursion, never formed.

    Parameters
    ----------
    gamma : array_like, shape (n,)
        The autocovariances of the errors.
    z : array_like, shape (n,)
        The series.
    X : array_like, shape (n, p) or (n,)
        The design matrix (a 1-D X is one column: ``np.ones(n)`` for an unknown mean).
    threads : int, optional
        Threads for this call.
    missing : {"raise", "exact"}, optional
        What a NaN in z is: an error that names its index (default), or a missing value, the answer
        then being the observed values' exact one (see `toeplitz_link.gaps`; O(m n log n + m³) more
        for m missing values).
    mask : array_like of bool, shape (n,), optional
        True at further missing values (``missing="exact"`` only).

    Returns
    -------
    beta : ndarray, shape (p,)
        The estimate β̂.
    loglik : float
        The log-likelihood at β̂.

    Raises
    ------
    ValueError, TypeError
        As `gaussian_loglik`; also an X of another length than z.
    MatrixError
        T(γ) is not positive definite, or Xᵀ T⁻¹ X is singular (columns of X dependent).
    OverflowError
        Xᵀ T⁻¹ X or Xᵀ T⁻¹ z lies beyond the doubles (scale the columns of X).

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> beta, loglik = tl.gls([1.0, 0.5, 0.25], [1.0, 2.0, 3.0], np.ones(3))
    >>> beta.round(12)                   # the GLS mean, which weights the middle value least
    array([2.])
    """
    if missing != "raise" or mask is not None:
        from . import gaps
        return gaps.gls(gamma, z, X, mask=mask, missing=missing, threads=threads)
    beta, loglik, status = _toolkit.gls(gamma, z, X, _threads(threads))
    _missing(status, z, "gls")
    _check(status, "gls")
    return beta, loglik


# ---- Innovations, forecasts, simulation ----------------------------------------------------------

class Innovations(NamedTuple):
    """The Durbin–Levinson innovations of a series (see `innovations`)."""

    variances: FloatArray
    """v[t], the variance of the one-step prediction error of z[t] from z[0], ..., z[t-1]."""
    residuals: FloatArray
    """e[t] = z[t] - ẑ[t], the one-step prediction errors."""
    pacf: FloatArray
    """The partial autocorrelations of lags 1, ..., n-1 (the reflection coefficients)."""


def innovations(gamma: npt.ArrayLike, z: npt.ArrayLike, *, threads: Optional[int] = None) -> Innovations:
    """The one-step prediction errors of z, their variances and the partial autocorrelations.

    The standardised residuals ``residuals / sqrt(variances)`` are independent N(0, 1) when
    z ~ N(0, T(γ)); ``-1/2 sum(log 2π v + e²/v)`` is the log-likelihood.

    Parameters
    ----------
    gamma : array_like, shape (n,)
        The autocovariances.
    z : array_like, shape (n,)
        The series.
    threads : int, optional
        Threads for this call.

    Returns
    -------
    Innovations
        A named tuple ``(variances, residuals, pacf)`` of shapes (n,), (n,) and (n - 1,) (empty for
        n = 0); variances[0] = gamma[0].

    Raises
    ------
    ValueError, TypeError, MatrixError
        As `gaussian_loglik`.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> phi = 0.5
    >>> inn = tl.innovations(phi ** np.arange(4) / (1 - phi**2), [1.0, 2.0, 0.0, 1.0])
    >>> inn.pacf.round(12)               # AR(1): phi at lag 1, then zeros
    array([0.5, 0. , 0. ])
    >>> inn.residuals.round(12)          # z[t] - phi z[t-1]
    array([ 1. ,  1.5, -1. ,  1. ])
    """
    variances, residuals, pacf, status = _toolkit.innovations(gamma, z, _threads(threads))
    _check(status, "innovations")
    return Innovations(variances, residuals, pacf)


def forecast(gamma: npt.ArrayLike, z: npt.ArrayLike, h: int, *,
             threads: Optional[int] = None, missing: Missing = "raise",
             mask: Optional[npt.ArrayLike] = None) -> Tuple[FloatArray, FloatArray]:
    """Forecasts of the next h values of z and the variances of their errors.

    ``mean[j] = E[z[n + j] | z]`` and ``variance[j] = Var(z[n + j] | z)`` for j = 0, ..., h-1, n = len(z),
    exactly for the Gaussian series with autocovariances gamma.

    Parameters
    ----------
    gamma : array_like, shape (len(z) + h,)
        The autocovariances up to lag len(z) + h - 1.
    z : array_like, shape (n,)
        The series observed so far.
    h : int
        The number of steps ahead (0 or more).
    threads : int, optional
        Threads for this call.
    missing : {"raise", "exact"}, optional
        What a NaN in z is: an error that names its index (default), or a missing value, the answer
        then being the observed values' exact one (see `toeplitz_link.gaps`; O(m n log n + m³) more
        for m missing values).
    mask : array_like of bool, shape (n,), optional
        True at further missing values (``missing="exact"`` only).

    Returns
    -------
    mean : ndarray, shape (h,)
        The forecasts.
    variance : ndarray, shape (h,)
        The variances of their errors.

    Raises
    ------
    ValueError
        As `gaussian_loglik`, a negative h, or a gamma of another length than len(z) + h.
    TypeError, MatrixError
        As `gaussian_loglik`.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> phi, n, h = 0.5, 3, 2
    >>> mean, variance = tl.forecast(phi ** np.arange(n + h) / (1 - phi**2), [0.0, 0.0, 4.0], h)
    >>> mean.round(12), variance.round(12)   # phi^(j+1) z[n-1] and (1 - phi^(2j+2)) / (1 - phi²)
    (array([2., 1.]), array([1.  , 1.25]))
    """
    if isinstance(h, bool):
        raise TypeError("h must be an int")
    if missing != "raise" or mask is not None:
        from . import gaps
        return gaps.forecast(gamma, z, operator.index(h), mask=mask, missing=missing, threads=threads)
    mean, variance, status = _toolkit.forecast(gamma, z, operator.index(h), _threads(threads))
    _missing(status, z, "forecast")
    _check(status, "forecast")
    return mean, variance


def _draw_shape(size: Union[None, int, Tuple[int, ...]], prefix: str = "") -> Tuple[int, ...]:
    """The leading shape of a call's draws: () for None, (size,) for an int, the tuple itself."""
    if size is None:
        shape: Tuple[int, ...] = ()
    elif isinstance(size, tuple):
        shape = tuple(operator.index(s) for s in size)
    else:
        shape = (operator.index(size),)
    if any(s < 0 for s in shape):
        raise ValueError(f"{prefix}size must not be negative, not {size!r}")
    return shape


def _generator(rng: Union[None, int, np.random.Generator]) -> np.random.Generator:
    """rng itself when it is a Generator, else a fresh one (seeded by an int)."""
    return rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)


def simulate(gamma: npt.ArrayLike, size: Union[None, int, Tuple[int, ...]] = None,
             rng: Union[None, int, np.random.Generator] = None, *,
             method: Literal["auto", "circulant", "exact"] = "auto", nobs: Optional[int] = None,
             threads: Optional[int] = None) -> FloatArray:
    """Draws of the Gaussian series N(0, T(γ)), exactly.

    ``method="circulant"``: by circulant embedding (Davies–Harte / Wood–Chan; see
    toeplitz_link.simulation), m standard normals from `rng` per draw and one FFT of size m ≥ 2(n − 1),
    O(n log n); exact in distribution where the embedding is nonnegative definite, else MatrixError.
    ``method="exact"``: independent standard normal noise from `rng` (n per draw), mapped by the
    Cholesky factor L of T = L Lᵀ (by the innovations, O(n²), in O(n) memory): ``x = L noise``.
    ``method="auto"`` (the default): circulant, and exact with an EmbeddingWarning where the
    embedding is not nonnegative definite (or the library has no FFT).

    Parameters
    ----------
    gamma : array_like, shape (n,) or longer with nobs
        The autocovariances.
    size : int or tuple of ints, optional
        The number of series: None gives one series of shape (n,), an int m an (m, n) array, a tuple s
        an array of shape s + (n,).
    rng : numpy.random.Generator or int, optional
        The source of the noise (default: a fresh ``numpy.random.default_rng()``); an int seeds one.
    method : {"auto", "circulant", "exact"}, optional
        How to draw (above). The same Generator state gives the same draws for one method.
    nobs : int, optional
        The length of a draw, n (default len(gamma)); the lags of gamma past n - 1 are then the
        model's continuation, which larger circulant embeddings use (the exact method ignores them).
    threads : int, optional
        Threads for this call.

    Returns
    -------
    x : ndarray, shape (n,), (size, n) or size + (n,)
        The draws.

    Raises
    ------
    ValueError, TypeError, MatrixError
        As `gaussian_loglik`; also a negative size.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> x = tl.simulate(tl.acf_fgn(0.7, 100), size=(2, 3), rng=np.random.default_rng(1))
    >>> x.shape
    (2, 3, 100)
    """
    shape = _draw_shape(size)
    if method not in ("auto", "circulant", "exact"):
        raise ValueError(f"method must be one of 'auto', 'circulant', 'exact', not {method!r}")
    generator = _generator(rng)
    n = np.shape(gamma)[0] if np.ndim(gamma) == 1 else 0
    if nobs is not None:
        nobs = operator.index(nobs)
        if not 0 <= nobs <= n:
            raise ValueError(f"nobs must be from 0 to len(gamma) = {n}, not {nobs}")
    m = int(np.prod(shape, dtype=np.int64)) if shape else 1
    length = n if nobs is None else nobs
    if m * length > _MAX_COUNT:
        raise ValueError(f"simulate: {m} series of {length} are more than the {_MAX_COUNT} values that the library takes")
    if method != "exact" and length > 0 and m > 0:
        from .simulation import circulant_draws  # the circulant path's own module
        row = np.ascontiguousarray(gamma, dtype=np.float64)
        drawn = circulant_draws(row, length, m, generator, threads, method)
        if isinstance(drawn, np.ndarray):
            return drawn.reshape(shape + (length,))
        fallback = drawn
    else:
        fallback = None
    if nobs is not None and np.ndim(gamma) == 1:
        gamma = np.asarray(gamma)[:nobs]
        n = nobs
    noise = generator.standard_normal((m, n)) if np.ndim(gamma) == 1 else np.empty((m, 0))
    status = _toolkit.simulate(gamma, noise, _threads(threads))
    _check(status, "simulate")
    if fallback is not None:
        from .simulation import EmbeddingWarning
        warnings.warn(fallback, EmbeddingWarning, stacklevel=2)
    return noise.reshape(shape + (noise.shape[1],))


# ---- Autocovariances of common models ------------------------------------------------------------

def acf_arma(ar: npt.ArrayLike, ma: npt.ArrayLike, n: int, sigma2: float = 1.0) -> FloatArray:
    """The autocovariances γ(0), ..., γ(n-1) of a stationary ARMA process.

    The process ``x[t] = sum_i ar[i] x[t-1-i] + eps[t] + sum_j ma[j] eps[t-1-j]``, Var eps = sigma2: the
    coefficients as written in the equation (statsmodels' ``arma_acovf`` takes the polynomials
    ``np.r_[1, -ar]`` and ``np.r_[1, ma]``).

    Parameters
    ----------
    ar : array_like, shape (p,)
        The autoregressive coefficients (may be empty).
    ma : array_like, shape (q,)
        The moving-average coefficients (may be empty).
    n : int
        The number of lags (0 or more).
    sigma2 : float, optional
        The innovation variance, Var eps (default 1).

    Returns
    -------
    gamma : ndarray, shape (n,)
        The autocovariances.

    Raises
    ------
    ValueError
        The AR part is not stationary (a root of 1 - sum ar[i] B^(i+1) on or inside the unit circle),
        sigma2 <= 0 or not finite, a NaN or infinity, a negative n, autocovariances that overflow.
    TypeError
        A complex or non-numeric input.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.acf_arma([0.5], [], 4)        # AR(1): phi^k / (1 - phi²)
    array([1.33333333, 0.66666667, 0.33333333, 0.16666667])
    >>> tl.acf_arma([], [0.5], 3, sigma2=2.0)   # MA(1): sigma2 (1 + theta²), sigma2 theta, 0
    array([2.5, 1. , 0. ])
    """
    if isinstance(n, bool):
        raise TypeError("n must be an int")
    gamma, status = _toolkit.acf_arma(ar, ma, float(sigma2), operator.index(n))
    if status == _NOT_FINITE and all(np.isfinite(np.asarray(v, dtype=float)).all() for v in (ar, ma, sigma2)):
        raise ValueError("acf_arma: the autocovariances overflow the doubles (the coefficients or sigma2 too large)")
    _check(status, "acf_arma", model=True)
    return gamma


def acf_fgn(H: float, n: int, sigma2: float = 1.0) -> FloatArray:
    """The autocovariances γ(0), ..., γ(n-1) of fractional Gaussian noise.

    ``γ(k) = sigma2 / 2 (|k + 1|^2H - 2 |k|^2H + |k - 1|^2H)``, the increments of fractional Brownian
    motion with Hurst exponent H (H = 1/2: white noise; H > 1/2: long memory).

    Parameters
    ----------
    H : float
        The Hurst exponent, 0 < H < 1.
    n : int
        The number of lags (0 or more).
    sigma2 : float, optional
        The variance γ(0) (default 1).

    Returns
    -------
    gamma : ndarray, shape (n,)
        The autocovariances.

    Raises
    ------
    ValueError
        H outside (0, 1), sigma2 <= 0, a NaN, or a negative n.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.acf_fgn(0.5, 3)
    array([1., 0., 0.])
    >>> tl.acf_fgn(0.75, 2, sigma2=2.0)  # 2^1.5 - 2 at lag 1
    array([2.        , 0.82842712])
    """
    if isinstance(n, bool):
        raise TypeError("n must be an int")
    gamma, status = _toolkit.acf_fgn(float(H), float(sigma2), operator.index(n))
    _check(status, "acf_fgn", model=True)
    return gamma


# ---- Threads ---------------------------------------------------------------------------------------

def set_threads(threads: Optional[int]) -> None:
    """Set the library's thread count for this process (None: back to the default, which is
    TOEPLITZ_THREADS or else the CPUs that the process may run on). A call's ``threads=`` keyword
    overrides it for that call. The answers are the same to the bit for every count.

    Raises
    ------
    ValueError
        A count outside 1 to 1024.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.set_threads(2); tl.get_threads()
    2
    >>> tl.set_threads(None)
    """
    count = 0 if threads is None else _threads(threads)
    if _toolkit.set_threads(count) != _SUCCESS:
        raise ValueError(f"threads must be a count from 1 to 1024 (or None), not {threads!r}")


def get_threads() -> int:
    """The number of threads that the library's parallel parts use in this process."""
    return _toolkit.threads()


def clear_cache() -> None:
    """Give back what the library keeps between calls: the superfast path's work blocks and FFT plans
    (bounded: at most 4 blocks of 1 GiB together, and 96 plan sizes). The next superfast call makes its
    own again. A superfast call that runs out of memory does this itself.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.clear_cache()
    """
    _toolkit.clear_caches()


# The hint of a MemoryError where "auto" took the superfast path.
_AUTO_MEMORY = ("the superfast path needs more memory than the process may have; method='levinson' "
                "takes O(n) memory and O(n^2) time")
