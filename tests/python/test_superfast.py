# SPDX-License-Identifier: BSD-3-Clause
"""The superfast path from Python: method="superfast" against a high-precision reference at n = 2000
(highprecision.py: the Durbin-Levinson recursion in exact binary fixed point, logarithms in mpmath) on
well- and ill-conditioned rows, beside method="levinson" on the same rows, and method="auto"."""

import numpy as np
import pytest

import highprecision as hp
import toeplitz_link as tl

N = 2000
LAGS = [0, 1, 2, 63, 64, 65, 1000, N - 1]

# The bounds of the accuracy table (docs/performance.md) with a margin: relative errors of the
# log-likelihood, of T^-1 z (max norm) and of the gradient (max norm over LAGS).
BOUNDS = {
    "fgn H=0.7": (1e-14, 1e-13, 1e-13),
    "fgn H=0.9": (3e-14, 2e-13, 2e-13),
    "fgn H=0.99": (1e-13, 1e-11, 1e-12),
    "AR(1) phi=0.99": (1e-14, 1e-11, 1e-12),
    "MA(1) theta=-0.99": (1e-11, 2e-11, 2e-11),
}


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(2026)
    cases = []
    for name, row in hp.rows(N):
        gamma = np.array(row)
        z = rng.standard_normal(N)
        cases.append((name, gamma, z, hp.Reference(gamma, z)))
    return cases


def errors(gamma, z, ref, method):
    loglik = tl.gaussian_loglik(gamma, z, method=method)
    x = tl.solve(gamma, z, method=method)
    _, grad = tl.gaussian_loglik_grad(gamma, z, method=method)
    want_x = np.array(ref.solution())
    want_grad = ref.gradient(LAGS)
    scale = max(abs(v) for v in want_grad.values())
    return (float(abs((loglik - ref.loglik) / ref.loglik)),
            float(np.max(np.abs(x - want_x)) / np.max(np.abs(want_x))),
            max(abs(grad[k] - want_grad[k]) for k in LAGS) / scale)


def test_superfast_against_high_precision(table):
    for name, gamma, z, ref in table:
        got = errors(gamma, z, ref, "superfast")
        for value, bound, what in zip(got, BOUNDS[name], ("loglik", "solve", "gradient")):
            assert value <= bound, f"{name}: {what} error {value:.2e} > {bound:.0e}"


def test_logdet_quadform_against_high_precision_on_both_paths(table):
    # The likelihood's parts: each within the log-likelihood's bound of the row, relative to the
    # log-likelihood (the parts are its terms).
    for name, gamma, z, ref in table:
        for method in ("levinson", "superfast"):
            logdet, quadform = tl.logdet_quadform(gamma, z, method=method)
            for got, want, what in ((logdet, ref.log_det, "logdet"), (quadform, ref.quadratic, "quadform")):
                error = float(abs((got - want) / ref.loglik))
                assert error <= BOUNDS[name][0], f"{name}, {method}: {what} error {error:.2e}"


def test_superfast_within_reach_of_levinson(table):
    # Never more than a factor 30 behind the O(n^2) path on these rows (docs/performance.md).
    for name, gamma, z, ref in table:
        fast, slow = errors(gamma, z, ref, "superfast"), errors(gamma, z, ref, "levinson")
        for f, s, what in zip(fast, slow, ("loglik", "solve", "gradient")):
            assert f <= 30 * s + 1e-15, f"{name}: {what} superfast {f:.2e} against Levinson {s:.2e}"


def test_auto_agrees_with_both():
    gamma = tl.acf_fgn(0.8, 5000)
    z = np.random.default_rng(5).standard_normal(5000)
    values = {m: tl.gaussian_loglik(gamma, z, method=m) for m in ("auto", "levinson", "superfast")}
    assert values["auto"] in (values["levinson"], values["superfast"])
    assert values["superfast"] == pytest.approx(values["levinson"], rel=1e-12)


def test_superfast_breakdown_raises():
    gamma = 2.5 * 0.9 ** np.arange(400)
    gamma[150] = 2.0
    z = np.ones(400)
    with pytest.raises(np.linalg.LinAlgError):
        tl.gaussian_loglik(gamma, z, method="superfast")
    with pytest.raises(np.linalg.LinAlgError):
        tl.gaussian_loglik_grad(gamma, z, method="superfast")
    # A solve needs only nonsingular leading minors.
    x = tl.solve(gamma, z, method="superfast")
    assert np.all(np.isfinite(x))
