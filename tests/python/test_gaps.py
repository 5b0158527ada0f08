# SPDX-License-Identifier: BSD-3-Clause
"""Series with missing values (toeplitz_link.gaps and missing="exact"): the observed values' exact
log-likelihood against a dense Cholesky of T_oo over a table of models, sizes and gap patterns; its
gradient against central differences; interpolation, forecasts and GLS against the dense conditional
Gaussian; the conditioned draws' moments; R's arima on the presidents data; the bad inputs."""

import os
import shutil
import subprocess

import numpy as np
import pytest

import toeplitz_link as tl

scipy_linalg = pytest.importorskip("scipy.linalg")

# R's presidents series (quarterly approval ratings, 1945-1974; 6 of 120 missing), and what R 4.2.2's
# arima(presidents, order = c(1, 0, 1), method = "ML") answers: ar1, ma1, the mean, sigma2 and the
# exact log-likelihood. The live check below asks R again where Rscript is installed.
PRESIDENTS = np.array([
    np.nan, 87, 82, 75, 63, 50, 43, 32, 35, 60, 54, 55, 36, 39, np.nan, np.nan, 69, 57, 57, 51, 45, 37, 46, 39,
    36, 24, 32, 23, 25, 32, np.nan, 32, 59, 74, 75, 60, 71, 61, 71, 57, 71, 68, 79, 73, 76, 71, 67, 75, 79, 62,
    63, 57, 60, 49, 48, 52, 57, 62, 61, 66, 71, 62, 61, 57, 72, 83, 71, 78, 79, 71, 62, 74, 76, 64, 62, 57, 80,
    73, 69, 69, 71, 64, 69, 62, 63, 46, 56, 44, 44, 52, 38, 46, 36, 49, 35, 44, 59, 65, 65, 56, 66, 53, 61, 52,
    51, 48, 54, 49, 49, 61, np.nan, np.nan, 68, 44, 40, 27, 28, 25, 24, 24])
R_PRESIDENTS = (0.86287294830301653, -0.10918978373481421, 56.074452872387525, 84.722928324036261,
                -416.31511906881008)


def dense_parts(gamma, x, missing):
    T = scipy_linalg.toeplitz(gamma)
    observed = np.setdiff1d(np.arange(len(x)), missing)
    return T, observed


def dense_loglik(gamma, x, missing):
    T, o = dense_parts(gamma, x, missing)
    L = np.linalg.cholesky(T[np.ix_(o, o)])
    y = np.linalg.solve(L, x[o])
    return -0.5 * (o.size * np.log(2 * np.pi) + 2 * np.log(np.diag(L)).sum() + y @ y)


def dense_conditional(gamma, x, missing):
    T, o = dense_parts(gamma, x, missing)
    Too, Tmo = T[np.ix_(o, o)], T[np.ix_(missing, o)]
    mean = Tmo @ np.linalg.solve(Too, x[o])
    cov = T[np.ix_(missing, missing)] - Tmo @ np.linalg.solve(Too, Tmo.T)
    return mean, cov


def pattern(n, m, kind, rng):
    if kind == "scattered":
        return np.sort(rng.choice(n, m, replace=False))
    if kind == "one gap":
        start = (n - m) // 3
        return np.arange(start, start + m)
    head = m // 2  # both ends
    return np.r_[np.arange(head), np.arange(n - (m - head), n)]


