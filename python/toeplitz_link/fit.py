# SPDX-License-Identifier: BSD-3-Clause
"""Exact maximum-likelihood fits of the covariance models of `toeplitz_link.models` to a series, and
their results (estimates, standard errors, information criteria, forecasts, simulation, residuals).

The likelihood is the exact Gaussian one (the library's Durbin–Levinson or superfast path, never a
conditional sum of squares or a Whittle approximation). The mean or the regression coefficients β (by
GLS) and, for models with a pure scale, sigma2 are profiled out in closed form, so the optimiser
(SciPy's L-BFGS-B or BFGS) sees only the shape parameters, on unconstrained values, with the analytic
score: ∂ℓ/∂γ from the library times the model's Jacobian ∂γ/∂θ times the transform's Jacobian (the
envelope theorem carries the profiling: at β̂ and sigma2-hat their own derivatives vanish).
"""

from __future__ import annotations

import math
from typing import Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _toolkit, toolkit
from ._types import MatrixError
from .models import Model, ARMA

__all__ = ["fit", "FitResults"]

FloatArray = npt.NDArray[np.float64]

#: The optimiser's iteration limit.
MAX_ITERATIONS = 1000
#: The optimiser's largest tolerance on the projected gradient of the log-likelihood per observation in
#: the preconditioned parameters (smaller for long series: see fit).
GRADIENT_TOLERANCE = 1e-6
#: The objective's value (-ℓ/n) at a trial point where the model has no positive definite
#: autocovariances.
INFEASIBLE_VALUE = 1e10
#: The step of the forward differences of the profile score that precondition the optimiser.
PRECONDITION_STEP = 1e-3
#: The relative step of the central differences of the analytic score that give the observed
#: information (about the cube root of the double's epsilon: truncation h², rounding eps / h).
HESSIAN_STEP = 1e-4
#: The length from which forecasts come from one solve (the superfast path's, O(n log² n)) rather than
#: from the O(n²) Durbin–Levinson innovations: about where the two paths cross.
FORECAST_SOLVE_MIN = 20000
#: The normal quantile of a two-sided 95 % interval.
_Z975 = 1.959963984540054
_LOG_2PI = math.log(2.0 * math.pi)
_OPTIMIZERS = ("L-BFGS-B", "BFGS")
_COV_TYPES = ("observed", "expected", "none")


def _score_gamma(gamma: FloatArray, z: FloatArray, J: FloatArray, method: str, threads) -> Tuple[float, FloatArray]:
    """The log-likelihood of z ~ N(0, T(γ)) and its score J ∂ℓ/∂γ (the library's gaussian_score
    where this build has it)."""
    score = getattr(_toolkit, "gaussian_score", None)
    if score is not None:
        result = score(gamma, z, J, toolkit._method(method), toolkit._threads(threads))
        if len(result) == 3:
            toolkit._check(int(result[2]), "gaussian_score")
        return float(result[0]), np.asarray(result[1])
    loglik, grad = toolkit.gaussian_loglik_grad(gamma, z, method=method, threads=threads)
    return loglik, J @ grad


