# SPDX-License-Identifier: BSD-3-Clause
# test_checked.py: hostile rows through every method and refine: each answer is either within its
# documented accuracy of a dense or high-precision reference, or an exception, never a wrong success.
import numpy as np
import pytest
import scipy.linalg

import toeplitz_link as tl
from highprecision import Reference

N = 600
METHODS = ("levinson", "superfast", "auto")
U = 2.0**-53


def bound(n):
    return 8 * max(n, 64) * U


def hostile(n):
    k = np.arange(n, dtype=float)
    indefinite = 0.5**k
    indefinite[5] = 2.0                        # nonsingular leading minors, indefinite
    ma1 = np.zeros(n); ma1[:2] = 2.0, -1.0       # MA(1), theta = -1: condition ~ n^2
    d2 = np.zeros(n); d2[:3] = 6.0, -4.0, 1.0    # (1 - B)^2: condition ~ n^4
    return {"indefinite": indefinite, "cos": np.cos(0.3 * k), "ma1": ma1, "d2": d2,
            "fgn": tl.acf_fgn(0.7, n)}


class Dense:
    """The dense reference of one row and right-hand side: T, ||T||_inf, its condition, T^-1 b."""

    def __init__(self, gamma, b):
        self.T = scipy.linalg.toeplitz(gamma)
        self.b = b
        self.norm = np.abs(self.T).sum(axis=1).max()
        smallest = np.min(np.abs(scipy.linalg.eigvalsh(self.T)))
        self.condition = self.norm / smallest if smallest > 0 else np.inf
        self.exact = scipy.linalg.solve(self.T, b, assume_a="sym") if smallest > 0 else None


def accurate_or_refused(gamma, dense, **options):
    """The answer's backward error is within the bound and its error within condition x bound, or the
    call raised one of the documented exceptions."""
    b = dense.b
    try:
        x = tl.solve(gamma, b, **options)
    except (tl.MatrixError, OverflowError):
        return "refused"
    eta = np.linalg.norm(b - dense.T @ x) / (dense.norm * np.linalg.norm(x) + np.linalg.norm(b))
    # The dense residual's own rounding is of order n u as well.
    assert eta <= 2 * bound(len(b)), (options, eta)
    assert dense.exact is not None, options
    error = np.linalg.norm(x - dense.exact) / np.linalg.norm(dense.exact)
    assert error <= 4 * dense.condition * bound(len(b)), (options, error, dense.condition)
    return "answered"


@pytest.mark.filterwarnings("ignore::scipy.linalg.LinAlgWarning")  # the dense reference of (1 - B)^2
@pytest.mark.parametrize("name", ["indefinite", "cos", "ma1", "d2", "fgn"])
def test_hostile_rows_are_answered_accurately_or_refused(name):
    gamma = hostile(N)[name]
    dense = Dense(gamma, np.random.default_rng(7).standard_normal(N))
    outcomes = {accurate_or_refused(gamma, dense, method=m, refine=r) for m in METHODS for r in (False, True)}
    if name == "cos":            # rank 2: singular to working precision on every path
        assert outcomes == {"refused"}
    elif name != "indefinite":   # positive definite, condition below 1e12: answered
        assert outcomes == {"answered"}


def test_the_refusal_of_a_singular_row_is_a_linalg_error():
    with pytest.raises(np.linalg.LinAlgError, match="singular"):
        tl.solve(np.cos(0.3 * np.arange(N)), np.ones(N))


@pytest.mark.parametrize("scale", [1e-160, 1e306])
@pytest.mark.parametrize("method", METHODS)
def test_scaled_rows_answer_as_the_row_at_one(scale, method):
    gamma = tl.acf_fgn(0.7, 2048)
    z = np.random.default_rng(3).standard_normal(2048)
    x1 = tl.solve(gamma, z, method=method)
    x = tl.solve(gamma * scale, z, method=method)
    assert np.max(np.abs(x * scale - x1)) <= 1e-12 * np.max(np.abs(x1))
    value1, grad1 = tl.gaussian_loglik_grad(gamma, z, method=method)
    root = np.sqrt(scale)  # z scaled with the standard deviation: the same series in other units
    value, grad = tl.gaussian_loglik_grad(gamma * scale, z * root, method=method)
    assert value == pytest.approx(value1 - 0.5 * 2048 * np.log(scale), rel=1e-13)
    assert np.max(np.abs(grad * scale - grad1)) <= 1e-12 * np.max(np.abs(grad1))
    assert tl.gaussian_loglik(gamma * scale, z * root, method=method) == pytest.approx(value, rel=1e-13)


@pytest.mark.parametrize("method", METHODS)
def test_values_beyond_the_doubles_are_overflow_errors(method):
    # The gradient's true value is 5e319; the quadratic form's 1e400.
    with pytest.raises(OverflowError):
        tl.gaussian_loglik_grad([1e-160, 0.0], [1.0, 1.0], method=method)
    with pytest.raises(OverflowError):
        tl.gaussian_loglik([1.0, 0.1], [1e200, 1.0], method=method)
    with pytest.raises(OverflowError):
        tl.solve([1e-300, 0.0], [1e300, 1.0], method=method)
    with pytest.raises(OverflowError, match="scale the columns of X"):  # not "dependent"
        tl.gls(tl.acf_fgn(0.7, 50), np.ones(50), np.full((50, 1), 1e200))


@pytest.mark.parametrize("name", ["ma1", "d2"])
def test_refinement_never_makes_a_likelihood_worse(name):
    n = 1500
    gamma = hostile(n)[name]
    z = np.random.default_rng(5).standard_normal(n)
    reference = float(Reference(gamma, z).loglik)
    for method in METHODS:
        plain = abs(tl.gaussian_loglik(gamma, z, method=method) - reference)
        refined = abs(tl.gaussian_loglik(gamma, z, method=method, refine=True) - reference)
        assert refined <= max(plain, 1e-12 * abs(reference)), (method, plain, refined)


def test_threads_beyond_the_library_are_value_errors():
    for threads in (2**40, 1025, 0):
        with pytest.raises(ValueError, match="threads"):
            tl.solve([1.0, 0.5], [1.0, 2.0], threads=threads)
        with pytest.raises(ValueError, match="threads"):
            tl.set_threads(threads)


@pytest.mark.parametrize("n, h", [(0, 5), (5, 400), (300, 200)])
def test_forecasts_beyond_the_series_are_the_dense_conditional_law(n, h):
    # The variances from the Schur complement's generators, O(n h + h^2), no h x h triangle.
    gamma = tl.acf_fgn(0.8, n + h)
    z = np.sin(0.3 * np.arange(n))
    mean, variance = tl.forecast(gamma, z, h)
    T = scipy.linalg.toeplitz(gamma)
    past, cross, future = T[:n, :n], T[:n, n:], T[n:, n:]
    exact = np.diag(future - cross.T @ np.linalg.solve(past, cross)) if n else np.diag(future)
    assert np.max(np.abs(variance - exact) / exact) <= 1e-13
    assert np.max(np.abs(mean - (cross.T @ np.linalg.solve(past, z) if n else 0.0))) <= 1e-13
