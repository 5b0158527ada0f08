# SPDX-License-Identifier: BSD-3-Clause
"""fit and its results: the exact likelihood and the observed information against dense Cholesky
computations and differenced Hessians at small n; statsmodels' exact ARIMA fits on its datasets; the
results' forecasts, draws and residuals; refusals."""

import math
import warnings

import numpy as np
import pytest

import model_standin
import toeplitz_link as tl
from toeplitz_link import _toolkit

pytest.importorskip("scipy")
model_standin.install()


def dense_loglik(model, psi, x, D):
    """The exact log-likelihood by a dense Cholesky factor of T (LAPACK's)."""
    import scipy.linalg
    m = 0 if D is None else D.shape[1]
    L = np.linalg.cholesky(scipy.linalg.toeplitz(model.acvf(psi[m:], x.size)))
    w = scipy.linalg.solve_triangular(L, x - (D @ psi[:m] if m else 0.0), lower=True)
    return -0.5 * (x.size * math.log(2 * math.pi) + 2.0 * np.log(np.diag(L)).sum() + w @ w)


def dense_hessian(f, psi):
    """Central second differences of f, steps relative to each parameter."""
    k = psi.size
    h = 1e-4 * np.maximum(np.abs(psi), 1e-2)
    H = np.empty((k, k))
    for i in range(k):
        for j in range(i, k):
            e_i, e_j = np.eye(k)[i] * h[i], np.eye(k)[j] * h[j]
            H[i, j] = (f(psi + e_i + e_j) - f(psi + e_i - e_j) - f(psi - e_i + e_j) +
                       f(psi - e_i - e_j)) / (4 * h[i] * h[j])
            H[j, i] = H[i, j]
    return H


def series(gamma, seed, shift=0.0):
    return tl.simulate(gamma, rng=np.random.default_rng(seed), method="exact") + shift


N = 80
CASES = [  # (model, series, mean, X)
    (tl.ARMA(1, 1), lambda: series(tl.acf_arma([0.6], [0.3], N, 2.0), 1, 5.0), "estimate", None),
    (tl.FGN(), lambda: series(tl.acf_fgn(0.75, N, 3.0), 2, -1.0), "estimate", None),
    (tl.ARMA(1, 0), lambda: series(tl.acf_arma([0.5], [], N), 3) + 0.05 * np.arange(N), "estimate",
     np.arange(N, dtype=float)[:, None]),
    (tl.Nugget(tl.FGN()), lambda: series(tl.acf_fgn(0.85, N, 3.0) + np.r_[0.5, np.zeros(N - 1)], 6), "zero", None),
    (tl.ARMA(0, 1), lambda: series(tl.acf_arma([], [0.5], N), 5, 2.0), 2.0, None),
    (tl.ARFIMA(0, 0), lambda: series(tl.ARFIMA(0, 0).acvf([0.3, 1.5], N), 9, 1.0), "estimate", None),
    (tl.Exponential(), lambda: series(tl.Exponential().acvf([4.0, 2.0], N), 10), "zero", None),
]


@pytest.mark.parametrize("model,make,mean,X", CASES, ids=[repr(c[0]) for c in CASES])
def test_optimum_and_observed_information_against_dense(model, make, mean, X):
    x = make()
    res = tl.fit(model, x, mean=mean, X=X)
    D = np.column_stack(([np.ones(N)] if mean == "estimate" else []) + ([] if X is None else [X[:, 0]])) \
        if (mean == "estimate" or X is not None) else None
    x_c = x - (mean if isinstance(mean, float) else 0.0)
    f = lambda psi: dense_loglik(model, psi, x_c, D)
    assert res.converged
    assert res.llf == pytest.approx(f(res.params), rel=1e-11, abs=1e-9)
    # A maximum: no step along any parameter raises the dense likelihood.
    for i in range(res.params.size):
        for step in (1e-3, -1e-3):
            trial = res.params.copy()
            trial[i] += step * max(abs(trial[i]), 0.1)
            try:
                assert f(trial) <= res.llf + 1e-9
            except np.linalg.LinAlgError:
                pass
    H = dense_hessian(f, res.params)
    cov = np.linalg.inv(-H)
    se = np.sqrt(np.diag(cov))
    np.testing.assert_allclose(res.bse, se, rtol=1e-4)
    np.testing.assert_allclose(res.cov_params / np.outer(res.bse, res.bse), cov / np.outer(se, se), atol=1e-4)
    k = res.params.size
    assert res.aic == pytest.approx(-2 * res.llf + 2 * k) and res.bic == pytest.approx(-2 * res.llf + k * math.log(N))