class _Problem:
    """The data, the design and the model of one fit, and the profile log-likelihood over the
    unconstrained shape parameters, on the Toeplitz likelihood of the library (any model)."""

    path = "toeplitz"

    def __init__(self, model: Model, x: FloatArray, design: Optional[FloatArray], offset: float, method: str,
                 threads):
        self.model, self.x, self.design, self.offset = model, x, design, offset
        self.method, self.threads = method, threads
        self.n = x.size
        k = model.k_params
        self.scale = model.scale
        self.shape = [i for i in range(k) if i != self.scale]
        self.evaluations = 0
        self._cache = {}

    # The covariance parameters of unconstrained shape values u (sigma2 = 1 where it is a scale).
    def _params(self, u: FloatArray) -> Tuple[FloatArray, FloatArray]:
        full = np.zeros(self.model.k_params)
        full[self.shape] = u
        params, dparams = self.model._transform(full)
        if self.scale is not None:
            params[self.scale] = 1.0
        return params, dparams[np.ix_(self.shape, self.shape)]

    def _gamma(self, params: FloatArray, jac: bool):
        try:
            return self.model._acvf_jac(params, self.n, jac)
        except ValueError as error:
            raise ValueError(f"{self.model!r} at {self.model.format_params(params)}: {error}") from None

    def solve_mean(self, gamma: FloatArray):
        """(z, u, beta, V): the residual z = x - offset - D β̂ of the GLS estimate β̂ under T(γ), u = T⁻¹z
        and V = T⁻¹D, from one solve with the columns [x - offset, D] (β̂ = (DᵀV)⁻¹ Dᵀ T⁻¹x)."""
        y = self.x - self.offset
        D = self.design
        if D is None:
            return y, toolkit.solve(gamma, y, method=self.method, threads=self.threads), np.zeros(0), None
        W = toolkit.solve(gamma, np.column_stack([y, D]), method=self.method, threads=self.threads)
        w, V = W[:, 0], W[:, 1:]
        A = D.T @ V
        A = 0.5 * (A + A.T)
        try:
            beta = np.linalg.solve(A, D.T @ w)
        except np.linalg.LinAlgError:
            raise MatrixError("gls: X' T^-1 X is singular (the columns of X are dependent)", 9) from None
        return y - D @ beta, w - V @ beta, beta, V

    def profile(self, u: FloatArray):
        """(ℓ_p, ∂ℓ_p/∂u, params, beta): the log-likelihood maximised over β (and sigma2) at u.

        With R = T(γ(θ, sigma2 = 1)), w = R⁻¹z and S = zᵀw, sigma2-hat = S / n; the log-likelihood
        and its score at γ = sigma2-hat · ρ are the profile's (the envelope theorem: the derivatives in
        β and sigma2 vanish there). One solve and one gradient per evaluation; the last few are kept
        (the optimiser asks again for its start and its end)."""
        key = np.asarray(u, dtype=np.float64).tobytes()
        if key in self._cache:
            loglik, dl, params, beta = self._cache[key]
            return loglik, dl.copy(), params.copy(), beta.copy()
        result = self._profile(np.asarray(u, dtype=np.float64))
        if len(self._cache) >= 4:
            self._cache.pop(next(iter(self._cache)))
        self._cache[key] = result
        loglik, dl, params, beta = result
        return loglik, dl.copy(), params.copy(), beta.copy()

    def _profile(self, u: FloatArray):
        self.evaluations += 1
        params, dparams = self._params(u)
        gamma, J = self._gamma(params, True)
        try:
            z, w, beta, V = self.solve_mean(gamma)
            sigma2 = 1.0
            if self.scale is not None:
                S = float(z @ w)
                if not S > 0.0:
                    raise ValueError(f"the series is zero after its mean at {self.model.format_params(params)}")
                sigma2 = S / self.n
                params[self.scale] = sigma2
                gamma, J = gamma * sigma2, J * sigma2
            loglik, score = _score_gamma(gamma, z, J, self.method, self.threads)
            # T⁻¹z and T⁻¹D at these parameters, for the observed information at the optimum.
            self.last_solve = (params.tobytes(), beta.tobytes(), w / sigma2, None if V is None else V / sigma2)
        except MatrixError as error:
            raise ValueError(f"{self.model!r}: the autocovariances at {self.model.format_params(params)} are not "
                             f"positive definite ({error})") from None
        return loglik, score[self.shape] @ dparams, params, beta

    def cov_score(self, params: FloatArray, z: FloatArray) -> FloatArray:
        """The analytic score of the full log-likelihood in the covariance parameters, at a fixed mean."""
        gamma, J = self._gamma(params, True)
        return _score_gamma(gamma, z, J, self.method, self.threads)[1]


