# SPDX-License-Identifier: BSD-3-Clause
"""The covariance models of toeplitz_link.models: their names, transforms (stationarity and
invertibility by partial autocorrelations), Jacobians (of the models and of the transforms, against
central differences), starting values, and refusals."""

import numpy as np
import pytest

import model_standin
import toeplitz_link as tl
from toeplitz_link import _toolkit
from toeplitz_link.models import ar_to_pacf, pacf_to_ar

model_standin.install()


def _needs(model):
    """Skips a model whose library functions this build lacks (the stand-ins cover ARMA and FGN)."""
    needed = {"ARFIMA": "model_arfima", "Matern": "model_matern"}
    for part in repr(model).replace("(", " ").split():
        name = needed.get(part)
        if name and not hasattr(_toolkit, name):
            pytest.skip(f"this build has no {name}")


def user_ar1():
    return tl.UserModel(lambda t, n: t[1] * t[0] ** np.arange(n) / (1 - t[0] ** 2), param_names=["phi", "s2"],
                        bounds=[(-1, 1), (0, None)], start=[0.2, 1.0])


# (model, parameters inside the feasible set, names)
MODELS = [
    (tl.ARMA(2, 1), [0.5, -0.3, 0.4, 2.0], ("ar.L1", "ar.L2", "ma.L1", "sigma2")),
    (tl.ARMA(0, 2), [0.3, 0.2, 1.5], ("ma.L1", "ma.L2", "sigma2")),
    (tl.FGN(), [0.7, 2.0], ("H", "sigma2")),
    (tl.ARFIMA(1, 1), [0.4, 0.2, -0.3, 1.2], ("ar.L1", "d", "ma.L1", "sigma2")),
    (tl.Matern(), [3.0, 1.2, 2.0], ("range", "nu", "sigma2")),
    (tl.Exponential(), [3.0, 2.0], ("range", "sigma2")),
    (tl.Nugget(tl.FGN()), [0.7, 2.0, 0.5], ("H", "sigma2", "nugget")),
    (tl.FGN() + tl.ARMA(1, 0), [0.7, 2.0, 0.5, 1.0], ("H", "fgn.sigma2", "ar.L1", "arma.sigma2")),
    (user_ar1(), [0.5, 1.0], ("phi", "s2")),
]
IDS = [repr(m) for m, _, _ in MODELS]


