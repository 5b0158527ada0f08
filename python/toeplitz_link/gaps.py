# SPDX-License-Identifier: BSD-3-Clause
"""Series with missing values: the observed values' exact Gaussian likelihood, its gradient, GLS and
forecasts (``missing="exact"`` on `gaussian_loglik`, `gaussian_loglik_grad`, `gls` and `forecast`),
the interpolation of the missing values and conditioned draws of them.

A missing value is a NaN in the series, or True in a boolean ``mask=`` of the series' length (both
together: the union). The answers are those of the observed values' exact distribution
N(0, T_oo), T_oo the rows and columns of T(γ) at the observed times, by the full grid's Toeplitz
structure: with P = T⁻¹, M the missing times and x̃ the series with zeros there,

    log det T_oo = log det T + log det P_MM,   x_oᵀ T_oo⁻¹ x_o = x̃ᵀ P x̃ - bᵀ P_MM⁻¹ b,   b = (P x̃)_M,

and x_M | x_o ~ N(-P_MM⁻¹ b, P_MM⁻¹). One recursion on the full grid (Durbin–Levinson, or the superfast
one), P_MM from its generator (Gohberg–Semencul: m columns by FFT, or one pass each way per distinct
lag between two gaps, whichever costs less), then an m × m Cholesky: O(n² + m n log n + m³) at most on
the Levinson path, O(n log² n + m n log n + m³) on the superfast one. Up to ``MAX_GAPS`` (4096)
missing values.
"""

from __future__ import annotations

from typing import Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _toolkit
from ._types import MatrixError
from . import toolkit as _tk

__all__ = ["interpolate", "simulate_conditional", "MAX_GAPS"]

#: The most missing values that the functions take (the m × m Cholesky's bound).
MAX_GAPS = _toolkit.MAX_GAPS

FloatArray = npt.NDArray[np.float64]
_MISSING = ("raise", "exact")


def refuse_missing(z: npt.ArrayLike, function: str) -> None:
    """Raises the ValueError of ``missing="raise"`` naming the first NaN of z, if z has one."""
    values = np.asarray(z)
    if values.ndim != 1 or values.dtype.kind != "f":
        return
    where = np.flatnonzero(np.isnan(values))
    if where.size:
        raise ValueError(f"{function}: z[{where[0]}] is NaN, a missing value ({where.size} in all); pass "
                         f"missing=\"exact\" for the observed values' exact answer, or drop or fill them")


def _series(z: npt.ArrayLike, mask: Optional[npt.ArrayLike], missing: str, function: str,
            name: str = "z") -> Tuple[FloatArray, np.ndarray]:
    """The series as float64 and the missing indices (int32, increasing) from its NaNs and the mask."""
    if missing not in _MISSING:
        raise ValueError(f"{function}: missing must be \"raise\" or \"exact\", not {missing!r}")
    if missing == "raise" and mask is not None:
        raise ValueError(f"{function}: mask= marks missing values, which need missing=\"exact\"")
    values = np.asarray(z)
    if values.dtype.kind == "c":
        raise TypeError(f"{function}: {name} must be real, not complex")
    if values.dtype.kind not in "fiub":
        raise TypeError(f"{function}: {name} must be an array of reals, not of dtype {values.dtype}")
    if values.ndim != 1:
        raise ValueError(f"{function}: {name} must be 1-D, not of shape {values.shape}")
    values = np.ascontiguousarray(values, dtype=np.float64)
    gaps = np.isnan(values)
    if mask is not None:
        flags = np.asarray(mask)
        if flags.dtype != np.bool_:
            raise TypeError(f"{function}: mask must be an array of booleans (True: missing), not of dtype "
                            f"{flags.dtype}")
        if flags.shape != values.shape:
            raise ValueError(f"{function}: mask has shape {flags.shape}, but {name} has {values.shape}")
        gaps = gaps | flags
    index = np.flatnonzero(gaps).astype(np.int32)
    if values.size and index.size == values.size:
        raise ValueError(f"{function}: every value of {name} is missing: there is nothing to condition on")
    if index.size > MAX_GAPS:
        raise ValueError(f"{function}: {index.size} missing values are more than the {MAX_GAPS} that the exact "
                         f"route takes (its m x m Cholesky costs m³)")
    return values, index