class _ArmaProblem(_Problem):
    """An ARMA fit on the library's O(n) exact ARMA likelihood (arma_loglik: the innovations of the
    series transformed to a moving average, Brockwell & Davis §5.2, 8.7). It gives the log-determinant
    and the quadratic form for unit innovation variance at one series, so sigma2 is profiled as
    before, β by polarisation (the quadratic form is one in β: (m + 1)(m + 2) / 2 calls give
    Dᵀ T⁻¹ D and Dᵀ T⁻¹ y) and the score by central differences of the profile (2 calls a shape
    parameter): at O(n) a call, far below one O(n²) gradient."""

    path = "arma"
    #: The step of the profile's central differences in the unconstrained values.
    STEP = 1e-5

    def __init__(self, *args):
        super().__init__(*args)
        p, q = self.model.p, self.model.q
        self._split = (p, q)
        y = self.x - self.offset
        if self.design is not None:
            D = self.design
            coef, *_ = np.linalg.lstsq(D, y, rcond=None)
            self._beta0 = coef
            self._y0 = y - D @ coef
            size = float(np.linalg.norm(self._y0)) or 1.0
            self._colscale = size / np.linalg.norm(D, axis=0)
            self._D = D * self._colscale
        self._y = y

    def _quad(self, params: FloatArray, z: FloatArray) -> Tuple[float, float]:
        p, q = self._split
        result = _toolkit.arma_loglik(params[:p], params[p:p + q], 1.0, z)
        toolkit._check(int(result[-1]), "arma_loglik", model=True)
        return float(result[1]), float(result[2])

    def _mean(self, params: FloatArray) -> Tuple[FloatArray, FloatArray]:
        """(z, beta): the residual of the GLS β̂ and β̂, by polarisation of the quadratic form."""
        if self.design is None:
            return self._y, np.zeros(0)
        D, y0 = self._D, self._y0
        m = D.shape[1]
        Q = lambda v: self._quad(params, v)[1]
        qy = Q(y0)
        qd = [Q(D[:, j]) for j in range(m)]
        A = np.diag(qd)
        b = np.empty(m)
        for j in range(m):
            b[j] = 0.5 * (Q(y0 + D[:, j]) - qy - qd[j])
            for i in range(j):
                A[i, j] = A[j, i] = 0.5 * (Q(D[:, i] + D[:, j]) - qd[i] - qd[j])
        try:
            g = np.linalg.solve(A, b)
        except np.linalg.LinAlgError:
            raise MatrixError("X' T^-1 X is singular (the columns of X are dependent)", 9) from None
        beta = self._beta0 + g * self._colscale
        return self._y - self.design @ beta, beta

    def _value(self, u: FloatArray):
        params, _ = self._params(u)
        try:
            z, beta = self._mean(params)
            logdet, S = self._quad(params, z)
        except ValueError as error:
            raise ValueError(f"{self.model!r} at {self.model.format_params(params)}: {error}") from None
        n = self.n
        if not S > 0.0:
            raise ValueError(f"the series is zero after its mean at {self.model.format_params(params)}")
        params[self.scale] = S / n
        return -0.5 * (n * _LOG_2PI + n * math.log(S / n) + logdet + n), params, beta

    def _profile(self, u: FloatArray):
        self.evaluations += 1
        loglik, params, beta = self._value(u)
        dl = np.empty(u.size)
        for i in range(u.size):
            up, down = u.copy(), u.copy()
            up[i] += self.STEP
            down[i] -= self.STEP
            dl[i] = (self._value(up)[0] - self._value(down)[0]) / (2.0 * self.STEP)
        return loglik, dl, params, beta

    def loglik(self, psi: FloatArray) -> float:
        """The full log-likelihood at (β, ar, ma, sigma2)."""
        m = 0 if self.design is None else self.design.shape[1]
        params = psi[m:]
        z = self._y - (self.design @ psi[:m] if m else 0.0)
        logdet, S = self._quad(params, z)
        s2 = params[-1]
        return -0.5 * (self.n * (_LOG_2PI + math.log(s2)) + logdet + S / s2)


def _arma_observed_cov(problem: _ArmaProblem, psi: FloatArray, x: FloatArray) -> FloatArray:
    """The observed information of an ARMA fit from second differences of the O(n) exact
    log-likelihood (four calls an entry, relative steps of HESSIAN_STEP)."""
    k = psi.size
    m = 0 if problem.design is None else problem.design.shape[1]
    spread = float(np.std(x)) or 1.0
    h = np.array([HESSIAN_STEP * max(abs(v), spread if i < m else 1.0) for i, v in enumerate(psi)])
    f = problem.loglik
    f0 = f(psi)
    H = np.empty((k, k))
    for i in range(k):
        e_i = np.eye(k)[i] * h[i]
        H[i, i] = (f(psi + e_i) - 2.0 * f0 + f(psi - e_i)) / h[i] ** 2
        for j in range(i):
            e_j = np.eye(k)[j] * h[j]
            H[i, j] = H[j, i] = (f(psi + e_i + e_j) - f(psi + e_i - e_j) - f(psi - e_i + e_j) +
                                 f(psi - e_i - e_j)) / (4.0 * h[i] * h[j])
    return _inverse_information(-H)


def _lag_products(a: FloatArray, b: FloatArray, n: int) -> FloatArray:
    """c[k] = Σ_{|s-t| = k} a[s] b[t], k = 0..n-1 (both diagonals of the lag k), by FFT: aᵀ E_k b."""
    if n == 0:
        return np.zeros(0)
    m = 1 << int(2 * n - 1).bit_length()
    fa, fb = np.fft.rfft(a, m), np.fft.rfft(b, m)
    ab = np.fft.irfft(np.conj(fa) * fb, m)[:n]
    if a is b:
        c = 2.0 * ab
    else:
        c = ab + np.fft.irfft(np.conj(fb) * fa, m)[:n]
    c[0] = float(a @ b)
    return c


