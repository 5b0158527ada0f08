# SPDX-License-Identifier: BSD-3-Clause
"""simulate by circulant embedding: the draws' autocovariance against gamma (a statistical test with a
stated false-alarm rate, on a fixed seed), exactness of the transform against NumPy's FFT, the
embedding's failure (MatrixError for "circulant", the exact draws with an EmbeddingWarning for
"auto"), larger embeddings from a model's continuation, size shapes, the same draws for the same
Generator state, the exact method's bits, and the plan's argument checks."""

import warnings

import numpy as np
import pytest

import toeplitz_link as tl
from toeplitz_link import _toolkit


def circulant_built():
    plan, status = _toolkit.circulant_plan(np.array([1.0, 0.5]), 2)
    return status == 0


pytestmark = pytest.mark.skipif(not circulant_built(), reason="the library has no FFT")

# A row whose first embedding (m = 4) has the eigenvalue 1 - 0.8 - 0.3 < 0 while T(gamma) is positive
# definite (its leading minors 1, 0.84, 0.494).
NOT_EMBEDDABLE = np.array([1.0, 0.4, -0.3])


def reference_draw(gamma, noise):
    """The draw of circulant.cpp by NumPy's FFT, from the same noise row (m values)."""
    m = noise.size
    row = np.zeros(m)
    half = m // 2
    row[:half + 1] = gamma[:half + 1] if gamma.size > half else np.r_[gamma, np.zeros(half + 1 - gamma.size)]
    row[half + 1:] = row[1:half][::-1]
    lam = np.maximum(np.fft.rfft(row).real, 0.0)
    spectrum = np.empty(half + 1, complex)
    spectrum[0] = np.sqrt(m * lam[0]) * noise[0]
    spectrum[half] = np.sqrt(m * lam[half]) * noise[1]
    spectrum[1:half] = np.sqrt(m * lam[1:half] / 2) * (noise[2:m:2] + 1j * noise[3:m:2])
    return np.fft.irfft(spectrum, m)[:gamma.size]


@pytest.mark.parametrize("n", [1, 2, 3, 100, 513, 300001])
def test_a_draw_is_the_embedding_transform_of_its_noise(n):
    # 300001: an embedding whose transforms take fft_kiss.cpp's four steps on the threads.
    gamma = tl.acf_fgn(0.7, n)
    plan, status = _toolkit.circulant_plan(gamma, n)
    assert status == 0 and plan.size >= 2 * (n - 1) and plan.size % 2 == 0
    noise = np.random.default_rng(n).standard_normal((2, plan.size))
    x, status = plan.draw(noise, 0)
    assert status == 0 and x.shape == (2, n)
    for row, z in zip(x, noise):
        want = reference_draw(gamma, z)
        assert np.max(np.abs(row - want)) <= 1e-12 * np.max(np.abs(want))


@pytest.mark.parametrize("gamma", [tl.acf_fgn(0.7, 48), tl.acf_arma([0.5], [0.4], 48), tl.acf_fgn(0.3, 48)])
def test_sample_autocovariance_of_many_draws(gamma):
    # Each draw's lag-h products averaged over t are i.i.d. across the 20000 draws, so their mean over
    # the draws, minus gamma(h), over its estimated standard error is about N(0, 1). |z| > 4.5 has
    # probability 6.8e-6 per lag: over the 8 lags and 3 rows a false alarm has probability < 2e-4
    # (for this fixed seed the test is deterministic).
    n, draws = gamma.size, 20000
    x = tl.simulate(gamma, size=draws, rng=np.random.default_rng(2024), method="circulant")
    for h in range(8):
        per_draw = np.mean(x[:, :n - h] * x[:, h:], axis=1)
        z = (per_draw.mean() - gamma[h]) / (per_draw.std(ddof=1) / np.sqrt(draws))
        assert abs(z) < 4.5, (h, z)