def test_expected_information_against_the_dense_trace():
    if not hasattr(_toolkit, "fisher_information"):
        pytest.skip("this build has no fisher_information")
    import scipy.linalg
    x = series(tl.acf_arma([0.6], [0.3], N, 2.0), 6, 1.0)
    res = tl.fit(tl.ARMA(1, 1), x, cov_type="expected")
    gamma, J = tl.ARMA(1, 1).acvf_jacobian(res.model_params, N)
    Tinv = np.linalg.inv(scipy.linalg.toeplitz(gamma))
    dT = [scipy.linalg.toeplitz(row) for row in J]
    info = np.zeros((4, 4))
    info[0, 0] = np.ones(N) @ Tinv @ np.ones(N)
    for i in range(3):
        for j in range(3):
            info[1 + i, 1 + j] = 0.5 * np.trace(Tinv @ dT[i] @ Tinv @ dT[j])
    np.testing.assert_allclose(res.cov_params, np.linalg.inv(info), rtol=1e-8)


@pytest.mark.parametrize("order,X", [((2, 1), None), ((1, 1), "trend"), ((0, 2), None)])
def test_the_arma_path_finds_the_toeplitz_paths_fit(order, X):
    x = series(tl.acf_arma([0.5], [0.4], 300, 2.0), 12, 3.0) + (0.01 * np.arange(300) if X else 0.0)
    design = np.arange(300.0) if X else None
    fast = tl.fit(tl.ARMA(*order), x, X=design)
    slow = tl.fit(tl.ARMA(*order), x, X=design, method="levinson")
    assert (fast.path, slow.path) == ("arma", "toeplitz") and fast.converged and slow.converged
    assert fast.llf == pytest.approx(slow.llf, rel=1e-10, abs=1e-7)
    np.testing.assert_allclose(fast.params, slow.params, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(fast.bse, slow.bse, rtol=2e-3)
    gamma = tl.ARMA(*order).acvf(fast.model_params, 300)  # the O(n) residuals against the Toeplitz path's
    inn = tl.innovations(gamma, x - (np.column_stack([np.ones(300)] + ([design] if X else [])) @ fast.beta))
    np.testing.assert_allclose(fast.residuals, inn.residuals / np.sqrt(inn.variances), rtol=1e-8, atol=1e-10)


def statsmodels_series():
    datasets = pytest.importorskip("statsmodels.datasets")
    from statsmodels.tsa.arima.datasets.brockwell_davis_2002 import lake
    return {"nile": datasets.nile.load_pandas().data["volume"].to_numpy(float),
            "lake": np.asarray(lake, float),
            "sunspots": datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float)[-150:]}


@pytest.mark.parametrize("order", [(1, 0), (2, 0), (1, 1), (0, 2), (2, 1)])
@pytest.mark.parametrize("name", ["nile", "lake", "sunspots"])
def test_statsmodels_arima(name, order):
    ARIMA = pytest.importorskip("statsmodels.tsa.arima.model").ARIMA
    x = statsmodels_series()[name]
    res = tl.fit(tl.ARMA(*order), x)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = ARIMA(x, order=(order[0], 0, order[1])).fit(cov_type="approx")
        # Theirs again from our estimates: the same stationary point of their likelihood, and their
        # observed information there.
        there = ARIMA(x, order=(order[0], 0, order[1])).fit(start_params=res.params, cov_type="approx")
    assert res.converged
    assert res.llf >= max(theirs.llf, there.llf) - 1e-6
    np.testing.assert_allclose(res.params, there.params, rtol=1e-3, atol=1e-3)
    np.testing.assert_allclose(res.bse, there.bse, rtol=0.02)