def _check(status: int, function: str) -> None:
    if status == _tk._SINGULAR:
        text = (f"{function}: the covariance of the observed values is singular in floating point (the gaps "
                f"leave them determined by each other to the rounding)")
        if function == "gls":
            text += ", or X' T_oo^-1 X is singular (the observed rows of X are dependent)"
        raise MatrixError(text, status)
    _tk._check(status, function)


def _gamma(gamma: npt.ArrayLike) -> FloatArray:
    values = np.asarray(gamma)
    if values.dtype.kind == "c":
        raise TypeError("gamma must be real, not complex")
    if values.ndim != 1:
        raise ValueError(f"gamma must be 1-D, not of shape {values.shape}")
    return np.ascontiguousarray(values, dtype=np.float64)


# ---- The hooks of toolkit.py (missing="exact") ----------------------------------------------------

def loglik(gamma, z, *, mask, missing, method, refine, threads) -> float:
    values, index = _series(z, mask, missing, "gaussian_loglik")
    if refine:
        if index.size == 0:  # nothing missing: the complete-data call, which offers refinement
            return _tk.gaussian_loglik(gamma, values, method=method, refine=True, threads=threads)
        raise ValueError("gaussian_loglik: refine is not offered with missing values")
    value, status = _toolkit.gaps_loglik(_gamma(gamma), values, index, _tk._method(method), _tk._threads(threads))
    _check(status, "gaussian_loglik")
    return value


def loglik_grad(gamma, z, *, mask, missing, method, threads) -> Tuple[float, FloatArray]:
    values, index = _series(z, mask, missing, "gaussian_loglik_grad")
    value, grad, status = _toolkit.gaps_loglik_grad(_gamma(gamma), values, index, _tk._method(method),
                                                    _tk._threads(threads))
    _check(status, "gaussian_loglik_grad")
    return value, grad


def gls(gamma, z, X, *, mask, missing, threads) -> Tuple[FloatArray, float]:
    values, index = _series(z, mask, missing, "gls")
    design = np.asarray(X, dtype=np.float64)
    if design.ndim == 1:
        design = design[:, None]
    if design.ndim != 2 or design.shape[0] != values.size:
        raise ValueError(f"gls: X has shape {design.shape}, but z has length {values.size}")
    beta, value, status = _toolkit.gaps_gls(_gamma(gamma), values, index, np.ascontiguousarray(design),
                                            _tk.METHODS["auto"], _tk._threads(threads))
    _check(status, "gls")
    return beta, value


def forecast(gamma, z, h, *, mask, missing, threads) -> Tuple[FloatArray, FloatArray]:
    values, index = _series(z, mask, missing, "forecast")
    if isinstance(h, bool):
        raise TypeError("h must be an int")
    steps = int(np.asarray(h).item()) if np.ndim(h) == 0 else h
    if steps < 0:
        raise ValueError("forecast: h must not be negative")
    if index.size + steps > MAX_GAPS:
        raise ValueError(f"forecast: {index.size} missing values and {steps} steps are more than the {MAX_GAPS} "
                         f"that the exact route takes")
    mean, variance, status = _toolkit.gaps_forecast(_gamma(gamma), values, index, steps, _tk.METHODS["auto"],
                                                    _tk._threads(threads))
    _check(status, "forecast")
    return mean, variance


# ---- Interpolation and conditioned draws -----------------------------------------------------------