def test_an_embedding_that_is_not_nonnegative_definite_falls_back_to_the_exact_draws():
    with pytest.raises(tl.MatrixError, match="circulant embedding"):
        tl.simulate(NOT_EMBEDDABLE, size=3, rng=1, method="circulant")
    with pytest.warns(tl.EmbeddingWarning, match="exact method"):
        x = tl.simulate(NOT_EMBEDDABLE, size=3, rng=1)
    assert np.array_equal(x, tl.simulate(NOT_EMBEDDABLE, size=3, rng=1, method="exact"))
    # A matrix that is not positive definite at all: the exact method's refusal, and no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(tl.MatrixError, match="not positive definite"):
            tl.simulate([1.0, 0.9, -0.9], rng=1)


def test_larger_embeddings_read_the_models_continuation():
    # An oscillating AR(2): its first three lags alone embed at no size; with the model's lags the
    # fourth size tried (8 times the first) is nonnegative definite.
    gamma = tl.acf_arma([2 * 0.8 * np.cos(2.9), -0.64], [], 64)
    assert _toolkit.circulant_plan(gamma[:3], 3)[1] == 8  # toeplitzStatusNotPositiveDefinite
    plan, status = _toolkit.circulant_plan(gamma, 3)
    assert status == 0 and plan.size == 32 and plan.nobs == 3
    x = tl.simulate(gamma, size=4, rng=5, nobs=3, method="circulant")
    noise = np.random.default_rng(5).standard_normal((4, 32))
    assert x.shape == (4, 3)
    assert np.allclose(x, [reference_draw(gamma, z)[:3] for z in noise], rtol=0, atol=1e-13)


@pytest.mark.parametrize("size, shape", [(None, (9,)), (4, (4, 9)), ((2, 3), (2, 3, 9)), ((0,), (0, 9)), ((), (9,))])
@pytest.mark.parametrize("method", ["auto", "circulant", "exact"])
def test_size_shapes(size, shape, method):
    assert tl.simulate(tl.acf_fgn(0.6, 9), size=size, rng=1, method=method).shape == shape


def test_the_same_generator_state_gives_the_same_draws_on_any_thread_count():
    gamma = tl.acf_fgn(0.8, 5000)
    a = tl.simulate(gamma, size=6, rng=np.random.default_rng(9), threads=1)
    b = tl.simulate(gamma, size=6, rng=np.random.default_rng(9), threads=4)
    c = tl.simulate(gamma, size=6, rng=np.random.default_rng(10))
    assert np.array_equal(a, b) and not np.array_equal(a, c)
    # Blocks of draws come from one stream: the draws do not depend on how many are asked at once.
    assert np.array_equal(tl.simulate(gamma, size=3, rng=np.random.default_rng(9)), a[:3])
    long_row = tl.acf_fgn(0.7, 300001)
    one = tl.simulate(long_row, size=2, rng=3, threads=1)
    assert np.array_equal(one, tl.simulate(long_row, size=2, rng=3, threads=5))


def test_the_exact_method_keeps_the_cholesky_draws():
    gamma = tl.acf_arma([0.6], [], 7)
    T = gamma[np.abs(np.subtract.outer(np.arange(7), np.arange(7)))]
    noise = np.random.default_rng(3).standard_normal((5, 7))
    x = tl.simulate(gamma, size=5, rng=np.random.default_rng(3), method="exact")
    assert np.allclose(x, noise @ np.linalg.cholesky(T).T, rtol=0, atol=1e-13)


@pytest.mark.parametrize("call, error, text", [
    (lambda: tl.simulate([1.0, 0.5], method="fft"), ValueError, "method"),
    (lambda: tl.simulate([1.0, 0.5], nobs=3), ValueError, "nobs"),
    (lambda: tl.simulate([1.0, np.nan], method="circulant"), ValueError, "NaN"),
    (lambda: tl.simulate([-1.0, 0.5], method="circulant"), tl.MatrixError, ""),
    (lambda: _toolkit.circulant_plan(np.ones(3), 0), ValueError, "nobs"),
    (lambda: _toolkit.circulant_plan(np.array([1.0, 0.5]), 2)[0].draw(np.ones((1, 3)), 0), ValueError, "shape"),
])
def test_bad_arguments(call, error, text):
    with pytest.raises(error, match=text):
        call()