def test_results_forecast_simulate_residuals_and_summary():
    x = series(tl.acf_arma([0.7], [], 200, 1.5), 7, 10.0)
    res = tl.fit(tl.ARMA(1, 0), x)
    c, phi, s2 = res.params
    mean, var = res.forecast(3)
    np.testing.assert_allclose(mean, c + phi ** np.arange(1, 4) * (x[-1] - c), rtol=1e-10)
    np.testing.assert_allclose(var, s2 * np.cumsum(phi ** (2 * np.arange(3))), rtol=1e-10)
    e = res.residuals
    np.testing.assert_allclose(e[1:], (x[1:] - c - phi * (x[:-1] - c)) / math.sqrt(s2), rtol=1e-9, atol=1e-12)
    inn = tl.innovations(tl.acf_arma([phi], [], 200, s2), x - c)  # the Toeplitz path's, for any model
    np.testing.assert_allclose(e, inn.residuals / np.sqrt(inn.variances), rtol=1e-9, atol=1e-12)
    draws = res.simulate(50, size=4, rng=1)
    assert draws.shape == (4, 50)
    np.testing.assert_array_equal(draws, tl.simulate(tl.acf_arma([phi], [], 50, s2), 4, 1) + c)
    text = res.summary()
    for needle in ("const", "ar.L1", "sigma2", f"{res.llf:.3f}", f"{res.aic:.3f}", f"{res.bic:.3f}", "P>|z|"):
        assert needle in text
    lo, hi = res.conf_int()[1]
    assert lo == pytest.approx(phi - 1.959963984540054 * res.bse[1])
    fit_module = __import__("importlib").import_module("toeplitz_link.fit")  # the long series' forecasts
    by_solve = fit_module._forecast_by_solve(tl.acf_arma([phi], [], 203, s2), x - c, 3, "auto", None)
    np.testing.assert_allclose(by_solve[0] + c, mean, rtol=1e-10)
    np.testing.assert_allclose(by_solve[1], var, rtol=1e-10)
    with pytest.raises(ValueError, match="pass X"):
        tl.fit(tl.ARMA(1, 0), x, X=np.arange(200.0)).forecast(2)


def test_refusals():
    x = series(tl.acf_fgn(0.7, 50), 8)
    bad = x.copy()
    bad[7] = np.nan
    with pytest.raises(ValueError, match="NaN or infinite value.*index 7"):
        tl.fit(tl.FGN(), bad)
    with pytest.raises(NotImplementedError, match="missing"):
        tl.fit(tl.FGN(), bad, missing="skip")
    with pytest.raises(ValueError, match="too short"):
        tl.fit(tl.ARMA(3, 2), x[:6])
    with pytest.raises(ValueError, match="mean must be"):
        tl.fit(tl.FGN(), x, mean="median")
    with pytest.raises(ValueError, match="rows"):
        tl.fit(tl.FGN(), x, X=np.ones((49, 1)))
    with pytest.raises(ValueError, match="linearly dependent"):
        tl.fit(tl.FGN(), x, X=np.ones(50))
    with pytest.raises(TypeError, match="model"):
        tl.fit("arma", x)
    # A user model whose autocovariances are not positive definite: the error names the parameters.
    tent = tl.UserModel(lambda t, n: np.r_[1.0, t[0], np.zeros(n - 2)], param_names=["rho1"], start=[0.9])
    with pytest.raises(ValueError, match=r"rho1=0\.9.*not positive definite"):
        tl.fit(tent, x, mean="zero")


def test_the_docs_example_runs_as_written():
    """docs/python.md's fitting example prints what the page says: the words to the letter, the
    numbers within the optimiser's tolerance."""
    import contextlib
    import io
    import os
    import re
    pytest.importorskip("statsmodels.datasets")
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "python.md")
    section = open(page, encoding="utf-8").read().split("## Fitting models", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    expected = re.search(r"It prints:\n\n```\n(.*?)```", section, re.S).group(1).splitlines()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, page, "exec"), {"__name__": "example"})
    lines = out.getvalue().splitlines()
    assert len(lines) == len(expected)
    number = r"-?\d+\.\d+(?:e[-+]?\d+)?"
    for got, want in zip(lines, expected):
        assert re.sub(number, "#", got).split() == re.sub(number, "#", want).split()
        values = [float(v) for v in re.findall(number, got)]
        assert values == pytest.approx([float(v) for v in re.findall(number, want)], rel=2e-3, abs=2e-3)


def test_a_user_model_fits_as_the_builtin_one_and_steps_back_from_non_pd_points():
    # v (1, r, 0, ...) is the MA(1) of r = theta / (1 + theta²): positive definite only for |r| < 1/2
    # (for long series), which the optimiser learns by infinite trial values, not from bounds.
    x = series(tl.acf_arma([], [0.8], 400, 1.5), 13)
    user = tl.UserModel(lambda t, n: t[0] * np.r_[1.0, t[1], np.zeros(n - 2)], param_names=["v", "r"],
                        bounds=[(0, None), (None, None)], start=[2.0, 0.1])
    mine, builtin = tl.fit(user, x, mean="zero"), tl.fit(tl.ARMA(0, 1), x, mean="zero")
    theta, s2 = builtin.params
    assert mine.converged and mine.llf == pytest.approx(builtin.llf, abs=1e-6)
    np.testing.assert_allclose(mine.params, [s2 * (1 + theta ** 2), theta / (1 + theta ** 2)], rtol=1e-4)
