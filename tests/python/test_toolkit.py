# SPDX-License-Identifier: BSD-3-Clause
"""The in-process toolkit of toeplitz_link against independent computations: SciPy's dense density,
solves and GLS, central differences, closed forms of AR(1) and MA(1), statsmodels' ARMA
autocovariances and its exact state-space likelihood on the Nile series, the autocovariance of many
simulated draws; the bad inputs and the empty ones; the same bits for every thread count and as the
programs' answers."""

import math
import os
import re

import numpy as np
import pytest
from scipy import linalg, stats

import toeplitz_link as tl
from conftest import assert_runs_without_the_gil, bits, require

RNG = np.random.default_rng(20)


def fgn(H, n):
    k = np.arange(n, dtype=float)
    return 0.5 * (np.abs(k + 1) ** (2 * H) - 2 * k ** (2 * H) + np.abs(k - 1) ** (2 * H))


def ar1(phi, n, sigma2=1.0):
    return sigma2 * phi ** np.arange(n) / (1 - phi**2)


def ma1(theta, n, sigma2=1.0):
    g = np.zeros(n)
    g[0] = sigma2 * (1 + theta**2)
    if n > 1:
        g[1] = sigma2 * theta
    return g


# Positive-definite rows: (name, gamma).
ROWS = [
    ("ar1 0.6", ar1(0.6, 60, 2.5)),
    ("ar1 -0.95", ar1(-0.95, 80)),
    ("fgn 0.8", 3.0 * fgn(0.8, 150)),
    ("ma1 0.9", ma1(0.9, 40)),
    ("white 1", np.array([0.7])),
    ("arma(2,1)", tl.acf_arma([1.2, -0.5], [0.3], 100, sigma2=0.4)),
]
ROW_IDS = [name for name, _ in ROWS]


# ---- Likelihood, gradient, solve, GLS ----------------------------------------------------------

@pytest.mark.parametrize("name, gamma", ROWS, ids=ROW_IDS)
def test_loglik_is_the_dense_gaussian_density(name, gamma):
    n = gamma.size
    z = RNG.standard_normal(n) * math.sqrt(gamma[0])
    dense = stats.multivariate_normal(cov=linalg.toeplitz(gamma)).logpdf(z)
    for method in ("auto", "levinson"):
        assert tl.gaussian_loglik(gamma, z, method=method) == pytest.approx(dense, rel=1e-10, abs=1e-10)
    assert tl.gaussian_loglik(gamma, z, refine=True) == pytest.approx(dense, rel=1e-10, abs=1e-10)
    loglik, grad = tl.gaussian_loglik_grad(gamma, z)
    assert loglik == pytest.approx(dense, rel=1e-10, abs=1e-10) and grad.shape == (n,)


LOG_TWO_PI = float("1.8378770664093454835606594728112")  # the library's: math.log(2 * math.pi) is a unit lower


