# SPDX-License-Identifier: BSD-3-Clause
# test_model_acf.py: the library's model bindings in toeplitz_link._toolkit (model_arma, model_arfima,
# model_fgn, model_matern, gaussian_score, fisher_information, arma_loglik) against independent
# references: statsmodels' arma_acovf and Kalman-filter likelihood, mpmath's Gamma and Bessel
# functions and their derivatives, scipy.special.kv, and dense NumPy traces and likelihoods.
import mpmath
import numpy as np
import pytest
import scipy.linalg
import scipy.special

import toeplitz_link as tl
from toeplitz_link import _toolkit

from conftest import assert_runs_without_the_gil

mpmath.mp.dps = 30
LEVINSON = _toolkit.METHOD_LEVINSON


def central(f, theta, h=1e-6):
    """Central differences of f(theta) (an array) in each parameter."""
    theta = np.asarray(theta, float)
    rows = []
    for i in range(theta.size):
        up, down = theta.copy(), theta.copy()
        up[i] += h
        down[i] -= h
        rows.append((f(up) - f(down)) / (2 * h))
    return np.array(rows)


def fractional(d, k):
    """Fractional noise's autocovariance at lag k (unit innovations), in mpmath."""
    d = mpmath.mpf(d)
    if d == 0:
        return mpmath.mpf(k == 0)
    return mpmath.gamma(1 - 2 * d) * mpmath.gamma(k + d) / (mpmath.gamma(d) * mpmath.gamma(1 - d) * mpmath.gamma(k + 1 - d))


def matern(range_, nu, h):
    range_, nu = mpmath.mpf(range_), mpmath.mpf(nu)
    if h == 0:
        return mpmath.mpf(1)
    x = h / range_
    return 2 ** (1 - nu) / mpmath.gamma(nu) * x ** nu * mpmath.besselk(nu, x)


# Each model: the binding's call from theta, and theta.
MODELS = [
    ("arma(2,1)", lambda t, n, j: _toolkit.model_arma(t[:2], t[2:3], t[3], n, j), [1.2, -0.5, 0.3, 0.4]),
    ("arma(0,2)", lambda t, n, j: _toolkit.model_arma([], t[:2], t[2], n, j), [0.5, -0.3, 1.7]),
    ("arfima(1,d,1)", lambda t, n, j: _toolkit.model_arfima(t[:1], t[1], t[2:3], t[3], n, j), [0.6, -0.2, 0.4, 0.8]),
    ("arfima(0,d,0)", lambda t, n, j: _toolkit.model_arfima([], t[0], [], t[1], n, j), [0.35, 1.1]),
    ("fgn", lambda t, n, j: _toolkit.model_fgn(t[0], t[1], n, j), [0.8, 1.5]),
    ("matern", lambda t, n, j: _toolkit.model_matern(t[0], t[1], t[2], n, j), [3.0, 1.3, 2.0]),
    ("matern, nu fixed", lambda t, n, j: _toolkit.model_matern(t[0], 2.5, t[1], n, j, fixed_nu=True), [1.2, 0.7]),
]


@pytest.mark.parametrize("name,call,theta", MODELS, ids=[m[0] for m in MODELS])
def test_jacobian_is_the_derivative_of_gamma(name, call, theta):
    n = 60
    gamma, jac, status = call(np.array(theta), n, True)
    assert status == 0 and gamma.dtype == np.float64 and jac.shape == (len(theta), n)
    alone, none, _ = call(np.array(theta), n, False)
    assert none is None and np.array_equal(alone, gamma)
    numeric = central(lambda t: call(t, n, False)[0], theta)
    scale = np.abs(jac).max(axis=1, keepdims=True)
    assert np.all(np.abs(jac - numeric) <= 1e-8 * scale + 1e-12), name


def test_arma_is_statsmodels_arma_acovf():
    arima_process = pytest.importorskip("statsmodels.tsa.arima_process")
    for ar, ma in [([0.5], [0.4]), ([1.2, -0.5], [0.3]), ([], [0.5, 0.2]), ([0.9, -0.2, 0.1], [-0.3])]:
        gamma, _, status = _toolkit.model_arma(ar, ma, 1.3, 40, False)
        ref = arima_process.arma_acovf(np.r_[1, -np.array(ar, float)], np.r_[1, ma], 40, sigma2=1.3)
        assert status == 0
        np.testing.assert_allclose(gamma, ref, rtol=0, atol=1e-14 * ref[0])


@pytest.mark.parametrize("d", [-0.45, -0.2, 0.1, 0.3, 0.45])
def test_fractional_noise_and_its_d_derivative_against_mpmath(d):
    lags = [0, 1, 2, 31, 32, 100, 4999]
    gamma, jac, status = _toolkit.model_arfima([], d, [], 1.0, 5000, True)
    assert status == 0
    for k in lags:
        ref = fractional(d, k)
        assert abs(gamma[k] - float(ref)) <= 4e-15 * abs(float(ref)), k
        dref = float(mpmath.diff(lambda e: fractional(e, k), mpmath.mpf(d)))
        assert abs(jac[0, k] - dref) <= 1e-13 * abs(dref), k


