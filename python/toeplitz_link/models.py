# SPDX-License-Identifier: BSD-3-Clause
"""Covariance models of stationary series for `toeplitz_link.fit`: ARMA, ARFIMA, fractional Gaussian
noise, the Matérn family, white noise, sums of them and models from a Python callable.

A model knows its parameters (``param_names``, ``bounds``), maps them to the autocovariances
γ(0), ..., γ(n-1) (``acvf``) and to their Jacobian ∂γ/∂θ (``jacobian``, shape (k, n)), maps them to
unconstrained values and back for an optimiser (``untransform_params`` / ``transform_params``, as
statsmodels names them) and chooses starting values from a series (``start_params``). The
autocovariances and Jacobians of the built-in families are the library's (analytic, in C); this module
adds the parametrisations, the transforms and the starting values.
"""

from __future__ import annotations

import math
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _toolkit
from .toolkit import _check

__all__ = ["Model", "ARMA", "ARFIMA", "FGN", "Matern", "Exponential", "WhiteNoise", "Nugget", "Sum",
           "UserModel"]

FloatArray = npt.NDArray[np.float64]

#: The largest ARMA or ARFIMA order (p or q) that a model takes: the transforms and the starting
#: values cost O(order²) in Python, and the library's recursions are meant for short polynomials.
MAX_ORDER = 64
#: The relative step of the central differences of a `UserModel` without a Jacobian: about the cube
#: root of the double's epsilon, which balances truncation (h²) and rounding (eps / h).
USER_DIFF_STEP = 6e-6
#: The largest |u| that the transforms take: beyond it tanh-like maps round to their bounds.
_MAX_UNCONSTRAINED = 1e8


def _library(name: str):
    """The library's function `name` of the _toolkit module, with a clear error where this build
    lacks it."""
    function = getattr(_toolkit, name, None)
    if function is None:
        raise NotImplementedError(f"this build of the library has no {name} (the models' autocovariances "
                                  "and Jacobians are the library's; rebuild the package)")
    return function


def _call_model(name: str, *args) -> Tuple[FloatArray, Optional[FloatArray]]:
    result = _library(name)(*args)
    if len(result) == 3:  # (gamma, jac, status)
        gamma, jac, status = result
        _check(int(status), name, model=True)
    else:
        gamma, jac = result
    return np.asarray(gamma, dtype=np.float64), (None if jac is None else np.asarray(jac, dtype=np.float64))


# ---- Transforms ----------------------------------------------------------------------------------
# Each parameter block has a map from R^m onto its feasible set; the optimiser works on R^m.

def _to_unit(u: FloatArray) -> Tuple[FloatArray, FloatArray]:
    """r = u / sqrt(1 + u²) in (-1, 1) and dr/du (Monahan's map, as statsmodels uses it)."""
    s = 1.0 + u * u
    return u / np.sqrt(s), s ** -1.5


def _from_unit(r: FloatArray) -> FloatArray:
    return r / np.sqrt(1.0 - r * r)


def pacf_to_ar(r: npt.ArrayLike) -> Tuple[FloatArray, FloatArray]:
    """The AR coefficients with partial autocorrelations r (Durbin–Levinson), and their Jacobian.

    ``phi_k[j] = phi_{k-1}[j] - r_k phi_{k-1}[k-j]``, ``phi_k[k] = r_k`` (Monahan 1984; Barndorff-Nielsen
    & Schou 1973): every r in (-1, 1)^p gives a stationary AR(p) polynomial and every stationary one
    has such an r. Returns (phi, dphi/dr) of shapes (p,), (p, p)."""
    r = np.asarray(r, dtype=np.float64)
    p = r.size
    phi = np.zeros(0)
    dphi = np.zeros((0, p))
    for k in range(p):
        new = np.empty(k + 1)
        dnew = np.zeros((k + 1, p))
        new[:k] = phi - r[k] * phi[::-1]
        dnew[:k] = dphi - r[k] * dphi[::-1]
        dnew[:k, k] -= phi[::-1]
        new[k] = r[k]
        dnew[k, k] = 1.0
        phi, dphi = new, dnew
    return phi, dphi