ROWS = {"fgn": lambda n: tl.acf_fgn(0.8, n), "arma": lambda n: tl.acf_arma([0.7, -0.2], [0.4], n)}
# Every pattern and m at two orders; the largest order (whose dense reference dominates the time) for
# a few and many gaps.
CASES = [(row, n, m, kind) for row in ROWS for n in (60, 500) for m in (1, 10, n // 10, n // 2)
         for kind in ("scattered", "one gap", "both ends")]
CASES += [(row, 2000, m, kind) for row in ROWS for m, kind in ((10, "scattered"), (1000, "both ends"))]


@pytest.mark.parametrize("row,n,m,kind", CASES)
def test_the_loglik_equals_a_dense_cholesky_of_the_observed_block(row, n, m, kind):
    rng = np.random.default_rng(n + m)
    gamma = ROWS[row](n)
    x = tl.simulate(gamma, rng=rng)
    missing = pattern(n, m, kind, rng)
    gappy = x.copy()
    gappy[missing] = np.nan
    want = dense_loglik(gamma, x, missing)
    for method in ("levinson", "superfast"):
        got = tl.gaussian_loglik(gamma, gappy, missing="exact", method=method)
        assert got == pytest.approx(want, rel=1e-12, abs=0), method
    # The mask says the same as the NaNs, whatever the values under it.
    mask = np.zeros(n, bool)
    mask[missing] = True
    assert tl.gaussian_loglik(gamma, np.where(mask, 1e6, x), mask=mask, missing="exact",
                              method="levinson") == tl.gaussian_loglik(gamma, gappy, missing="exact",
                                                                       method="levinson")


@pytest.mark.parametrize("kind", ["scattered", "one gap", "both ends"])
def test_the_gradient_matches_central_differences(kind):
    n, m = 40, 9
    rng = np.random.default_rng(7)
    gamma = tl.acf_arma([0.6], [0.3], n)
    x = tl.simulate(gamma, rng=rng)
    missing = pattern(n, m, kind, rng)
    x[missing] = np.nan
    h = 1e-6
    numeric = np.empty(n)
    for k in range(n):
        up, down = gamma.copy(), gamma.copy()
        up[k] += h
        down[k] -= h
        numeric[k] = (dense_loglik(up, np.nan_to_num(x), missing) -
                      dense_loglik(down, np.nan_to_num(x), missing)) / (2 * h)
    for method in ("levinson", "superfast"):
        loglik, grad = tl.gaussian_loglik_grad(gamma, x, missing="exact", method=method)
        assert loglik == pytest.approx(dense_loglik(gamma, np.nan_to_num(x), missing), rel=1e-12)
        np.testing.assert_allclose(grad, numeric, rtol=0, atol=1e-6 * np.abs(numeric).max())


def test_interpolation_and_forecasts_are_the_dense_conditional_gaussian():
    n, h = 300, 5
    rng = np.random.default_rng(3)
    gamma = tl.acf_fgn(0.75, n + h)
    x = tl.simulate(gamma[:n], rng=rng)
    missing = np.r_[0, 1, 40, 41, 42, 150, np.arange(200, 230), n - 1]
    gappy = x.copy()
    gappy[missing] = np.nan
    mean, variance = tl.interpolate(gamma[:n], gappy)
    want_mean, want_cov = dense_conditional(gamma[:n], x, missing)
    np.testing.assert_allclose(mean, want_mean, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(variance, np.diag(want_cov), rtol=1e-10)
    # Forecasts: the last h of a grid of n + h whose tail is missing.
    fmean, fvar = tl.forecast(gamma, gappy, h, missing="exact")
    grid = np.r_[x, np.zeros(h)]
    want_mean, want_cov = dense_conditional(gamma, grid, np.r_[missing, np.arange(n, n + h)])
    np.testing.assert_allclose(fmean, want_mean[-h:], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(fvar, np.diag(want_cov)[-h:], rtol=1e-10)
    # With nothing missing, the complete-data functions' answers.
    assert tl.forecast(gamma, x, h, missing="exact")[0] == pytest.approx(tl.forecast(gamma, x, h)[0], rel=1e-15)


def test_gls_with_gaps_is_the_dense_gls_of_the_observed_values():
    n = 200
    rng = np.random.default_rng(5)
    gamma = tl.acf_arma([0.5], [], n)
    X = np.c_[np.ones(n), np.arange(n) / n]
    z = X @ [3.0, -2.0] + tl.simulate(gamma, rng=rng)
    missing = np.r_[0, 5, np.arange(60, 90), n - 1]
    z[missing] = np.nan
    beta, loglik = tl.gls(gamma, z, X, missing="exact")
    T, o = dense_parts(gamma, z, missing)
    Ti = np.linalg.inv(T[np.ix_(o, o)])
    want = np.linalg.solve(X[o].T @ Ti @ X[o], X[o].T @ Ti @ z[o])
    np.testing.assert_allclose(beta, want, rtol=1e-10)
    assert loglik == pytest.approx(dense_loglik(gamma, np.nan_to_num(z - X @ want), missing), rel=1e-11)


def test_conditioned_draws_have_the_conditional_mean_and_covariance():
    n, k = 30, 40000
    gamma = tl.acf_arma([0.8], [], n)
    x = tl.simulate(gamma, rng=np.random.default_rng(11))
    missing = np.array([0, 12, 13, 29])
    x[missing] = np.nan
    draws = tl.simulate_conditional(gamma, x, size=k, rng=np.random.default_rng(12))
    observed = np.setdiff1d(np.arange(n), missing)
    assert draws.shape == (k, n) and (draws[:, observed] == x[observed]).all()
    mean, cov = dense_conditional(gamma, np.nan_to_num(x), missing)
    sample = draws[:, missing]
    sd = np.sqrt(np.diag(cov))
    assert np.all(np.abs(sample.mean(axis=0) - mean) < 5 * sd / np.sqrt(k))
    np.testing.assert_allclose(np.cov(sample.T), cov, atol=5 * np.sqrt(2 / k) * sd.max() ** 2)
    # The same seed gives the same draws; a tuple size shapes them.
    again = tl.simulate_conditional(gamma, x, size=(2, 3), rng=5)
    assert again.shape == (2, 3, n)
    assert (again == tl.simulate_conditional(gamma, x, size=(2, 3), rng=5)).all()


def test_presidents_at_r_arima_parameters():
    ar, ma, mean, sigma2, loglik = R_PRESIDENTS
    gamma = tl.acf_arma([ar], [ma], PRESIDENTS.size, sigma2)
    assert tl.gaussian_loglik(gamma, PRESIDENTS - mean, missing="exact") == pytest.approx(loglik, rel=1e-9)


@pytest.mark.skipif(shutil.which("Rscript") is None, reason="R (r-base-core) not installed")
def test_r_arima_agrees_on_presidents_and_on_a_series_of_our_own(tmp_path):
    n = 200
    gamma = tl.acf_arma([0.5, -0.3], [0.4], n)
    y = tl.simulate(gamma, rng=np.random.default_rng(21))
    y[np.r_[0:3, 49, 76:90, 198, 199]] = np.nan
    path = tmp_path / "y.txt"
    np.savetxt(path, y)
    script = (
        'f <- arima(presidents, order = c(1, 0, 1), method = "ML");'
        'cat(sprintf("%.17g", c(f$coef, f$sigma2, f$loglik)), "\\n");'
        f'y <- scan("{path}", quiet = TRUE);'
        'g <- arima(y, order = c(2, 0, 1), include.mean = FALSE, method = "ML", fixed = c(0.5, -0.3, 0.4),'
        ' transform.pars = FALSE);'
        'cat(sprintf("%.17g", c(g$sigma2, g$loglik)), "\\n")')
    out = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True, timeout=60, check=True)
    first, second = ([float(v) for v in line.split()] for line in out.stdout.strip().splitlines())
    ar, ma, mean, sigma2, loglik = first
    value = tl.gaussian_loglik(tl.acf_arma([ar], [ma], PRESIDENTS.size, sigma2), PRESIDENTS - mean,
                               missing="exact")
    assert value == pytest.approx(loglik, rel=1e-9)
    sigma2, loglik = second
    value = tl.gaussian_loglik(tl.acf_arma([0.5, -0.3], [0.4], n, sigma2), y, missing="exact")
    assert value == pytest.approx(loglik, rel=1e-9)


def test_the_edges_every_value_missing_all_but_one_and_the_ends():
    gamma = tl.acf_arma([0.5], [], 6)
    with pytest.raises(ValueError, match="every value"):
        tl.gaussian_loglik(gamma, np.full(6, np.nan), missing="exact")
    one = np.full(6, np.nan)
    one[4] = 1.5  # all but one: N(0, gamma[0]) at the one value
    want = -0.5 * (np.log(2 * np.pi * gamma[0]) + 1.5 ** 2 / gamma[0])
    assert tl.gaussian_loglik(gamma, one, missing="exact") == pytest.approx(want, rel=1e-14)
    mean, variance = tl.interpolate(gamma, one)
    assert mean.size == 5 and variance.min() > 0
    # Nothing missing: the complete-data answer to the bit.
    x = np.arange(6.0)
    assert tl.gaussian_loglik(gamma, x, missing="exact") == tl.gaussian_loglik(gamma, x)
    assert tl.interpolate(gamma, x)[0].size == 0


def test_bad_inputs_are_refused_clearly():
    gamma = tl.acf_arma([0.5], [], 5)
    x = np.array([1.0, np.nan, 2.0, 0.0, 1.0])
    with pytest.raises(ValueError, match=r"z\[1\] is NaN"):
        tl.gaussian_loglik(gamma, x)                     # missing="raise", the default
    for function in (lambda: tl.gaussian_loglik_grad(gamma, x), lambda: tl.gls(gamma, x, np.ones(5)),
                     lambda: tl.forecast(np.r_[gamma, 0.1], x, 1)):
        with pytest.raises(ValueError, match=r"z\[1\] is NaN"):
            function()
    with pytest.raises(ValueError, match="refine is not offered"):
        tl.gaussian_loglik(gamma, x, missing="exact", refine=True)
    with pytest.raises(ValueError, match="missing must be"):
        tl.gaussian_loglik(gamma, x, missing="drop")
    with pytest.raises(ValueError, match="shape"):
        tl.gaussian_loglik(gamma, x, mask=np.zeros(4, bool), missing="exact")
    with pytest.raises(TypeError, match="booleans"):
        tl.gaussian_loglik(gamma, x, mask=np.zeros(5), missing="exact")
    with pytest.raises(ValueError, match="need missing"):
        tl.gaussian_loglik(gamma, x, mask=np.zeros(5, bool))
    with pytest.raises(ValueError, match="NaN or an infinity"):
        tl.gaussian_loglik(gamma, np.r_[np.inf, x[1:]], missing="exact")
    with pytest.raises(tl.MatrixError):
        tl.gaussian_loglik(np.array([1.0, 2.0, 0.0, 0.0, 0.0]), x, missing="exact")  # T not positive definite


def test_a_gap_that_leaves_the_observed_block_singular_is_a_linalg_error():
    # A smooth (squared-exponential) covariance: the full grid's recursion still runs, but the values
    # on either side of a long gap determine each other to the rounding.
    n = 200
    gamma = np.exp(-0.5 * (np.arange(n) / 3.0) ** 2)
    x = np.zeros(n)
    x[50:150] = np.nan
    tl.gaussian_loglik(gamma, np.zeros(n), method="levinson")  # the complete series is accepted
    with pytest.raises(np.linalg.LinAlgError, match="singular in floating point"):
        tl.gaussian_loglik(gamma, x, missing="exact", method="levinson")
    with pytest.raises(np.linalg.LinAlgError, match="singular in floating point"):
        tl.interpolate(gamma, x, method="levinson")