@pytest.mark.parametrize("model,params,names", MODELS, ids=IDS)
def test_names_transform_and_its_jacobian(model, params, names):
    _needs(model)
    assert model.param_names == names and len(model.bounds) == len(names)
    u = model.untransform_params(params)
    np.testing.assert_allclose(model.transform_params(u), params, rtol=1e-12, atol=1e-12)
    J = model.transform_jacobian(u)
    h = 1e-6
    for i in range(u.size):
        up, down = u.copy(), u.copy()
        up[i] += h
        down[i] -= h
        np.testing.assert_allclose(J[:, i], (model.transform_params(up) - model.transform_params(down)) / (2 * h),
                                   rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("model,params,names", MODELS, ids=IDS)
def test_jacobian_against_central_differences(model, params, names):
    _needs(model)
    n = 30
    params = np.asarray(params, float)
    gamma, J = model.acvf_jacobian(params, n)
    np.testing.assert_array_equal(gamma, model.acvf(params, n))
    assert J.shape == (len(names), n)
    for i in range(params.size):
        h = 1e-5 * max(abs(params[i]), 1.0)
        up, down = params.copy(), params.copy()
        up[i] += h
        down[i] -= h
        np.testing.assert_allclose(J[i], (model.acvf(up, n) - model.acvf(down, n)) / (2 * h), rtol=1e-5,
                                   atol=1e-7 * np.abs(gamma).max())


def test_every_unconstrained_vector_gives_a_stationary_and_invertible_arma():
    model = tl.ARMA(3, 2)
    rng = np.random.default_rng(5)
    for _ in range(50):
        params = model.transform_params(rng.normal(scale=3.0, size=6))
        ar, ma = params[:3], params[3:5]
        assert np.all(np.abs(np.roots(np.r_[-ar[::-1], 1.0])) > 1.0)  # 1 - sum ar_i B^i
        assert np.all(np.abs(np.roots(np.r_[ma[::-1], 1.0])) > 1.0)  # 1 + sum ma_j B^j
        np.testing.assert_allclose(model.transform_params(model.untransform_params(params)), params, atol=1e-10)


def test_pacf_map_is_durbin_levinson_and_step_down_inverts_it():
    r = np.array([0.6, -0.4, 0.3])
    phi, _ = pacf_to_ar(r)
    gamma = tl.acf_arma(phi, [], 5)
    np.testing.assert_allclose(tl.innovations(gamma, np.zeros(5)).pacf[:3], r, atol=1e-12)
    np.testing.assert_allclose(ar_to_pacf(phi), r, atol=1e-14)
    with pytest.raises(ValueError, match="not stationary"):
        ar_to_pacf([1.2])


def test_hannan_rissanen_starts_near_the_truth():
    gamma = tl.acf_arma([0.7], [0.4], 4000, 2.0)
    x = tl.simulate(gamma, rng=np.random.default_rng(11), method="exact")
    start = tl.ARMA(1, 1).start_params(x)
    np.testing.assert_allclose(start, [0.7, 0.4, 2.0], atol=0.12, rtol=0.1)
    ar2 = tl.ARMA(2, 0).start_params(tl.simulate(tl.acf_arma([0.5, 0.2], [], 4000), rng=np.random.default_rng(2), method="exact"))
    np.testing.assert_allclose(ar2[:2], [0.5, 0.2], atol=0.06)


def test_user_model_without_jacobian_differences_its_acvf():
    model = tl.UserModel(user_ar1()._user_acvf, param_names=["phi", "s2"], bounds=[(-1, 1), (0, None)])
    J = model.jacobian([0.5, 2.0], 6)
    k = np.arange(6)
    exact = np.vstack([2.0 * (k * 0.5 ** np.maximum(k - 1, 0) / 0.75 + 0.5 ** k * 2 * 0.5 / 0.75 ** 2),
                       0.5 ** k / 0.75])
    np.testing.assert_allclose(J, exact, rtol=1e-8)
    np.testing.assert_array_equal(model.start_params(np.zeros(3)), [0.0, 1.0])  # the interval's middle, lower + 1


@pytest.mark.parametrize("make,error,match", [
    (lambda: tl.ARMA(-1, 0), ValueError, "p must be"),
    (lambda: tl.ARMA(1000, 0), ValueError, "p must be"),
    (lambda: tl.ARMA(1.5, 0), TypeError, "p must be an int"),
    (lambda: tl.Matern(nu=-1.0), ValueError, "nu must be"),
    (lambda: tl.ARMA(1, 0).acvf([0.5], 3), ValueError, "takes 2 parameters"),
    (lambda: tl.FGN().acvf([np.nan, 1.0], 3), ValueError, "finite"),
    (lambda: tl.FGN().untransform_params([1.0, 1.0]), ValueError, "bounds"),
    (lambda: tl.ARMA(1, 0).untransform_params([1.0, 1.0]), ValueError, "not stationary"),
    (lambda: tl.UserModel(lambda t, n: np.ones(n - 1), param_names=["a"]).acvf([1.0], 4), ValueError, "shape"),
    (lambda: tl.UserModel(lambda t, n: np.ones(n), param_names=["a"], bounds=[(1, 0)]), ValueError, "lower < upper"),
    (lambda: tl.FGN() + 3, TypeError, "unsupported"),
])
def test_refusals(make, error, match):
    with pytest.raises(error, match=match):
        make()


@pytest.mark.parametrize("module", ["toeplitz_link.models", "toeplitz_link.fit"])
def test_the_docstring_examples_run(module):
    import doctest
    import importlib
    found = doctest.testmod(importlib.import_module(module), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert found.attempted > 0 and found.failed == 0