def ar_to_pacf(phi: npt.ArrayLike) -> FloatArray:
    """The partial autocorrelations of a stationary AR polynomial (the step-down recursion, the inverse
    of `pacf_to_ar`). Raises ValueError for a polynomial that is not stationary."""
    phi = np.array(phi, dtype=np.float64)
    p = phi.size
    r = np.empty(p)
    for k in range(p - 1, -1, -1):
        rk = phi[k]
        if not abs(rk) < 1.0:
            raise ValueError("the AR polynomial is not stationary (a partial autocorrelation outside (-1, 1))")
        r[k] = rk
        phi = (phi[:k] + rk * phi[:k][::-1]) / (1.0 - rk * rk)
    return r


class _Block:
    """A block of parameters and its map from unconstrained values: kind is "ar" (stationary AR
    coefficients), "ma" (invertible MA coefficients), "interval" (lo, hi), "lower" (lo, inf), "upper"
    (-inf, hi) or "free"."""

    def __init__(self, kind: str, size: int = 1, lo: float = -math.inf, hi: float = math.inf):
        self.kind, self.size, self.lo, self.hi = kind, size, lo, hi

    def forward(self, u: FloatArray) -> Tuple[FloatArray, FloatArray]:
        """(params, d params / d u) of the block."""
        u = np.clip(u, -_MAX_UNCONSTRAINED, _MAX_UNCONSTRAINED)
        if self.kind in ("ar", "ma"):
            r, dr = _to_unit(u)
            phi, dphi = pacf_to_ar(r)
            sign = 1.0 if self.kind == "ar" else -1.0
            return sign * phi, sign * dphi * dr[None, :]
        if self.kind == "interval":
            w = self.hi - self.lo
            e = 0.5 * (1.0 + np.tanh(0.5 * u))  # the logistic function, without overflow
            return self.lo + w * e, np.diag(w * e * (1.0 - e))
        if self.kind == "lower":
            e = np.exp(np.minimum(u, 700.0))
            return self.lo + e, np.diag(e)
        if self.kind == "upper":
            e = np.exp(np.minimum(u, 700.0))
            return self.hi - e, np.diag(-e)
        return u.copy(), np.eye(u.size)

    def inverse(self, p: FloatArray) -> FloatArray:
        if self.kind in ("ar", "ma"):
            sign = 1.0 if self.kind == "ar" else -1.0
            return _from_unit(ar_to_pacf(sign * p))
        if self.kind == "interval":
            e = (p - self.lo) / (self.hi - self.lo)
            return np.log(e) - np.log1p(-e)
        if self.kind == "lower":
            return np.log(p - self.lo)
        if self.kind == "upper":
            return np.log(self.hi - p)
        return p.copy()

    def bounds(self) -> List[Tuple[float, float]]:
        if self.kind in ("ar", "ma"):
            return [(-math.inf, math.inf)] * self.size  # the set is not a box: see the transform
        return [(self.lo, self.hi)] * self.size


def _sample_acvf(x: FloatArray, lags: int) -> FloatArray:
    """The biased sample autocovariances of x (by FFT), lags 0..lags: positive definite, so its
    Yule–Walker solutions are stationary."""
    n = x.size
    m = 1 << max(1, int(2 * n - 1).bit_length())
    f = np.fft.rfft(x - x.mean(), m)
    c = np.fft.irfft(f * np.conj(f), m)[:lags + 1] / n
    return c


def _yule_walker(c: FloatArray, p: int) -> FloatArray:
    """The AR(p) coefficients of the autocovariances c (Durbin–Levinson on c[0..p])."""
    if p == 0:
        return np.zeros(0)
    r = np.empty(p)
    phi = np.zeros(0)
    v = c[0]
    for k in range(p):
        a = (c[k + 1] - np.dot(phi, c[k:0:-1])) / v if v > 0 else 0.0
        a = float(np.clip(a, -0.99, 0.99))
        r[k] = a
        phi = np.append(phi - a * phi[::-1], a)
        v *= 1.0 - a * a
    return phi