@pytest.mark.parametrize("phi,d", [(0.9, 0.45), (-0.7, -0.3), (0.5, 0.2)])
def test_arfima_against_an_mpmath_sum(phi, d):
    # gamma(k) = sigma2 sum_h phi^|h| / (1 - phi^2) f(k - h), in 30 digits, |h| up to phi^h < 1e-60.
    gamma, _, status = _toolkit.model_arfima([phi], d, [], 1.1, 400, False)
    assert status == 0
    terms = int(60 / -np.log10(abs(phi)))
    cache = {}

    def f(m):
        m = abs(m)
        if m not in cache:
            cache[m] = fractional(d, m)
        return cache[m]

    p = mpmath.mpf(phi)
    for k in [0, 1, 7, 399]:
        ref = 1.1 * sum(p ** abs(h) / (1 - p * p) * f(k - h) for h in range(-terms, terms + 1))
        assert abs(gamma[k] - float(ref)) <= 1e-14 * abs(float(ref)), k


@pytest.mark.parametrize("H", [0.1, 0.5, 0.7, 0.95])
def test_fgn_against_its_closed_form_and_mpmath_derivative(H):
    gamma, jac, status = _toolkit.model_fgn(H, 2.0, 1001, True)
    assert status == 0 and np.array_equal(gamma, tl.acf_fgn(H, 1001, 2.0))

    def closed(h, k):
        k = mpmath.mpf(k)
        return (abs(k + 1) ** (2 * h) - 2 * abs(k) ** (2 * h) + abs(k - 1) ** (2 * h))

    for k in [1, 2, 10, 1000]:
        ref = float(mpmath.diff(lambda h: closed(h, k), mpmath.mpf(H)))  # sigma2 / 2 * 2
        assert abs(jac[0, k] - ref) <= 1e-14 * abs(ref), k


@pytest.mark.parametrize("range_,nu", [(3.0, 0.5), (2.5, 1.5), (0.7, 0.3), (10.0, 2.7), (0.05, 1.0), (2.0, 20.0)])
def test_matern_against_scipy_kv_and_mpmath(range_, nu):
    n = 30
    gamma, jac, status = _toolkit.model_matern(range_, nu, 1.7, n, True)
    assert status == 0
    x = np.arange(1, n) / range_
    ref = np.r_[1.0, 2 ** (1 - nu) / scipy.special.gamma(nu) * x ** nu * scipy.special.kv(nu, x)] * 1.7
    np.testing.assert_allclose(gamma, ref, rtol=1e-13, atol=1e-300)
    dnu = np.array([float(mpmath.diff(lambda v: matern(range_, v, h), mpmath.mpf(nu))) for h in range(n)]) * 1.7
    drange = np.array([float(mpmath.diff(lambda r: matern(r, nu, h), mpmath.mpf(range_))) for h in range(n)]) * 1.7
    np.testing.assert_allclose(jac[0], drange, rtol=1e-13, atol=1e-300)
    assert np.max(np.abs(jac[1] - dnu)) <= 1e-11 * np.max(np.abs(dnu))
    np.testing.assert_allclose(jac[2], gamma / 1.7, rtol=1e-15)


def dense_information(gamma, jac):
    inverse = np.linalg.inv(scipy.linalg.toeplitz(gamma))
    products = [inverse @ scipy.linalg.toeplitz(row) for row in jac]
    return np.array([[0.5 * np.sum(a * b.T) for b in products] for a in products])  # tr(a b)


@pytest.mark.parametrize("name,call,theta", MODELS, ids=[m[0] for m in MODELS])
def test_score_and_information_against_dense_numpy(name, call, theta):
    n = 100
    gamma, jac, _ = call(np.array(theta), n, True)
    z = np.random.default_rng(3).standard_normal(n)
    loglik, score, status = _toolkit.gaussian_score(gamma, z, jac, _toolkit.METHOD_AUTO, 0)
    assert status == 0
    T = scipy.linalg.toeplitz(gamma)
    a = np.linalg.solve(T, z)
    inverse = np.linalg.inv(T)
    ref = [0.5 * a @ scipy.linalg.toeplitz(row) @ a - 0.5 * np.trace(inverse @ scipy.linalg.toeplitz(row)) for row in jac]
    np.testing.assert_allclose(score, ref, rtol=1e-9, atol=1e-9 * np.max(np.abs(ref)))
    assert loglik == tl.gaussian_loglik_grad(gamma, z)[0]
    info, status = _toolkit.fisher_information(gamma, jac, LEVINSON, 0)
    assert status == 0 and info.shape == (len(theta), len(theta)) and np.array_equal(info, info.T)
    dense = dense_information(gamma, jac)
    scale = np.sqrt(np.outer(np.diag(dense), np.diag(dense)))
    assert np.all(np.abs(info - dense) <= 1e-10 * scale), name


