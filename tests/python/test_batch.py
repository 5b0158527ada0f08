# SPDX-License-Identifier: BSD-3-Clause
"""batch_loglik and batch_loglik_grad in this process: every value is the one-series function's to the
bit (for every thread count, shared row or not), the dense density agrees, and shapes, empty batches
and bad inputs get the documented answers and errors."""

import numpy as np
import pytest

import toeplitz_link as tl

from conftest import assert_runs_without_the_gil, bits, require


def one_loglik(gamma, z):
    return tl.gaussian_loglik(gamma, z)


def one_grad(gamma, z):
    return tl.gaussian_loglik_grad(gamma, z)


def gammas_of(m, n, rng):
    """m positive definite rows: AR(1)-like decays with per-series coefficients and variances."""
    phi = rng.uniform(-0.8, 0.9, size=(m, 1))
    scale = rng.uniform(0.5, 3.0, size=(m, 1))
    return scale * phi ** np.arange(n)


# (m, n): one series, series shorter than the thread count, many short ones, a few long ones.
CASES = [(1, 5), (3, 1), (5, 40), (64, 16), (300, 50), (7, 900)]


@pytest.mark.parametrize("m,n", CASES)
@pytest.mark.parametrize("shared", [False, True])
def test_every_value_is_the_one_series_functions(m, n, shared):
    rng = np.random.default_rng(m * 1000 + n)
    gammas = gammas_of(1 if shared else m, n, rng)
    zs = rng.standard_normal((m, n))
    rows = [gammas[0 if shared else i] for i in range(m)]
    given = gammas[0] if shared else gammas
    values = tl.batch_loglik(given, zs)
    assert values.shape == (m,) and values.dtype == np.float64
    assert bits(values) == bits([one_loglik(rows[i], zs[i]) for i in range(m)])
    gvalues, grads = tl.batch_loglik_grad(given, zs)
    assert grads.shape == (m, n)
    expected = [one_grad(rows[i], zs[i]) for i in range(m)]
    assert bits(gvalues) == bits([e[0] for e in expected])
    assert bits(grads) == bits(np.array([e[1] for e in expected]).reshape(m, n))
    for threads in (1, 3):
        assert bits(tl.batch_loglik(given, zs, threads=threads)) == bits(values)
        assert bits(tl.batch_loglik_grad(given, zs, threads=threads)[1]) == bits(grads)


def test_the_dense_density_agrees():
    stats = require("scipy.stats")
    linalg = require("scipy.linalg")
    rng = np.random.default_rng(7)
    gammas = gammas_of(6, 40, rng)
    zs = rng.standard_normal((6, 40))
    dense = [stats.multivariate_normal(cov=linalg.toeplitz(g)).logpdf(z) for g, z in zip(gammas, zs)]
    assert tl.batch_loglik(gammas, zs) == pytest.approx(dense, rel=1e-12, abs=0)


def test_a_shared_row_in_either_shape_is_the_tiled_batch():
    rng = np.random.default_rng(3)
    gamma = gammas_of(1, 30, rng)
    zs = rng.standard_normal((20, 30))
    tiled = tl.batch_loglik_grad(np.repeat(gamma, 20, axis=0), zs)
    for given in (gamma[0], gamma, list(gamma[0])):
        values, grads = tl.batch_loglik_grad(given, zs)
        assert bits(values) == bits(tiled[0]) and bits(grads) == bits(tiled[1])


@pytest.mark.parametrize("m,n", [(0, 5), (0, 0), (4, 0)])
def test_empty_batches_and_empty_series(m, n):
    values = tl.batch_loglik(np.ones(n), np.zeros((m, n)))
    assert values.shape == (m,) and (values == 0.0).all()  # the log-likelihood of an empty series is 0
    values, grads = tl.batch_loglik_grad(np.ones((m, n)), np.zeros((m, n)))
    assert values.shape == (m,) and grads.shape == (m, n)


@pytest.mark.parametrize("gammas_shape,zs_shape,words", [
    ((5,), (5,), "zs must be 2-D"),
    ((5,), (3, 4, 5), "zs must be 2-D"),
    ((4,), (3, 5), "shared row"),
    ((2, 5), (3, 5), "does not fit"),
    ((3, 4), (3, 5), "does not fit"),
    ((3, 5, 1), (3, 5), "gammas must be 1-D"),
])
def test_shapes_that_do_not_fit_are_a_value_error(gammas_shape, zs_shape, words):
    gammas = np.ones(gammas_shape)
    with pytest.raises(ValueError, match=words):
        tl.batch_loglik(gammas, np.zeros(zs_shape))
    with pytest.raises(ValueError, match=words):
        tl.batch_loglik_grad(gammas, np.zeros(zs_shape))


def test_bad_values_are_refused_as_for_one_series():
    gammas, zs = 0.5 ** np.arange(6) * np.ones((4, 1)), np.ones((4, 6))
    for name, bad in (("zs", np.nan), ("zs", np.inf), ("gammas", -np.inf)):
        g, z = gammas.copy(), zs.copy()
        (z if name == "zs" else g)[2, 3] = bad
        with pytest.raises(ValueError, match=f"{name}.*series 2"):
            tl.batch_loglik(g, z)
    with pytest.raises(TypeError, match="complex"):
        tl.batch_loglik(gammas, zs + 0j)
    with pytest.raises(TypeError, match="complex"):
        tl.batch_loglik_grad(gammas.astype(complex), zs)
    with pytest.raises(ValueError, match="method"):
        tl.batch_loglik(gammas, zs, method="dense")
    with pytest.raises(ValueError, match="threads"):
        tl.batch_loglik(gammas, zs, threads=0)


def test_a_matrix_that_is_not_positive_definite_names_its_series():
    gammas = 0.5 ** np.arange(5) * np.ones((6, 1))
    gammas[4] = [1.0, 0.99, 0.0, -0.99, 0.0]  # not positive definite
    gammas[5, 0] = -1.0                        # no variance
    for function in (tl.batch_loglik, tl.batch_loglik_grad):
        with pytest.raises(np.linalg.LinAlgError, match="series 4"):
            function(gammas, np.ones((6, 5)))
    with pytest.raises(np.linalg.LinAlgError, match="series 1"):
        tl.batch_loglik(gammas[[0, 5]], np.ones((2, 5)))


def test_the_docstring_examples_run():
    import doctest
    import toeplitz_link.batch
    found = doctest.testmod(toeplitz_link.batch, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert found.attempted > 0 and found.failed == 0


def test_the_batch_runs_without_the_gil():
    rng = np.random.default_rng(11)

    def call_of_size(m):
        gammas, zs = gammas_of(m, 400, rng), rng.standard_normal((m, 400))
        return lambda: tl.batch_loglik_grad(gammas, zs, threads=1)

    assert_runs_without_the_gil(call_of_size, [8 * 2**k for k in range(11)])