def interpolate(gamma: npt.ArrayLike, x: npt.ArrayLike, *, mask: Optional[npt.ArrayLike] = None,
                method: _tk.Method = "auto", threads: Optional[int] = None) -> Tuple[FloatArray, FloatArray]:
    """The missing values' conditional mean and variance given the observed ones (kriging).

    For x ~ N(0, T(γ)) with the values at the times M missing, ``E[x_M | x_o]`` and the diagonal of
    ``Cov(x_M | x_o)``, exactly: ``-P_MM⁻¹ b`` and ``P_MM⁻¹`` with P = T⁻¹ on the full grid and
    b = (P x̃)_M (see the module's text). O(n² + m n log n + m³) on the Levinson path.

    Parameters
    ----------
    gamma : array_like, shape (n,)
        The autocovariances.
    x : array_like, shape (n,)
        The series, NaN at the missing times.
    mask : array_like of bool, shape (n,), optional
        True at further missing times (their values in x are not read).
    method : {"auto", "levinson", "superfast"}, optional
        The full grid's recursion.
    threads : int, optional
        Threads for this call.

    Returns
    -------
    mean : ndarray, shape (m,)
        The conditional means, in the order of the missing times
        (``np.flatnonzero(np.isnan(x) | mask)``).
    variance : ndarray, shape (m,)
        The conditional variances.

    Raises
    ------
    ValueError
        Every value missing, more than `MAX_GAPS` missing, a mask of another length, an infinity.
    TypeError
        A complex or non-numeric input, a mask that is not boolean.
    MatrixError
        T(γ) not positive definite, or the observed values' covariance singular in floating point
        (a ``numpy.linalg.LinAlgError``).

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> gamma = 0.5 ** np.arange(3) / 0.75                  # AR(1), phi = 1/2
    >>> mean, variance = tl.interpolate(gamma, [2.0, np.nan, 2.0])
    >>> mean.round(12), variance.round(12)                # phi (x0 + x2) / (1 + phi²), 1 / (1 + phi²)
    (array([1.6]), array([0.8]))
    """
    values, index = _series(x, mask, "exact", "interpolate", "x")
    mean, variance, status = _toolkit.gaps_interpolate(_gamma(gamma), values, index, _tk._method(method),
                                                       _tk._threads(threads))
    _check(status, "interpolate")
    return mean, variance


def simulate_conditional(gamma: npt.ArrayLike, x: npt.ArrayLike, size: Union[None, int, Tuple[int, ...]] = None,
                         rng: Union[None, int, np.random.Generator] = None, *,
                         mask: Optional[npt.ArrayLike] = None, method: _tk.Method = "auto",
                         threads: Optional[int] = None) -> FloatArray:
    """Draws of the series with its missing values drawn from their distribution given the observed ones.

    Each draw keeps the observed values of x and fills the missing times with
    ``E[x_M | x_o] + L⁻ᵀ ξ``, P_MM = L Lᵀ, ξ independent standard normal from `rng`: exactly
    ``N(E[x_M | x_o], Cov(x_M | x_o))`` (multiple imputation). One factorisation serves every draw.

    Parameters
    ----------
    gamma : array_like, shape (n,)
        The autocovariances.
    x : array_like, shape (n,)
        The series, NaN at the missing times.
    size : int or tuple of ints, optional
        The number of draws: None gives one series of shape (n,), an int k a (k, n) array, a tuple s an
        array of shape s + (n,) (as `simulate`).
    rng : numpy.random.Generator or int, optional
        The source of the noise (default: a fresh ``numpy.random.default_rng()``); an int seeds one.
    mask, method, threads
        As in `interpolate`.

    Returns
    -------
    draws : ndarray, shape (n,), (size, n) or size + (n,)
        The completed series.

    Raises
    ------
    ValueError, TypeError, MatrixError
        As `interpolate`; also a negative size.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> x = np.array([1.0, np.nan, np.nan, 0.5])
    >>> draws = tl.simulate_conditional(tl.acf_arma([0.5], [], 4), x, size=3, rng=1)
    >>> draws.shape, bool((draws[:, [0, 3]] == [1.0, 0.5]).all())
    ((3, 4), True)
    """
    values, index = _series(x, mask, "exact", "simulate_conditional", "x")
    shape = _tk._draw_shape(size, "simulate_conditional: ")
    k = int(np.prod(shape, dtype=np.int64)) if shape else 1
    noise = _tk._generator(rng).standard_normal((k, index.size))
    draws, status = _toolkit.gaps_simulate(_gamma(gamma), values, index, noise, _tk._method(method),
                                           _tk._threads(threads))
    _check(status, "simulate_conditional")
    out = np.repeat(values[None, :], k, axis=0)
    out[:, index] = draws
    return out.reshape(shape + (values.size,))