@pytest.mark.parametrize("name, gamma", ROWS, ids=ROW_IDS)
def test_logdet_quadform_are_the_dense_parts_and_the_likelihoods_to_the_bit(name, gamma):
    n = gamma.size
    z = RNG.standard_normal(n) * math.sqrt(gamma[0])
    T = linalg.toeplitz(gamma)
    sign, dense_logdet = np.linalg.slogdet(T)
    dense_quadform = z @ linalg.solve(T, z, assume_a="pos")
    assert sign == 1.0
    for method in ("auto", "levinson", "superfast"):
        for refine in (False, True):
            logdet, quadform = tl.logdet_quadform(gamma, z, method=method, refine=refine)
            assert logdet == pytest.approx(dense_logdet, rel=1e-10, abs=1e-10)
            assert quadform == pytest.approx(dense_quadform, rel=1e-10)
            # The parts of gaussian_loglik's own value, by the same path.
            loglik = tl.gaussian_loglik(gamma, z, method=method, refine=refine)
            assert bits([-0.5 * ((n * LOG_TWO_PI + logdet) + quadform)]) == bits([loglik]), (method, refine)
    # z = 0: the log-determinant alone, and the programs' log det T of the correlations.
    assert tl.logdet_quadform(gamma, np.zeros(n))[1] == 0.0
    r = gamma / gamma[0]
    assert tl.logdet_quadform(r, z)[0] == pytest.approx(tl.quadratic_form(r, z)[1], rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("name, gamma", ROWS[:4] + ROWS[5:], ids=ROW_IDS[:4] + ROW_IDS[5:])
def test_the_gradient_is_the_central_difference(name, gamma):
    n = gamma.size
    z = RNG.standard_normal(n) * math.sqrt(gamma[0])
    _, grad = tl.gaussian_loglik_grad(gamma, z, method="levinson")
    step = 1e-6 * gamma[0]
    for k in sorted({0, 1, 2, n // 2, n - 1}):
        up, down = gamma.copy(), gamma.copy()
        up[k] += step
        down[k] -= step
        numeric = (tl.gaussian_loglik(up, z) - tl.gaussian_loglik(down, z)) / (2 * step)
        assert grad[k] == pytest.approx(numeric, rel=1e-5, abs=1e-6 * np.abs(grad).max())


SOLVE_ROWS = [  # positive definite, and indefinite with nonsingular leading minors
    ("fgn 0.9", fgn(0.9, 120)),
    ("ar1 0.99", ar1(0.99, 200)),
    ("indefinite", np.array([1.0, 2.0, 0.5, -1.0, 0.25])),
    ("negative gamma0", -fgn(0.7, 30)),
]


@pytest.mark.parametrize("name, gamma", SOLVE_ROWS, ids=[n for n, _ in SOLVE_ROWS])
@pytest.mark.parametrize("k", [None, 1, 7])
def test_solve_is_the_dense_solve(name, gamma, k):
    n = gamma.size
    b = RNG.standard_normal(n if k is None else (n, k))
    T = linalg.toeplitz(gamma)
    x = tl.solve(gamma, b)
    assert x.shape == b.shape and x.dtype == np.float64
    scale = np.abs(linalg.solve(T, b)).max()
    assert np.abs(x - linalg.solve(T, b)).max() <= 1e-8 * scale * np.linalg.cond(T) ** 0.5
    assert np.abs(T @ x - b).max() <= 1e-9 * np.abs(b).max() * np.abs(T).sum(axis=1).max() * n
    refined = tl.solve(gamma, b, refine=True, method="levinson")
    assert np.abs(T @ refined - b).max() <= np.abs(T @ x - b).max() * 2 + 1e-300


def test_several_right_hand_sides_give_the_columns_of_single_solves():
    gamma = fgn(0.75, 50)
    B = RNG.standard_normal((50, 4))
    X = tl.solve(gamma, B)
    for j in range(4):
        assert np.allclose(X[:, j], tl.solve(gamma, B[:, j]), rtol=1e-13, atol=1e-13)
    assert np.allclose(tl.solve(gamma, np.asfortranarray(B)), X, rtol=0, atol=0)  # any layout in


@pytest.mark.parametrize("p", [1, 3])
def test_gls_is_the_dense_gls(p):
    n = 90
    gamma = ar1(0.7, n, 1.5)
    t = np.arange(n) / n
    X = np.column_stack([t**j for j in range(p)])
    z = X @ np.arange(1.0, p + 1) + linalg.cholesky(linalg.toeplitz(gamma), lower=True) @ RNG.standard_normal(n)
    beta, loglik = tl.gls(gamma, z, X)
    T = linalg.toeplitz(gamma)
    Ti_X = linalg.solve(T, X)
    expected = linalg.solve(X.T @ Ti_X, Ti_X.T @ z)
    assert beta.shape == (p,) and np.allclose(beta, expected, rtol=1e-9, atol=1e-9)
    dense = stats.multivariate_normal(cov=T).logpdf(z - X @ expected)
    assert loglik == pytest.approx(dense, rel=1e-10)
    if p == 1:  # a 1-D X is one column
        assert np.array_equal(tl.gls(gamma, z, X[:, 0])[0], beta)


def test_gls_refuses_dependent_columns():
    X = np.column_stack([np.ones(10), 2 * np.ones(10)])
    with pytest.raises(np.linalg.LinAlgError, match="columns of X are dependent"):
        tl.gls(ar1(0.5, 10), RNG.standard_normal(10), X)


# The rank tolerance of gls (docs/library.md): a column whose Cholesky pivot in X' T^-1 X is at most 1e-12
# of its diagonal element is dependent on the ones before it. With T = I and X = scale * [[1, 1], [0, t]]
# the second pivot's fraction is t² / (1 + t²): the cases sit on either side of the boundary, a decade
# or two from it, at any scale of X (the tolerance is relative).
GLS_RANK = [  # the pivot's fraction t², the scale of X, accepted
    (1e-6, 1.0, True),
    (1e-10, 1.0, True),
    (1e-11, 1.0, True),
    (1e-11, 1e100, True),
    (1e-11, 1e-100, True),
    (1e-13, 1.0, False),
    (1e-13, 1e100, False),
    (1e-13, 1e-100, False),
    (1e-14, 1.0, False),
    (0.0, 1.0, False),
]


@pytest.mark.parametrize("fraction, scale, accepted", GLS_RANK)
def test_gls_rank_tolerance_around_its_boundary(fraction, scale, accepted):
    t = math.sqrt(fraction)
    X = scale * np.array([[1.0, 1.0], [0.0, t], [0.0, 0.0]])
    z = np.array([1.0, 2.0, -1.0])
    if accepted:
        beta, _ = tl.gls([1.0, 0.0, 0.0], z, X)
        assert beta == pytest.approx(np.linalg.lstsq(X, z, rcond=None)[0], rel=1e-4)
    else:
        with pytest.raises(tl.MatrixError, match="columns of X are dependent"):
            tl.gls([1.0, 0.0, 0.0], z, X)


# ---- Innovations, forecasts: closed forms --------------------------------------------------------

def test_innovations_of_ar1_in_closed_form():
    phi, sigma2, n = -0.6, 2.0, 30
    z = RNG.standard_normal(n)
    inn = tl.innovations(ar1(phi, n, sigma2), z)
    assert isinstance(inn, tl.Innovations)
    v, e, pacf = inn
    assert v.shape == e.shape == (n,) and pacf.shape == (n - 1,)
    assert v[0] == pytest.approx(sigma2 / (1 - phi**2), rel=1e-14)
    assert np.allclose(v[1:], sigma2, rtol=1e-12)
    assert e[0] == z[0] and np.allclose(e[1:], z[1:] - phi * z[:-1], rtol=1e-12, atol=1e-12)
    assert pacf[0] == pytest.approx(phi, rel=1e-13) and np.allclose(pacf[1:], 0.0, atol=1e-13)
    # The innovations give the likelihood.
    assert -0.5 * np.sum(np.log(2 * np.pi * v) + e**2 / v) == pytest.approx(
        tl.gaussian_loglik(ar1(phi, n, sigma2), z), rel=1e-12)


def test_pacf_of_ma1_in_closed_form():
    theta, n = 0.8, 25
    k = np.arange(1, n)
    expected = -((-theta) ** k) * (1 - theta**2) / (1 - theta ** (2 * (k + 1)))
    pacf = tl.innovations(ma1(theta, n), np.zeros(n)).pacf
    assert np.allclose(pacf, expected, rtol=1e-11, atol=1e-14)


def test_forecasts_of_ar1_in_closed_form():
    phi, sigma2, n, h = 0.8, 0.5, 40, 6
    z = RNG.standard_normal(n)
    mean, variance = tl.forecast(ar1(phi, n + h, sigma2), z, h)
    j = np.arange(1, h + 1)
    assert mean.shape == variance.shape == (h,)
    assert np.allclose(mean, phi**j * z[-1], rtol=1e-11, atol=1e-13)
    assert np.allclose(variance, sigma2 * (1 - phi ** (2 * j)) / (1 - phi**2), rtol=1e-11)


def test_forecasts_are_the_dense_conditional_law():
    n, h = 60, 4
    gamma = fgn(0.85, n + h)
    z = RNG.standard_normal(n)
    T = linalg.toeplitz(gamma[:n])
    C = np.array([gamma[n + i - np.arange(n)] for i in range(h)])  # Cov(z[n + i], z[t])
    mean, variance = tl.forecast(gamma, z, h)
    assert np.allclose(mean, C @ linalg.solve(T, z), rtol=1e-9, atol=1e-12)
    assert np.allclose(variance, gamma[0] - np.einsum("ij,ij->i", C, linalg.solve(T, C.T).T), rtol=1e-9)


# ---- Simulation and model autocovariances ---------------------------------------------------------

def test_simulate_maps_the_generators_noise_by_the_cholesky_factor():
    gamma = tl.acf_arma([0.5], [0.4], 12, sigma2=1.3)
    x = tl.simulate(gamma, size=5, rng=np.random.default_rng(3), method="exact")
    noise = np.random.default_rng(3).standard_normal((5, 12))
    L = np.linalg.cholesky(linalg.toeplitz(gamma))
    assert x.shape == (5, 12) and np.allclose(x, noise @ L.T, rtol=1e-12, atol=1e-12)
    assert np.array_equal(tl.simulate(gamma, size=5, rng=3, method="exact"), x)  # an int seeds a Generator


def test_simulated_autocovariance_of_many_draws():
    gamma = tl.acf_arma([0.6, -0.2], [0.5], 6, sigma2=1.0)
    draws = tl.simulate(gamma, size=40000, rng=np.random.default_rng(11))
    sample = np.array([np.mean(draws[:, 0] * draws[:, k]) for k in range(6)])
    assert np.allclose(sample, gamma, atol=5 * gamma[0] * math.sqrt(2 / 40000))
    assert np.abs(draws.mean(axis=0)).max() < 5 * math.sqrt(gamma[0] / 40000)


@pytest.mark.parametrize("size, shape", [(None, (7,)), (3, (3, 7)), ((2, 3), (2, 3, 7)), (0, (0, 7)), ((), (7,))])
def test_simulate_shapes(size, shape):
    assert tl.simulate(fgn(0.6, 7), size=size, rng=1).shape == shape


ARMA = [  # ar, ma, sigma2: x[t] = sum ar x[t-1-i] + e[t] + sum ma e[t-1-j]
    ([0.5], [], 1.0),
    ([], [0.4, -0.3], 2.0),
    ([1.2, -0.5], [0.3], 0.7),
    ([0.9], [-0.5, 0.2], 1.0),
    ([0.3, 0.2, -0.1], [0.6], 3.0),
    ([], [], 1.5),
]


@pytest.mark.parametrize("ar, ma, sigma2", ARMA)
def test_acf_arma_is_statsmodels_arma_acovf(ar, ma, sigma2):
    arima_process = require("statsmodels.tsa.arima_process")
    n = 30
    expected = arima_process.arma_acovf(np.r_[1.0, -np.array(ar, float)], np.r_[1.0, ma], nobs=n, sigma2=sigma2)
    got = tl.acf_arma(ar, ma, n, sigma2=sigma2)
    assert got.shape == (n,) and np.allclose(got, expected, rtol=1e-10, atol=1e-12 * expected[0])


def test_acf_fgn_in_closed_form():
    for H in (0.1, 0.5, 0.7, 0.99):
        assert np.allclose(tl.acf_fgn(H, 50, sigma2=2.0), 2.0 * fgn(H, 50), rtol=1e-10, atol=1e-14)


def test_the_exact_arma_likelihood_of_the_nile_series_is_statsmodels_state_space_one():
    require("statsmodels")
    import warnings
    from statsmodels.datasets import nile
    from statsmodels.tsa.arima.model import ARIMA
    y = nile.load_pandas().data["volume"].to_numpy(dtype=float)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = ARIMA(y, order=(1, 0, 1), trend="c").fit()
    mu, phi, theta, sigma2 = fit.params  # ARIMA's constant is the mean of the series
    gamma = tl.acf_arma([phi], [theta], y.size, sigma2=sigma2)
    assert tl.gaussian_loglik(gamma, y - mu) == pytest.approx(fit.llf, rel=1e-9)
    # The mean by GLS at the fitted ARMA parameters maximises the likelihood over the mean: at least the
    # optimiser's value, and close to its mean.
    beta, loglik = tl.gls(gamma, y, np.ones(y.size))
    assert loglik >= fit.llf - 1e-9 * abs(fit.llf) and beta[0] == pytest.approx(mu, rel=1e-2)


# ---- Bad inputs, empty inputs, errors ------------------------------------------------------------

G = fgn(0.7, 5)
Z = np.arange(5.0)
NOT_PD = np.array([1.0, 0.9, 0.1])
NAN = np.array([1.0, np.nan, 0.1, 0.0, 0.0])
INF = np.array([1.0, 0.0, np.inf, 0.0, 0.0])

BAD = [  # the call, the exception, a fragment of its text
    (lambda: tl.gaussian_loglik(NAN, Z), ValueError, "NaN"),
    (lambda: tl.gaussian_loglik(G, INF), ValueError, "NaN or an infinity"),
    (lambda: tl.solve(G, INF), ValueError, "NaN"),
    (lambda: tl.gls(G, Z, INF), ValueError, "NaN"),
    (lambda: tl.simulate(NAN), ValueError, "NaN"),
    (lambda: tl.gaussian_loglik(G.astype(complex), Z), TypeError, "complex"),
    (lambda: tl.solve(G, Z + 1j), TypeError, "complex"),
    (lambda: tl.gaussian_loglik(["a"] * 5, Z), TypeError, "reals"),
    (lambda: tl.gaussian_loglik(np.vstack([G, G]), Z), ValueError, "1-D"),
    (lambda: tl.gaussian_loglik_grad(G, np.vstack([Z, Z])), ValueError, "1-D"),
    (lambda: tl.solve(G, np.ones((5, 2, 2))), ValueError, "1-D or 2-D"),
    (lambda: tl.innovations(3.0, Z), ValueError, "1-D"),
    (lambda: tl.gaussian_loglik(G, Z[:4]), ValueError, "length 4"),
    (lambda: tl.solve(G, np.ones((4, 2))), ValueError, "length 4"),
    (lambda: tl.forecast(G, Z, 1), ValueError, "len(z) + h"),
    (lambda: tl.forecast(G, Z, -1), ValueError, "negative"),
    (lambda: tl.gaussian_loglik(NOT_PD, Z[:3]), np.linalg.LinAlgError, "not positive definite"),
    (lambda: tl.gaussian_loglik_grad(NOT_PD, Z[:3]), tl.MatrixError, "not positive definite"),
    (lambda: tl.innovations(NOT_PD, Z[:3]), np.linalg.LinAlgError, "not positive definite"),
    (lambda: tl.simulate(NOT_PD), np.linalg.LinAlgError, "not positive definite"),
    (lambda: tl.gaussian_loglik(-G, Z), np.linalg.LinAlgError, "not positive"),
    (lambda: tl.logdet_quadform(NOT_PD, Z[:3]), tl.MatrixError, "logdet_quadform: the matrix is not positive"),
    (lambda: tl.logdet_quadform(NOT_PD, Z[:3], method="superfast"), tl.MatrixError, "not positive definite"),
    (lambda: tl.logdet_quadform(NAN, Z), ValueError, "NaN"),
    (lambda: tl.logdet_quadform(G, Z[:4]), ValueError, "length 4"),
    (lambda: tl.logdet_quadform(G.astype(complex), Z), TypeError, "complex"),
    (lambda: tl.logdet_quadform(G, Z, method="fast"), ValueError, "method must be one of"),
    (lambda: tl.solve([0.0, 1.0], [1.0, 1.0]), np.linalg.LinAlgError, "singular"),
    (lambda: tl.solve([1.0, 1.0, 0.5], [1.0, 1.0, 1.0]), np.linalg.LinAlgError, "singular"),
    (lambda: tl.solve(G, Z, method="fast"), ValueError, "method must be one of"),
    (lambda: tl.gaussian_loglik(G, Z, threads=0), ValueError, "1 to 1024"),
    (lambda: tl.gaussian_loglik(G, Z, threads=5000), ValueError, "1 to 1024"),
    (lambda: tl.acf_arma([1.0], [], 5), ValueError, "AR part is not stationary"),
    (lambda: tl.acf_arma([0.5], [], 5, sigma2=-1.0), ValueError, "sigma2 must be"),
    (lambda: tl.acf_arma([0.5], [], -1), ValueError, "negative"),
    (lambda: tl.acf_fgn(1.0, 5), ValueError, "H must be in (0, 1)"),
    (lambda: tl.acf_fgn(0.5, 5, sigma2=0.0), ValueError, "invalid argument"),
    (lambda: tl.simulate(G, size=-2), ValueError, "negative"),
    (lambda: tl.inverse(np.ones((2, 2))), ValueError, "1-D"),
    # Sizes beyond the library's refused before anything is copied (views of one element: a copy would
    # be gigabytes).
    (lambda: tl.inverse(np.broadcast_to(0.0, (1_500_000_000,))), ValueError, "the inverse: 2250000000000000000"),
    (lambda: tl.gaussian_loglik(np.broadcast_to(1.0, (2**31,)), Z), ValueError, "gamma: 2147483648 elements"),
    (lambda: tl.solve(G, np.broadcast_to(1.0, (5, 2**30))), ValueError, "b: 5368709120 elements are more than"),
    (lambda: tl.simulate(np.broadcast_to(1.0, (2**20,)), size=2**12), ValueError, "more than"),
]


@pytest.mark.parametrize("number", range(len(BAD)))
def test_bad_inputs_raise_clear_errors(number):
    call, kind, text = BAD[number]
    with pytest.raises(kind, match=re.escape(text)):
        call()


def test_matrix_errors_are_numpys_and_the_packages():
    with pytest.raises(tl.MatrixError) as caught:
        tl.gaussian_loglik(NOT_PD, Z[:3])
    assert isinstance(caught.value, np.linalg.LinAlgError) and isinstance(caught.value, tl.LinkError)
    assert caught.value.status == 8 and str(caught.value) == "gaussian_loglik: the matrix is not positive definite"
    assert issubclass(tl.MethodUnavailableError, NotImplementedError)


# Each library status and its exception: in a toolkit call, in a model's (acf_*) call, in a batch, and in
# the programs' functions computed in process (StatusError for the statuses that the programs answer).
STATUS_EXCEPTIONS = [
    ("breakdown", ValueError, ValueError, tl.StatusError),
    ("not_normalised", ValueError, ValueError, tl.StatusError),
    ("length_mismatch", ValueError, ValueError, tl.StatusError),
    ("no_memory", MemoryError, MemoryError, MemoryError),
    ("invalid_argument", ValueError, ValueError, tl.StatusError),
    ("not_finite", ValueError, ValueError, tl.StatusError),
    ("not_positive", tl.MatrixError, ValueError, tl.StatusError),
    ("not_positive_definite", tl.MatrixError, ValueError, tl.StatusError),
    ("singular", tl.MatrixError, ValueError, tl.StatusError),
    ("unavailable", tl.MethodUnavailableError, tl.MethodUnavailableError, tl.StatusError),
    ("overflow", OverflowError, OverflowError, tl.StatusError),
    ("ill_conditioned", tl.MatrixError, ValueError, tl.StatusError),
]


def test_every_library_status_has_its_exception_on_every_path():
    from toeplitz_link import _errors, _toolkit
    assert sorted(_errors.STATUSES.values()) == list(range(_toolkit.STATUS_COUNT))
    assert {name for name, *_ in STATUS_EXCEPTIONS} == set(_errors.STATUSES) - {"success"}
    _errors._check(_errors.SUCCESS, "f")
    _errors._check_batch(np.zeros(3, dtype=np.int32))
    for name, toolkit_kind, model_kind, program_kind in STATUS_EXCEPTIONS:
        status, text = _errors.STATUSES[name], _toolkit.status_string(_errors.STATUSES[name])
        with pytest.raises(toolkit_kind, match=re.escape(f"f: {text}")):
            _errors._check(status, "f")
        with pytest.raises(model_kind, match=re.escape(f"f: {text}")):
            _errors._check(status, "f", model=True)
        with pytest.raises(toolkit_kind, match=re.escape(f"series 7: {text}")):
            _errors._check_batch(np.array([0, 0, status, 1], dtype=np.int32), offset=5)
        with pytest.raises(program_kind):
            _errors._check_program(status, "TrenchM")


EMPTY = [  # the call, the shapes of its answer
    (lambda: tl.solve([], []), (0,)),
    (lambda: tl.solve([], np.empty((0, 3))), (0, 3)),
    (lambda: tl.solve(G, np.empty((5, 0))), (5, 0)),
    (lambda: tl.gaussian_loglik_grad([], [])[1], (0,)),
    (lambda: tl.innovations([], []), ((0,), (0,), (0,))),
    (lambda: tl.forecast(G, Z, 0), ((0,), (0,))),
    (lambda: tl.forecast([], [], 0), ((0,), (0,))),
    (lambda: tl.simulate([], size=2), (2, 0)),
    (lambda: tl.acf_arma([], [], 0), (0,)),
    (lambda: tl.acf_fgn(0.7, 0), (0,)),
    (lambda: tl.inverse([]), (0, 0)),
    (lambda: np.array(tl.logdet_quadform([], [])), (2,)),
]


@pytest.mark.parametrize("number", range(len(EMPTY)))
def test_empty_inputs_give_empty_answers(number):
    call, shape = EMPTY[number]
    answer = call()
    got = tuple(a.shape for a in answer) if isinstance(answer, tuple) else answer.shape
    assert got == shape
    assert tl.gaussian_loglik([], []) == 0.0 and tl.logdet_quadform([], []) == (0.0, 0.0)


# ---- Threads, bits, the GIL, the version -----------------------------------------------------------

def test_every_thread_count_gives_the_same_bits():
    n = 700
    gamma = fgn(0.8, n)
    z = RNG.standard_normal(n)
    B = RNG.standard_normal((n, 3))
    answers = []
    for threads in (1, 2, 4):
        answers.append((bits([tl.gaussian_loglik(gamma, z, threads=threads)]),
                        bits(tl.gaussian_loglik_grad(gamma, z, threads=threads)[1]),
                        bits(tl.solve(gamma, B, threads=threads).ravel()),
                        bits(tl.inverse(gamma / gamma[0], threads=threads).ravel())))
    assert answers[0] == answers[1] == answers[2]
    tl.set_threads(3)
    try:
        assert tl.get_threads() == 3
        assert bits([tl.gaussian_loglik(gamma, z)]) == answers[0][0]
    finally:
        tl.set_threads(None)


def test_in_process_answers_are_the_programs_to_the_bit(inverse_program, qform_program):
    r = fgn(0.7, 40)
    z = RNG.standard_normal(40)
    with tl.launch(inverse_program) as s:
        assert bits(tl.inverse(r).ravel()) == bits(tl.inverse(r, session=s).ravel())
    with tl.launch(qform_program) as s:
        assert bits(tl.quadratic_form(r, z)) == bits(tl.quadratic_form(r, z, session=s))
        assert tl.log_likelihood(r, z) == tl.log_likelihood(r, z, session=s)
        with pytest.raises(tl.StatusError) as caught:
            tl.quadratic_form(r, z[:3])
        assert caught.value.status == 3
    # What log_likelihood is: the exact log-likelihood at the best scale, without its constant.
    S, _ = tl.quadratic_form(r, z)
    n = z.size
    assert tl.log_likelihood(r, z) == pytest.approx(
        tl.gaussian_loglik(S / n * r, z) + n / 2 * (1 + math.log(2 * math.pi)), rel=1e-12)


def test_the_computation_runs_without_the_gil():
    def call_of_size(n):
        gamma, z = fgn(0.7, n), RNG.standard_normal(n)
        return lambda: tl.gaussian_loglik_grad(gamma, z, threads=1)

    assert_runs_without_the_gil(call_of_size, [1000 * 2**k for k in range(7)])


def test_version_is_the_projects():
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    version = re.search(r"project\(toeplitz_link VERSION (\S+)", open(top).read()).group(1)
    assert tl.__version__ == version == tl._toolkit.version()  # the package's _version.py and the library's
    package = os.path.dirname(tl.__file__)
    assert os.path.isfile(os.path.join(package, "py.typed"))


def test_a_method_that_is_not_built_is_a_clear_error():
    for call in (lambda m: tl.gaussian_loglik(G, Z, method=m), lambda m: tl.solve(G, Z, method=m)[0],
                 lambda m: tl.gaussian_loglik_grad(G, Z, method=m)[0]):
        try:
            value = call("superfast")
        except tl.MethodUnavailableError as caught:
            assert isinstance(caught, NotImplementedError) and "not built" in str(caught)
        else:
            assert value == pytest.approx(call("levinson"), rel=1e-9)