def test_information_closed_form_ar1_and_threads():
    phi, sigma2, n = 0.6, 1.7, 800
    gamma, jac, _ = _toolkit.model_arma([phi], [], sigma2, n, True)
    u = 1 - phi * phi
    ref = np.array([[(n - 1) / u + 2 * phi ** 2 / u ** 2, phi / (u * sigma2)], [phi / (u * sigma2), n / (2 * sigma2 ** 2)]])
    one, _ = _toolkit.fisher_information(gamma, jac, LEVINSON, 1)
    four, _ = _toolkit.fisher_information(gamma, jac, LEVINSON, 4)
    np.testing.assert_allclose(one, ref, rtol=1e-12)
    assert np.array_equal(one, four)


def test_matern_far_lags_and_large_nu_stay_finite():
    # K_nu underflows far out while x^nu may overflow: the correlations go to 0, never to NaN.
    gamma, jac, status = _toolkit.model_matern(1.0, 50.0, 1.0, 3000, True)
    assert status == 0 and np.all(np.isfinite(jac)) and gamma[-1] == 0.0 and gamma[1] > 0.99


def test_statuses_and_argument_errors():
    assert _toolkit.model_arma([1.0], [], 1.0, 4, True)[2] == 8   # not stationary
    assert _toolkit.model_arfima([], 0.5, [], 1.0, 4, True)[2] == 5
    assert _toolkit.model_arfima([0.9995], 0.2, [], 1.0, 4, False)[2] == 8   # too near a unit root for the sum
    assert _toolkit.model_fgn(1.0, 1.0, 4, False)[2] == 5
    assert _toolkit.model_matern(1.0, 0.0, 1.0, 4, False)[2] == 5
    fast, status = _toolkit.fisher_information([1.0, 0.2], [[1.0, 0.0]], _toolkit.METHOD_SUPERFAST, 0)
    assert status == 0  # the superfast kernel, which agrees with the Levinson path
    np.testing.assert_allclose(fast, _toolkit.fisher_information([1.0, 0.2], [[1.0, 0.0]],
                                                                  _toolkit.METHOD_LEVINSON, 0)[0], rtol=1e-12)
    assert _toolkit.gaussian_score([1.0, 2.0], [0.1, 0.2], [[1.0, 0.0]], LEVINSON, 0)[2] == 8
    assert _toolkit.arma_loglik([1.0], [], 1.0, [0.1, 0.2])[3] == 8
    assert _toolkit.arma_loglik([], [], 1.0, [np.nan])[3] == 6
    with pytest.raises(ValueError, match="columns"):
        _toolkit.fisher_information([1.0, 0.2], [[1.0, 0.0, 0.0]], LEVINSON, 0)
    with pytest.raises(ValueError, match="negative"):
        _toolkit.model_fgn(0.5, 1.0, -1, False)
    with pytest.raises(TypeError, match="complex"):
        _toolkit.model_arma([0.5j], [], 1.0, 3, False)
    # Without an AR part nothing can be non-stationary: an overflow is said to be one.
    with pytest.raises(ValueError, match="overflow"):
        tl.acf_arma([], [1e200], 3)


@pytest.mark.parametrize("ar,ma", [([0.5], []), ([1.2, -0.5], [0.3]), ([], [0.6, 0.2]), ([0.7], [-0.4])])
def test_arma_loglik_is_the_toeplitz_one_and_statsmodels_kalman_filter(ar, ma):
    z = np.random.default_rng(11).standard_normal(3000)
    loglik, logdet, quadratic, status = _toolkit.arma_loglik(ar, ma, 1.4, z)
    assert status == 0
    gamma = tl.acf_arma(ar, ma, z.size, 1.4)
    assert abs(loglik - tl.gaussian_loglik(gamma, z)) <= 1e-12 * abs(loglik)
    # sigma2 profiled out from the unit-variance parts.
    s2 = quadratic / z.size
    best = _toolkit.arma_loglik(ar, ma, s2, z)[0]
    assert abs(best + 0.5 * (z.size * (np.log(2 * np.pi * s2) + 1) + logdet)) <= 1e-12 * abs(best)
    variances, residuals, status = _toolkit.arma_innovations(ar, ma, z)
    inn = tl.innovations(gamma / 1.4, z)
    assert status == 0
    np.testing.assert_allclose(variances, inn.variances, rtol=1e-12)
    np.testing.assert_allclose(residuals, inn.residuals, rtol=0, atol=1e-12)
    arima = pytest.importorskip("statsmodels.tsa.arima.model")
    model = arima.ARIMA(z, order=(len(ar), 0, len(ma)), trend="n")
    model.ssm.tolerance = 0  # the exact filter throughout, no switch to its steady state
    assert abs(loglik - model.loglike(np.r_[ar, ma, 1.4])) <= 1e-12 * abs(loglik)


def test_information_runs_without_the_gil():
    def call_of_size(n):
        gamma, jac, _ = _toolkit.model_fgn(0.7, 1.0, n, True)
        return lambda: _toolkit.fisher_information(gamma, jac, LEVINSON, 1)
    assert_runs_without_the_gil(call_of_size, [500 * 2 ** k for k in range(6)])