# ---- Models ------------------------------------------------------------------------------------

class Model:
    """A covariance model of a stationary series (the base of every model).

    Attributes
    ----------
    param_names : tuple of str
        The parameters' names, in the order of every parameter vector.
    scale : int or None
        The index of a pure scale parameter (γ(θ) = sigma2 · γ(θ with sigma2 = 1)), which `fit`
        profiles out; None where there is none (sums, nuggets, user models).
    """

    param_names: Tuple[str, ...] = ()
    scale: Optional[int] = None
    name = "model"

    def _blocks(self) -> List[_Block]:
        raise NotImplementedError

    def _acvf_jac(self, params: FloatArray, n: int, jac: bool) -> Tuple[FloatArray, Optional[FloatArray]]:
        raise NotImplementedError

    def _params(self, params: npt.ArrayLike) -> FloatArray:
        p = np.asarray(params, dtype=np.float64).reshape(-1)
        if p.size != len(self.param_names):
            raise ValueError(f"{self!r} takes {len(self.param_names)} parameters ({', '.join(self.param_names)}), "
                             f"got {p.size}")
        if not np.all(np.isfinite(p)):
            raise ValueError(f"{self!r}: parameters must be finite, got {self.format_params(p)}")
        return p

    @property
    def k_params(self) -> int:
        return len(self.param_names)

    @property
    def bounds(self) -> List[Tuple[float, float]]:
        """(lower, upper) of each parameter (infinite where unbounded; the ARMA sets are the
        stationary and invertible regions, which the transform keeps)."""
        return [b for block in self._blocks() for b in block.bounds()]

    def acvf(self, params: npt.ArrayLike, n: int) -> FloatArray:
        """The autocovariances γ(0), ..., γ(n-1) at `params`."""
        return self._acvf_jac(self._params(params), _count(n), False)[0]

    def jacobian(self, params: npt.ArrayLike, n: int) -> FloatArray:
        """∂γ(k)/∂θ_i, shape (k_params, n), in the order of `param_names`."""
        return self._acvf_jac(self._params(params), _count(n), True)[1]

    def acvf_jacobian(self, params: npt.ArrayLike, n: int) -> Tuple[FloatArray, FloatArray]:
        """Both at once: (γ, ∂γ/∂θ)."""
        return self._acvf_jac(self._params(params), _count(n), True)

    def transform_params(self, unconstrained: npt.ArrayLike) -> FloatArray:
        """The parameters of unconstrained values (any real vector maps into the feasible set)."""
        return self._transform(np.asarray(unconstrained, dtype=np.float64))[0]

    def transform_jacobian(self, unconstrained: npt.ArrayLike) -> FloatArray:
        """d params / d unconstrained, shape (k, k) (block diagonal)."""
        return self._transform(np.asarray(unconstrained, dtype=np.float64))[1]

    def untransform_params(self, params: npt.ArrayLike) -> FloatArray:
        """The unconstrained values of feasible parameters (the inverse of `transform_params`)."""
        p = self._params(params)
        out, at = [], 0
        with np.errstate(divide="ignore", invalid="ignore"):  # a bound itself: checked below
            for block in self._blocks():
                out.append(block.inverse(p[at:at + block.size]))
                at += block.size
        u = np.concatenate(out) if out else np.zeros(0)
        if not np.all(np.isfinite(u)):
            raise ValueError(f"{self!r}: the parameters {self.format_params(p)} are on or outside the bounds")
        return u

    def _transform(self, u: FloatArray) -> Tuple[FloatArray, FloatArray]:
        k = self.k_params
        if u.shape != (k,):
            raise ValueError(f"{self!r} takes {k} unconstrained values, got shape {u.shape}")
        p, d, at = np.empty(k), np.zeros((k, k)), 0
        for block in self._blocks():
            p[at:at + block.size], d[at:at + block.size, at:at + block.size] = block.forward(u[at:at + block.size])
            at += block.size
        return p, d

    def start_params(self, x: npt.ArrayLike) -> FloatArray:
        """Starting values for a fit to the (demeaned) series x."""
        raise NotImplementedError

    def format_params(self, params: npt.ArrayLike) -> str:
        return ", ".join(f"{name}={value:.6g}" for name, value in zip(self.param_names, np.ravel(params)))

    def min_nobs(self) -> int:
        """The shortest series that a fit takes: more values than parameters."""
        return self.k_params + 1

    def __add__(self, other: "Model") -> "Model":
        if not isinstance(other, Model):
            return NotImplemented
        return Sum(self, other)