def _design(x: FloatArray, mean, X) -> Tuple[Optional[FloatArray], float, list]:
    n = x.size
    columns, names = [], []
    offset = 0.0
    if isinstance(mean, str):
        if mean == "estimate":
            columns.append(np.ones(n))
            names.append("const")
        elif mean != "zero":
            raise ValueError(f'mean must be "estimate", "zero" or a number, not {mean!r}')
    else:
        offset = float(mean)
        if not math.isfinite(offset):
            raise ValueError(f"mean must be finite, not {mean!r}")
    if X is not None:
        names_x = None
        if hasattr(X, "columns"):  # a DataFrame: its column names
            names_x = [str(c) for c in X.columns]
        A = np.asarray(X, dtype=np.float64)
        if A.ndim == 1:
            A = A[:, None]
        if A.ndim != 2 or A.shape[0] != n:
            raise ValueError(f"X must have {n} rows (one per observation), got shape {A.shape}")
        if not np.all(np.isfinite(A)):
            raise ValueError("X has a NaN or infinity")
        names += names_x or [f"x{i}" for i in range(1, A.shape[1] + 1)]
        columns += list(A.T)
    if not columns:
        return None, offset, names
    D = np.ascontiguousarray(np.column_stack(columns))
    if np.linalg.matrix_rank(D) < D.shape[1]:
        raise ValueError("the columns of the design (the constant and X) are linearly dependent")
    return D, offset, names


