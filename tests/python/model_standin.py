# SPDX-License-Identifier: BSD-3-Clause
"""Pure-NumPy stand-ins of the library's model functions (model_arma, model_fgn, gaussian_score, arma_loglik), for
the models' and fits' tests in a build whose library lacks them: the tests install them into the
_toolkit module only where it has no function of that name, so a build with the library's own tests
those. Their Jacobians are central differences or closed forms; they are references, not fast."""

import numpy as np

from toeplitz_link import _toolkit, acf_arma, acf_fgn, gaussian_loglik_grad


def _arma(ar, ma, sigma2, n, jac):
    ar, ma = np.asarray(ar, float), np.asarray(ma, float)
    gamma = acf_arma(ar, ma, n, sigma2)
    if not jac:
        return gamma, None
    rows, theta = [], np.concatenate([ar, ma])
    for i in range(theta.size):
        h = 1e-6
        up, down = theta.copy(), theta.copy()
        up[i] += h
        down[i] -= h
        rows.append((acf_arma(up[:ar.size], up[ar.size:], n, sigma2) -
                     acf_arma(down[:ar.size], down[ar.size:], n, sigma2)) / (2 * h))
    rows.append(gamma / sigma2)
    return gamma, np.array(rows).reshape(len(rows), n)


def _fgn(H, sigma2, n, jac):
    gamma = acf_fgn(H, n, sigma2)
    if not jac:
        return gamma, None
    k = np.arange(n, dtype=float)

    def dpow(v):  # d/dH |v|^(2H) = 2 log|v| |v|^(2H)
        a = np.abs(v)
        out = np.zeros_like(a)
        pos = a > 0
        out[pos] = 2.0 * np.log(a[pos]) * a[pos] ** (2 * H)
        return out

    dH = 0.5 * sigma2 * (dpow(k + 1) - 2 * dpow(k) + dpow(k - 1))
    return gamma, np.vstack([dH, gamma / sigma2])


def _score(gamma, z, jac, method, threads):
    names = {v: k for k, v in {"auto": _toolkit.METHOD_AUTO, "levinson": _toolkit.METHOD_LEVINSON,
                               "superfast": _toolkit.METHOD_SUPERFAST}.items()}
    loglik, grad = gaussian_loglik_grad(gamma, z, method=names[method], threads=threads or None)
    return loglik, np.asarray(jac) @ grad


def _arma_loglik(ar, ma, sigma2, z):
    from toeplitz_link import innovations
    z = np.asarray(z, float)
    inn = innovations(acf_arma(ar, ma, z.size, 1.0), z)
    logdet, quad = float(np.log(inn.variances).sum()), float((inn.residuals ** 2 / inn.variances).sum())
    return -0.5 * (z.size * np.log(2 * np.pi * sigma2) + logdet + quad / sigma2), logdet, quad, 0


STANDINS = {"arma_loglik": _arma_loglik, "model_arma": _arma, "model_fgn": _fgn, "gaussian_score": _score}


def install():
    """Adds the stand-ins that the library lacks; returns their names."""
    added = []
    for name, function in STANDINS.items():
        if not hasattr(_toolkit, name):
            setattr(_toolkit, name, function)
            added.append(name)
    return added