def _count(n) -> int:
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"n must be an int, not {type(n).__name__}")
    if n < 0:
        raise ValueError(f"n must not be negative, not {n}")
    return int(n)


def _order(value, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= MAX_ORDER:
        raise ValueError(f"{what} must be from 0 to {MAX_ORDER}, not {value}")
    return int(value)


class ARMA(Model):
    """The ARMA(p, q) process ``x[t] = sum_i ar[i] x[t-i] + eps[t] + sum_j ma[j] eps[t-j]``, Var eps =
    sigma2 (the convention of `toeplitz_link.acf_arma`, statsmodels' and R's signs).

    Parameters ``ar.L1``, ..., ``ar.Lp``, ``ma.L1``, ..., ``ma.Lq``, ``sigma2``. The transform keeps the AR
    part stationary and the MA part invertible through their partial autocorrelations (Monahan 1984;
    Jones 1980), as statsmodels and R do; the starting values are Hannan–Rissanen's (Yule–Walker for a
    pure AR).

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.ARMA(1, 1).param_names
    ('ar.L1', 'ma.L1', 'sigma2')
    """

    name = "arma"

    def __init__(self, p: int = 0, q: int = 0):
        self.p, self.q = _order(p, "p"), _order(q, "q")
        self.param_names = tuple(f"ar.L{i}" for i in range(1, self.p + 1)) + tuple(
            f"ma.L{j}" for j in range(1, self.q + 1)) + ("sigma2",)
        self.scale = self.p + self.q

    def __repr__(self):
        return f"ARMA({self.p}, {self.q})"

    def _blocks(self):
        return [_Block("ar", self.p), _Block("ma", self.q), _Block("lower", 1, 0.0)]

    def _acvf_jac(self, params, n, jac):
        ar, ma, sigma2 = params[:self.p], params[self.p:self.p + self.q], params[-1]
        return _call_model("model_arma", ar, ma, float(sigma2), n, bool(jac))

    def start_params(self, x):
        x = np.asarray(x, dtype=np.float64)
        ar, ma, sigma2 = _hannan_rissanen(x, self.p, self.q)
        return np.concatenate([ar, ma, [sigma2]])


def _feasible(ar: FloatArray, ma: FloatArray) -> bool:
    try:
        ar_to_pacf(ar)
        ar_to_pacf(-ma)
        return True
    except ValueError:
        return False


def _hannan_rissanen(x: FloatArray, p: int, q: int) -> Tuple[FloatArray, FloatArray, float]:
    """Starting values of an ARMA(p, q) from a demeaned series: Yule–Walker for q = 0, else the
    Hannan–Rissanen regression (a long autoregression's residuals as the lagged innovations; Hannan &
    Rissanen 1982, Brockwell & Davis §5.1.4). Falls back to zeros where the result is not stationary
    and invertible."""
    n = x.size
    c = _sample_acvf(x, max(p, 1) + 1)
    var = float(c[0]) if c[0] > 0 else 1.0
    if q == 0:
        ar = _yule_walker(c, p)
        return ar, np.zeros(0), var * float(np.prod(1.0 - ar_to_pacf(ar) ** 2)) if p else var
    m = min(max(p + q + 1, int(round(10.0 * math.log10(max(n, 10))))), (n - 1) // 3)
    ar, ma = np.zeros(p), np.zeros(q)
    if m >= 1 and n - m - q > 2 * (p + q):
        long = _yule_walker(_sample_acvf(x, m), m)
        e = x.copy()
        for i in range(m):
            e[m:] -= long[i] * x[m - 1 - i:n - 1 - i]
        start = m + max(p, q)
        rows = [x[start - i:n - i] for i in range(1, p + 1)] + [e[start - j:n - j] for j in range(1, q + 1)]
        A = np.column_stack(rows)
        coef, *_ = np.linalg.lstsq(A, x[start:], rcond=None)
        if np.all(np.isfinite(coef)) and _feasible(coef[:p], coef[p:]):
            ar, ma = coef[:p], coef[p:]
    sigma2 = var / max(float(np.sum(_arma_psi2(ar, ma))), 1e-12)
    return ar, ma, sigma2


def _arma_psi2(ar: FloatArray, ma: FloatArray, terms: int = 200) -> FloatArray:
    """ψ_j² of the MA(∞) form, for a rough innovation variance from γ(0) = sigma2 Σ ψ_j²."""
    psi = np.zeros(terms)
    psi[0] = 1.0
    for j in range(1, terms):
        v = ma[j - 1] if j - 1 < ma.size else 0.0
        v += sum(ar[i] * psi[j - 1 - i] for i in range(min(ar.size, j)))
        psi[j] = v
    return psi ** 2


class ARFIMA(Model):
    """The ARFIMA(p, d, q) process: (1 - B)^d x is ARMA(p, q) in the convention of `ARMA`, with the
    fractional order d in (-1/2, 1/2) estimated (long memory for d > 0).

    Parameters ``ar.L1``, ..., ``ar.Lp``, ``d``, ``ma.L1``, ..., ``ma.Lq``, ``sigma2``; the autocovariances
    are the library's, exact (not a truncated series).

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.ARFIMA(1, 1).param_names
    ('ar.L1', 'd', 'ma.L1', 'sigma2')
    """

    name = "arfima"
    #: How close to ±1/2 the transform lets d come: at the bounds the series is not stationary.
    D_BOUND = 0.5

    def __init__(self, p: int = 0, q: int = 0):
        self.p, self.q = _order(p, "p"), _order(q, "q")
        self.param_names = tuple(f"ar.L{i}" for i in range(1, self.p + 1)) + ("d",) + tuple(
            f"ma.L{j}" for j in range(1, self.q + 1)) + ("sigma2",)
        self.scale = self.p + self.q + 1

    def __repr__(self):
        return f"ARFIMA({self.p}, d, {self.q})"

    def _blocks(self):
        return [_Block("ar", self.p), _Block("interval", 1, -self.D_BOUND, self.D_BOUND), _Block("ma", self.q),
                _Block("lower", 1, 0.0)]

    def _acvf_jac(self, params, n, jac):
        p, q = self.p, self.q
        return _call_model("model_arfima", params[:p], float(params[p]), params[p + 1:p + 1 + q],
                           float(params[-1]), n, bool(jac))

    def start_params(self, x):
        x = np.asarray(x, dtype=np.float64)
        c = _sample_acvf(x, 1)
        rho = float(c[1] / c[0]) if c[0] > 0 else 0.0
        d = float(np.clip(rho / (1.0 + rho), -0.3, 0.3))  # ARFIMA(0, d, 0): rho(1) = d / (1 - d)
        ar, ma, _ = _hannan_rissanen(x, self.p, self.q)
        var = float(c[0]) if c[0] > 0 else 1.0
        psi2 = max(float(np.sum(_arma_psi2(ar, ma))), 1e-12)
        sigma2 = var * math.gamma(1.0 - d) ** 2 / math.gamma(1.0 - 2.0 * d) / psi2
        # The ARMA part shrunk towards zero, its roots moved outwards (ar_i / 2^i): d takes up some of
        # the short memory that the ARMA start alone would explain.
        ar = ar * 0.5 ** np.arange(1, ar.size + 1)
        ma = ma * 0.5 ** np.arange(1, ma.size + 1)
        return np.concatenate([ar, [d], ma, [sigma2]])


class FGN(Model):
    """Fractional Gaussian noise of Hurst exponent H in (0, 1) and variance sigma2 (the toolkit's
    `acf_fgn`). Parameters ``H``, ``sigma2``.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.FGN().acvf([0.5, 2.0], 3)
    array([2., 0., 0.])
    """

    name = "fgn"
    param_names = ("H", "sigma2")
    scale = 1

    def __repr__(self):
        return "FGN()"

    def _blocks(self):
        return [_Block("interval", 1, 0.0, 1.0), _Block("lower", 1, 0.0)]

    def _acvf_jac(self, params, n, jac):
        return _call_model("model_fgn", float(params[0]), float(params[1]), n, bool(jac))

    def start_params(self, x):
        c = _sample_acvf(np.asarray(x, dtype=np.float64), 1)
        rho = float(np.clip(c[1] / c[0], -0.45, 0.9)) if c[0] > 0 else 0.0
        H = float(np.clip(0.5 * (math.log2(1.0 + rho) + 1.0), 0.05, 0.95))  # rho(1) = 2^(2H-1) - 1
        return np.array([H, float(c[0]) if c[0] > 0 else 1.0])


class Matern(Model):
    """The Matérn covariance sampled at unit spacing, with range and smoothness nu and variance
    sigma2 (the library's parametrisation: see ``toeplitz_link._toolkit.model_matern``).

    Parameters
    ----------
    nu : float, optional
        A fixed smoothness (nu = 1/2 is the exponential covariance); None (default) estimates it.

    Parameters ``range``, (``nu``,) ``sigma2``.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.Matern().param_names, tl.Matern(nu=1.5).param_names
    (('range', 'nu', 'sigma2'), ('range', 'sigma2'))
    """

    name = "matern"
    #: The largest smoothness that the transform reaches: beyond it the covariance is numerically the
    #: Gaussian one and the likelihood flat in nu.
    MAX_NU = 50.0

    def __init__(self, nu: Optional[float] = None):
        if nu is not None:
            nu = float(nu)
            if not 0.0 < nu <= self.MAX_NU:
                raise ValueError(f"nu must be in (0, {self.MAX_NU}], not {nu}")
        self.nu = nu
        self.param_names = ("range", "sigma2") if nu is not None else ("range", "nu", "sigma2")
        self.scale = len(self.param_names) - 1

    def __repr__(self):
        return "Matern()" if self.nu is None else f"Matern(nu={self.nu!r})"

    def _blocks(self):
        blocks = [_Block("lower", 1, 0.0)]
        if self.nu is None:
            blocks.append(_Block("interval", 1, 0.0, self.MAX_NU))
        return blocks + [_Block("lower", 1, 0.0)]

    def _acvf_jac(self, params, n, jac):
        nu = self.nu if self.nu is not None else float(params[1])
        gamma, J = _call_model("model_matern", float(params[0]), nu, float(params[-1]), n, bool(jac))
        if J is not None and self.nu is not None:
            J = J[[0, 2]]  # nu is fixed: not a parameter
        return gamma, J

    def start_params(self, x):
        c = _sample_acvf(np.asarray(x, dtype=np.float64), 1)
        rho = float(np.clip(c[1] / c[0], 0.05, 0.95)) if c[0] > 0 else 0.5
        start = [-1.0 / math.log(rho)]  # the exponential case: rho(1) = exp(-1 / range)
        if self.nu is None:
            start.append(0.5)
        return np.array(start + [float(c[0]) if c[0] > 0 else 1.0])


def Exponential() -> Matern:
    """The exponential covariance sigma2 exp(-k / range): the Matérn model with nu = 1/2."""
    return Matern(nu=0.5)


class WhiteNoise(Model):
    """White noise of variance sigma2 (``sigma2`` alone; ``nugget`` when it is added to another
    model)."""

    name = "white"
    param_names = ("sigma2",)
    scale = 0

    def __repr__(self):
        return "WhiteNoise()"

    def _blocks(self):
        return [_Block("lower", 1, 0.0)]

    def _acvf_jac(self, params, n, jac):
        gamma = np.zeros(n)
        if n:
            gamma[0] = params[0]
        J = None
        if jac:
            J = np.zeros((1, n))
            if n:
                J[0, 0] = 1.0
        return gamma, J

    def start_params(self, x):
        v = float(np.var(np.asarray(x, dtype=np.float64)))
        return np.array([v if v > 0 else 1.0])


class Sum(Model):
    """The sum of two independent series' models: γ = γ_a + γ_b, the parameters of a then those of b.

    Names that both have get the component's name as a prefix (``fgn.sigma2``, ``arma.sigma2``); a
    white-noise component's ``sigma2`` is called ``nugget``. Neither scale is profiled out in a fit.
    """

    name = "sum"

    def __init__(self, a: Model, b: Model):
        if not isinstance(a, Model) or not isinstance(b, Model):
            raise TypeError("a sum takes two models")
        self.a, self.b = a, b
        names_a, names_b = self._names(a), self._names(b)
        clash = set(names_a) & set(names_b)
        if clash:
            names_a = [f"{a.name}.{v}" if v in clash else v for v in names_a]
            names_b = [f"{b.name}.{v}" if v in clash else v for v in names_b]
            if set(names_a) & set(names_b):
                names_b = [f"2.{v}" for v in names_b]
        self.param_names = tuple(names_a) + tuple(names_b)
        self.scale = None

    @staticmethod
    def _names(m: Model) -> List[str]:
        return ["nugget"] if isinstance(m, WhiteNoise) else list(m.param_names)

    def __repr__(self):
        return f"{self.a!r} + {self.b!r}"

    def _blocks(self):
        return self.a._blocks() + self.b._blocks()

    def _acvf_jac(self, params, n, jac):
        ka = self.a.k_params
        ga, Ja = self.a._acvf_jac(params[:ka], n, jac)
        gb, Jb = self.b._acvf_jac(params[ka:], n, jac)
        return ga + gb, (np.vstack([Ja, Jb]) if jac else None)

    def start_params(self, x):
        # Each component takes half of the variance: the scales of the components' own starts halved.
        sa, sb = self.a.start_params(x), self.b.start_params(x)
        for m, s in ((self.a, sa), (self.b, sb)):
            if m.scale is not None:
                s[m.scale] *= 0.5
        return np.concatenate([sa, sb])

    def min_nobs(self):
        return self.k_params + 1


def Nugget(model: Model) -> Sum:
    """`model` plus white noise (a nugget, parameter ``nugget``): the same as ``model + WhiteNoise()``."""
    return Sum(model, WhiteNoise())


class UserModel(Model):
    """A model from a Python callable ``acvf(theta, n) -> gamma`` (shape (n,)).

    Parameters
    ----------
    acvf : callable
        ``acvf(theta, n)``: the autocovariances γ(0), ..., γ(n-1) at the parameters theta (a float64
        array in the order of `param_names`).
    jacobian : callable, optional
        ``jacobian(theta, n)``: ∂γ/∂θ, shape (k, n). Without it the Jacobian is taken by central
        differences of `acvf` (a relative step of `USER_DIFF_STEP`, two calls of acvf per parameter),
        accurate to about 1e-10 relative on smooth models rather than to the last digits.
    param_names : sequence of str
        The parameters' names.
    bounds : sequence of (lower, upper), optional
        Each parameter's bounds (None or ±inf where unbounded; default: all unbounded); the fit maps
        them away by a logistic, exponential or identity transform.
    start : array_like, optional
        Starting values for a fit (default: the middle of a bounded interval, lower + 1 or upper - 1,
        else 0); `fit`'s start= overrides them.

    A callable whose γ is not positive definite at some parameters makes the fit raise a ValueError
    naming them.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> ar1 = tl.UserModel(lambda t, n: t[1] * t[0] ** np.arange(n) / (1 - t[0] ** 2),
    ...                    param_names=["phi", "sigma2"], bounds=[(-1, 1), (0, None)], start=[0.0, 1.0])
    >>> ar1.acvf([0.5, 1.0], 3).round(6)
    array([1.333333, 0.666667, 0.333333])
    """

    name = "user"

    def __init__(self, acvf: Callable, jacobian: Optional[Callable] = None, *, param_names: Sequence[str],
                 bounds: Optional[Sequence[Tuple[Optional[float], Optional[float]]]] = None,
                 start: Optional[npt.ArrayLike] = None):
        if not callable(acvf) or (jacobian is not None and not callable(jacobian)):
            raise TypeError("acvf (and jacobian, when given) must be callables of (theta, n)")
        self.param_names = tuple(str(v) for v in param_names)
        k = len(self.param_names)
        if k == 0 or len(set(self.param_names)) != k:
            raise ValueError("param_names must name at least one parameter, each once")
        bounds = [(None, None)] * k if bounds is None else list(bounds)
        if len(bounds) != k:
            raise ValueError(f"bounds must have one (lower, upper) for each of the {k} parameters")
        self._bound_blocks = []
        for (lo, hi), nm in zip(bounds, self.param_names):
            lo = -math.inf if lo is None else float(lo)
            hi = math.inf if hi is None else float(hi)
            if not lo < hi or math.isnan(lo) or math.isnan(hi):
                raise ValueError(f"the bounds of {nm} must have lower < upper, not ({lo}, {hi})")
            kind = ("interval" if math.isfinite(hi) else "lower") if math.isfinite(lo) else (
                "upper" if math.isfinite(hi) else "free")
            self._bound_blocks.append(_Block(kind, 1, lo, hi))
        self._user_acvf, self._user_jac = acvf, jacobian
        self._start = None if start is None else self._params(start)
        self.scale = None

    def __repr__(self):
        return f"UserModel({', '.join(self.param_names)})"

    def _blocks(self):
        return self._bound_blocks

    def _gamma(self, params, n):
        gamma = np.asarray(self._user_acvf(params.copy(), n), dtype=np.float64)
        if gamma.shape != (n,):
            raise ValueError(f"{self!r}: acvf(theta, {n}) returned shape {gamma.shape}, not ({n},)")
        if not np.all(np.isfinite(gamma)):
            raise ValueError(f"{self!r}: acvf returned a NaN or infinity at {self.format_params(params)}")
        return gamma

    def _acvf_jac(self, params, n, jac):
        gamma = self._gamma(params, n)
        if not jac:
            return gamma, None
        k = self.k_params
        if self._user_jac is not None:
            J = np.asarray(self._user_jac(params.copy(), n), dtype=np.float64)
            if J.shape != (k, n):
                raise ValueError(f"{self!r}: jacobian(theta, {n}) returned shape {J.shape}, not ({k}, {n})")
            return gamma, J
        J = np.empty((k, n))
        for i, block in enumerate(self._bound_blocks):
            h = USER_DIFF_STEP * max(abs(params[i]), 1.0)
            up, down = params.copy(), params.copy()
            # Within the bounds: at most half way to a finite bound.
            up[i] = params[i] + (min(h, 0.5 * (block.hi - params[i])) if math.isfinite(block.hi) else h)
            down[i] = params[i] - (min(h, 0.5 * (params[i] - block.lo)) if math.isfinite(block.lo) else h)
            J[i] = (self._gamma(up, n) - self._gamma(down, n)) / (up[i] - down[i])
        return gamma, J

    def start_params(self, x):
        if self._start is not None:
            return self._start.copy()
        start = []
        for b in self._bound_blocks:
            start.append(0.5 * (b.lo + b.hi) if b.kind == "interval" else b.lo + 1.0 if b.kind == "lower"
                         else b.hi - 1.0 if b.kind == "upper" else 0.0)
        return np.array(start)