def fit(model: Model, x: npt.ArrayLike, *, mean: Union[str, float] = "estimate", X: Optional[npt.ArrayLike] = None,
        method: str = "auto", start: Optional[npt.ArrayLike] = None, cov_type: str = "observed",
        optimizer: str = "L-BFGS-B", missing: Optional[str] = None, maxiter: int = MAX_ITERATIONS,
        threads: Optional[int] = None) -> "FitResults":
    """Fit a covariance model to a series by exact maximum likelihood.

    The model is ``x = mean + X β + e``, e a stationary Gaussian series with the model's autocovariances.
    The mean and β (by GLS) and, for a model with a pure scale (ARMA, ARFIMA, FGN, Matérn), sigma2 are
    profiled out in closed form; the optimiser works on the remaining shape parameters, transformed to
    be unconstrained (stationarity and invertibility for ARMA), with the analytic score.

    Parameters
    ----------
    model : Model
        The covariance model, e.g. ``ARMA(2, 1)``, ``FGN()``, ``ARFIMA(1, 1)``, ``Matern()``.
    x : array_like, shape (n,)
        The series.
    mean : {"estimate", "zero"} or float, optional
        Estimate a constant mean (the parameter ``const``, default), take it as zero, or as this value.
    X : array_like, shape (n, m), optional
        Regressors whose coefficients are estimated by GLS beside the mean (``x1``, ... or a DataFrame's
        column names).
    method : {"auto", "levinson", "superfast"}, optional
        The likelihood's algorithm, as in `toeplitz_link.gaussian_loglik`; "auto" fits an ARMA model on
        the library's O(n) exact ARMA likelihood where it has one (``results.path == "arma"``, the same
        likelihood), else on the Toeplitz path (``"toeplitz"``).
    start : array_like, optional
        Starting covariance parameters in the order of ``model.param_names`` (the scale's value is not
        used where it is profiled out); default: the model's `start_params`.
    cov_type : {"observed", "expected", "none"}, optional
        Standard errors from the observed information (the Hessian of the exact log-likelihood, by
        central differences of its analytic score; default), from the expected (Fisher) information,
        or none.
    optimizer : {"L-BFGS-B", "BFGS"}, optional
        SciPy's minimiser.
    missing : None, optional
        A hook for series with gaps: only None (a NaN in x is an error) for now.
    maxiter : int, optional
        The optimiser's iteration limit.
    threads : int, optional
        Threads for the library's calls.

    Returns
    -------
    FitResults

    Raises
    ------
    ValueError
        A NaN or infinity in x, a series too short for the model, a model whose autocovariances are
        not positive definite at the parameters (named in the message), bad options.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> x = tl.simulate(tl.acf_arma([0.6], [], 500), rng=np.random.default_rng(3), method="exact") + 10.0
    >>> res = tl.fit(tl.ARMA(1, 0), x)
    >>> res.param_names
    ('const', 'ar.L1', 'sigma2')
    """
    from scipy import optimize

    if not isinstance(model, Model):
        raise TypeError(f"model must be a toeplitz_link model (ARMA, FGN, ...), not {type(model).__name__}")
    if missing is not None:
        raise NotImplementedError("missing= is not available yet: fit takes complete series only")
    if optimizer not in _OPTIMIZERS:
        raise ValueError(f"optimizer must be one of {', '.join(map(repr, _OPTIMIZERS))}, not {optimizer!r}")
    if cov_type not in _COV_TYPES:
        raise ValueError(f"cov_type must be one of {', '.join(map(repr, _COV_TYPES))}, not {cov_type!r}")
    toolkit._method(method)
    x = np.array(x, dtype=np.float64)
    if x.ndim != 1:
        raise ValueError(f"x must be one-dimensional, got shape {x.shape}")
    bad = ~np.isfinite(x)
    if bad.any():
        where = np.flatnonzero(bad)
        raise ValueError(f"x has {where.size} NaN or infinite value(s) (the first at index {where[0]}); fit "
                         "takes a complete series (remove or fill the missing values)")
    design, offset, mean_names = _design(x, mean, X)
    n = x.size
    k_total = len(mean_names) + model.k_params
    if n < max(model.min_nobs(), k_total + 1):
        raise ValueError(f"a series of {n} is too short for {model!r} with {len(mean_names)} mean term(s): "
                         f"{k_total} parameters need at least {k_total + 1} observations")
    use_arma = isinstance(model, ARMA) and method == "auto" and hasattr(_toolkit, "arma_loglik")
    problem = (_ArmaProblem if use_arma else _Problem)(model, x, design, offset, method, threads)

    # Starting values: the model's, from the series less its OLS mean.
    if start is None:
        centred = x - offset
        if design is not None:
            coef, *_ = np.linalg.lstsq(design, centred, rcond=None)
            centred = centred - design @ coef
        start_params = model.start_params(centred)
    else:
        start_params = model._params(start).copy()
    if model.scale is not None:
        start_params[model.scale] = 1.0
    u0 = model.untransform_params(start_params)[problem.shape]

    # The start must be feasible: a user model's error there names its parameters.
    loglik0, dl0, _, _ = problem.profile(u0)
    if u0.size:
        # In the scaled values v the Hessian of -ℓ/n is about the identity, so a gradient g in v costs
        # about n g² / 2 of log-likelihood: the tolerance gtol keeps that below 1e-8.
        scale = _preconditioner(problem, u0, -dl0 / n)
        gtol = min(GRADIENT_TOLERANCE, 0.1 * math.sqrt(2e-8 / n))
        if optimizer == "L-BFGS-B":
            # L-BFGS-B's first trial step has unit length; with the Hessian near the identity Newton's
            # step is the gradient, so the values are scaled once more by its length (the gradient's
            # tolerance with them).
            step = float(np.linalg.norm(scale * dl0 / n))
            step = min(max(step, 1e-6), 1.0)
            scale = scale * step
            gtol *= step

        def objective(v):
            try:
                loglik, dl, _, _ = problem.profile(u0 + scale * v)
            except ValueError:
                # A trial point where the autocovariances are not positive definite (a user model, or
                # a built-in one where rounding reaches a bound): a value far above any of -ℓ/n, so
                # that the line search steps back (L-BFGS-B stops at an infinite one).
                return INFEASIBLE_VALUE, np.zeros(v.size)
            return -loglik / n, -(dl / n) * scale

        options = {"maxiter": int(maxiter), "gtol": gtol}
        if optimizer == "L-BFGS-B":
            options.update(ftol=1e-15, maxcor=20)
        result = optimize.minimize(objective, np.zeros(u0.size), jac=True, method=optimizer, options=options)
        u_hat = u0 + scale * result.x
        converged, message, iterations = bool(result.success), str(result.message), int(result.nit)
        # A line search that stops within rounding of the optimum is converged for the statistician.
        if not converged and np.max(np.abs(objective(result.x)[1])) < 10.0 * gtol:
            converged = True
    else:
        u_hat, converged, message, iterations = u0, True, "no shape parameters", 0
    loglik, _, params, beta = problem.profile(u_hat)
    psi = np.concatenate([beta, params])
    names = tuple(mean_names) + tuple(model.param_names)

    cov = None
    if cov_type == "observed":
        cov = None
        if use_arma:
            try:
                cov = _arma_observed_cov(problem, psi, x)
            except ValueError:  # a step beyond stationarity: the Toeplitz path's analytic score
                cov = None
        if cov is None:
            generic = _Problem(model, x, design, offset, method, threads) if use_arma else problem
            cov = _observed_cov(generic, psi, x)
    elif cov_type == "expected":
        cov = _expected_cov(problem, psi)
    results = FitResults(model, x, design, offset, names, psi, cov, cov_type, loglik, converged, message, iterations,
                         problem.evaluations, method, threads)
    results.path = problem.path
    return results


def _preconditioner(problem: _Problem, u0: FloatArray, g0: FloatArray) -> FloatArray:
    """A diagonal scaling of the unconstrained shape parameters from forward differences of the profile
    score at the start (one evaluation each): 1 / sqrt of the curvature of -ℓ/n along each, so that
    the optimiser's first steps are about Newton's. 1 where the curvature is not positive."""
    n = problem.n
    scale = np.ones(u0.size)
    for i in range(u0.size):
        u = u0.copy()
        u[i] += PRECONDITION_STEP
        try:
            _, dl, _, _ = problem.profile(u)
        except ValueError:
            continue
        curvature = (-dl[i] / n - g0[i]) / PRECONDITION_STEP
        if curvature > 0.0 and math.isfinite(curvature):
            scale[i] = 1.0 / math.sqrt(curvature)
    return scale


def _observed_cov(problem: _Problem, psi: FloatArray, x: FloatArray) -> FloatArray:
    """The inverse of the observed information, minus the Hessian of the exact log-likelihood in
    (β, covariance parameters). The columns of the shape parameters are central differences of the
    analytic score; those of β and of a scale sigma2 are analytic (second derivatives in which T
    enters only through T⁻¹z, T⁻¹D and the Jacobian: -DᵀT⁻¹D, -D_jᵀT⁻¹ ∂_iT T⁻¹z,
    -½ zᵀT⁻¹∂_iT T⁻¹z / sigma2, n / (2 sigma2²) - zᵀT⁻¹z / sigma2²). Symmetrised."""
    model = problem.model
    m = 0 if problem.design is None else problem.design.shape[1]
    kc = model.k_params
    k = m + kc
    beta, params = psi[:m], psi[m:]
    n = problem.n
    gamma, J = problem._gamma(params, True)
    y = x - problem.offset
    z = y - (problem.design @ beta if m else 0.0)
    last = getattr(problem, "last_solve", None)
    if last is not None and last[0] == params.tobytes() and last[1] == beta.tobytes():
        u, V = last[2], (last[3] if m else np.zeros((problem.n, 0)))
    else:
        W = toolkit.solve(gamma, np.column_stack([z] + ([problem.design] if m else [])), method=problem.method,
                          threads=problem.threads)
        u, V = W[:, 0], W[:, 1:]
    H = np.zeros((k, k))
    known = np.zeros((k, k), dtype=bool)
    if m:
        H[:m, :m] = -(problem.design.T @ V)
        for j in range(m):
            H[m:, j] = -(J @ _lag_products(V[:, j], u, n))
        known[:, :m] = True
    scale = model.scale
    if scale is not None:
        s2 = params[scale]
        H[m:, m + scale] = -0.5 * (J @ _lag_products(u, u, n)) / s2
        H[m + scale, m + scale] = 0.5 * n / s2 ** 2 - float(z @ u) / s2 ** 2
        if m:
            H[:m, m + scale] = -(problem.design.T @ u) / s2
        known[:, m + scale] = True
    bounds = model.bounds
    for i in range(kc):
        if known[0, m + i]:
            continue
        h = HESSIAN_STEP * max(abs(params[i]), 1.0)
        lo, hi = bounds[i]
        h = min(h, 0.5 * (params[i] - lo), 0.5 * (hi - params[i]))
        up, down = params.copy(), params.copy()
        up[i] += h
        down[i] -= h
        H[m:, m + i] = (problem.cov_score(up, z) - problem.cov_score(down, z)) / (up[i] - down[i])
        if m:  # d/dθ_i of Dᵀ T⁻¹ z: by symmetry, the analytic row
            H[:m, m + i] = H[m + i, :m]
        known[:, m + i] = True
    H = 0.5 * (H + H.T)
    return _inverse_information(-H)


def _expected_cov(problem: _Problem, psi: FloatArray) -> FloatArray:
    """The inverse of the expected information: ½ tr(T⁻¹ ∂_iT T⁻¹ ∂_jT) for the covariance parameters
    (the library's fisher_information) and Dᵀ T⁻¹ D for β, which are orthogonal."""
    fisher = getattr(_toolkit, "fisher_information", None)
    if fisher is None:
        raise NotImplementedError("this build of the library has no fisher_information: use cov_type='observed'")
    m = 0 if problem.design is None else problem.design.shape[1]
    gamma, J = problem._gamma(psi[m:], True)
    result = fisher(gamma, J, toolkit._method(problem.method), toolkit._threads(problem.threads))
    if isinstance(result, tuple):
        toolkit._check(int(result[1]), "fisher_information")
        result = result[0]
    info = np.zeros((psi.size, psi.size))
    info[m:, m:] = np.asarray(result)
    if m:
        D = problem.design
        info[:m, :m] = D.T @ toolkit.solve(gamma, D, method=problem.method, threads=problem.threads)
    return _inverse_information(info)


def _inverse_information(info: FloatArray) -> FloatArray:
    try:
        np.linalg.cholesky(info)
    except np.linalg.LinAlgError:
        import warnings
        warnings.warn("the information matrix is not positive definite (an optimum on a boundary, or not "
                      "converged): standard errors are NaN", RuntimeWarning, stacklevel=3)
        return np.full(info.shape, np.nan)
    return np.linalg.inv(info)


class FitResults:
    """The results of `fit`, in statsmodels' shape.

    Attributes
    ----------
    params : ndarray
        The estimates, in the order of `param_names`: the mean (``const``) and regression coefficients
        first, then the model's parameters (for ARMA: ``ar.L1``..., ``ma.L1``..., ``sigma2``).
    param_names : tuple of str
    bse : ndarray
        Standard errors (NaN with cov_type="none").
    cov_params : ndarray
        Their covariance matrix (a method in statsmodels; here an array).
    llf : float
        The exact log-likelihood at the estimates.
    aic, bic : float
        -2 llf + 2 k and -2 llf + k log n, k = len(params) (sigma2 and the mean included).
    nobs : int
    converged : bool
    model : Model
    """

    def __init__(self, model, x, design, offset, names, psi, cov, cov_type, llf, converged, message, iterations,
                 evaluations, method, threads):
        self.model, self._x, self._design, self._offset = model, x, design, offset
        self.param_names = names
        self.params = psi
        k = psi.size
        self.cov_params = cov if cov is not None else np.full((k, k), np.nan)
        self.bse = np.sqrt(np.diag(self.cov_params))
        self.cov_type = cov_type
        self.llf = float(llf)
        self.nobs = int(x.size)
        self.aic = -2.0 * self.llf + 2.0 * k
        self.bic = -2.0 * self.llf + k * math.log(self.nobs)
        self.converged, self.message, self.iterations, self.evaluations = converged, message, iterations, evaluations
        self._method, self._threads = method, threads
        self._m = 0 if design is None else design.shape[1]

    @property
    def model_params(self) -> FloatArray:
        """The covariance model's parameters alone (without the mean and β)."""
        return self.params[self._m:]

    @property
    def beta(self) -> FloatArray:
        """The mean and regression coefficients (empty where none were estimated)."""
        return self.params[:self._m]

    @property
    def tvalues(self) -> FloatArray:
        return self.params / self.bse

    @property
    def pvalues(self) -> FloatArray:
        return np.array([math.erfc(abs(t) / math.sqrt(2.0)) if math.isfinite(t) else math.nan for t in self.tvalues])

    def conf_int(self, alpha: float = 0.05) -> FloatArray:
        """Normal intervals of level 1 - alpha, shape (k, 2)."""
        if alpha == 0.05:
            q = _Z975
        else:
            from scipy.stats import norm
            q = float(norm.ppf(1.0 - alpha / 2.0))
        return np.column_stack([self.params - q * self.bse, self.params + q * self.bse])

    def _centred(self) -> FloatArray:
        return self._x - self._offset - (self._design @ self.beta if self._m else 0.0)

    @property
    def residuals(self) -> FloatArray:
        """The standardised innovations e[t] / sqrt(v[t]) of the series less its fitted mean:
        independent N(0, 1) under the fitted model."""
        params = self.model_params
        if isinstance(self.model, ARMA) and hasattr(_toolkit, "arma_innovations"):
            # The O(n) innovations of the ARMA (for unit innovation variance).
            p, q = self.model.p, self.model.q
            variances, residuals, status = _toolkit.arma_innovations(params[:p], params[p:p + q], self._centred())
            toolkit._check(int(status), "arma_innovations", model=True)
            return residuals / np.sqrt(params[-1] * variances)
        gamma = self.model.acvf(params, self.nobs)
        inn = toolkit.innovations(gamma, self._centred(), threads=self._threads)
        return inn.residuals / np.sqrt(inn.variances)

    def _future_mean(self, h: int, X) -> FloatArray:
        if self._design is None:
            return np.full(h, self._offset)
        names = self.param_names[:self._m]
        columns = []
        if names and names[0] == "const":
            columns.append(np.ones(h))
        extra = self._m - len(columns)
        if extra:
            if X is None:
                raise ValueError(f"the fit has {extra} regressor(s): pass X of shape ({h}, {extra}) for the "
                                 "steps ahead")
            A = np.asarray(X, dtype=np.float64).reshape(h, -1) if h else np.zeros((0, extra))
            if A.shape != (h, extra):
                raise ValueError(f"X must have shape ({h}, {extra}), got {A.shape}")
            columns += list(A.T)
        D = np.column_stack(columns) if h else np.zeros((0, self._m))
        return self._offset + D @ self.beta

    def forecast(self, h: int, X: Optional[npt.ArrayLike] = None) -> Tuple[FloatArray, FloatArray]:
        """The forecasts of the next h values and the variances of their errors (given the estimates:
        the estimates' own uncertainty is not included, as in statsmodels and R).

        X : the regressors for the h steps, where the fit had some."""
        h = int(h)
        if h < 0:
            raise ValueError(f"h must not be negative, not {h}")
        gamma = self.model.acvf(self.model_params, self.nobs + h)
        if self.nobs >= FORECAST_SOLVE_MIN:
            mean, variance = _forecast_by_solve(gamma, self._centred(), h, self._method, self._threads)
        else:
            mean, variance = toolkit.forecast(gamma, self._centred(), h, threads=self._threads)
        return mean + self._future_mean(h, X), variance

    def simulate(self, n: int, size=None, rng=None, X: Optional[npt.ArrayLike] = None) -> FloatArray:
        """Draws of n values of the fitted model (its mean included), exactly; shapes as in
        `toeplitz_link.simulate`."""
        gamma = self.model.acvf(self.model_params, int(n))
        return toolkit.simulate(gamma, size, rng, threads=self._threads) + self._future_mean(int(n), X)

    def summary(self) -> str:
        """A text table of the estimates, standard errors, z and p values and 95 % intervals, with
        the log-likelihood and the information criteria."""
        width = max(12, max(len(v) for v in self.param_names) + 2)
        rule = "=" * (width + 72)
        lines = [rule,
                 f"{'Model:':<16}{self.model!r:<30}{'No. Observations:':>26}{self.nobs:>{width}d}",
                 f"{'Method:':<16}{'exact ML':<30}{'Log Likelihood':>26}{self.llf:>{width}.3f}",
                 f"{'Covariance:':<16}{self.cov_type:<30}{'AIC':>26}{self.aic:>{width}.3f}",
                 f"{'Converged:':<16}{str(self.converged):<30}{'BIC':>26}{self.bic:>{width}.3f}",
                 rule,
                 f"{'':<{width}}{'coef':>12}{'std err':>12}{'z':>10}{'P>|z|':>10}{'[0.025':>14}{'0.975]':>14}",
                 "-" * (width + 72)]
        ci = self.conf_int()
        for i, name in enumerate(self.param_names):
            lines.append(f"{name:<{width}}{_num(self.params[i]):>12}{_num(self.bse[i]):>12}"
                         f"{self.tvalues[i]:>10.3f}{self.pvalues[i]:>10.3f}{_num(ci[i, 0]):>14}{_num(ci[i, 1]):>14}")
        lines.append(rule)
        return "\n".join(lines)

    def __repr__(self):
        return f"<FitResults of {self.model!r}: llf={self.llf:.6g}, nobs={self.nobs}>"


def _forecast_by_solve(gamma: FloatArray, z: FloatArray, h: int, method: str, threads) -> Tuple[FloatArray, FloatArray]:
    """The h forecasts and their error variances by one solve with the columns [z, c_0, ..., c_(h-1)],
    c_j[t] = γ(n + j - t) the covariances of z[n + j] with the series: mean_j = c_jᵀ T⁻¹ z,
    variance_j = γ(0) - c_jᵀ T⁻¹ c_j. The superfast path makes it O(n log² n) for a long series,
    where toolkit.forecast's Durbin–Levinson recursion is O(n²)."""
    n = z.size
    if h == 0:
        return np.zeros(0), np.zeros(0)
    t = np.arange(n)
    C = np.column_stack([gamma[n + j - t] for j in range(h)])
    W = toolkit.solve(gamma[:n], np.column_stack([z, C]), method=method, threads=threads)
    mean = C.T @ W[:, 0]
    variance = gamma[0] - np.einsum("ij,ij->j", C, W[:, 1:])
    return mean, variance


def _num(v: float) -> str:
    if not math.isfinite(v):
        return "nan"
    return f"{v:.4f}" if 1e-4 <= abs(v) < 1e6 or v == 0 else f"{v:.3e}"
