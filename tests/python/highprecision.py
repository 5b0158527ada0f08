# SPDX-License-Identifier: BSD-3-Clause
# highprecision.py: a high-precision reference for the toolkit's likelihoods at n in the thousands:
# the Durbin-Levinson recursion and the Levinson solve in exact binary fixed point (Python integers
# with 2^-PRECISION units, O(n^2) integer operations, far faster than the same recursion on mpmath
# numbers), and the logarithms, the log-likelihood and the gradient's sums in mpmath.
from __future__ import annotations

from fractions import Fraction
from typing import Dict, Iterable, List, Tuple

import mpmath

#: Bits below the binary point; every double of the inputs is held exactly.
PRECISION = 192
_ONE = 1 << PRECISION


def _fixed(x: float) -> int:
    numerator, denominator = float(x).as_integer_ratio()
    value = Fraction(numerator * _ONE, denominator)
    if value.denominator != 1:
        raise ValueError(f"{x!r} needs more than {PRECISION} fraction bits")
    return value.numerator


def _mp(v: int) -> mpmath.mpf:
    return mpmath.mpf(v) / _ONE


class Reference:
    """The predictor a of order n - 1, the errors, T^-1 z, the log-likelihood and selected gradient
    components of z ~ N(0, T(gamma)), to about 60 digits for the rows of the tests."""

    def __init__(self, gamma: Iterable[float], z: Iterable[float]):
        g = [_fixed(x) for x in gamma]
        y = [_fixed(x) for x in z]
        n = len(g)
        if n == 0 or len(y) != n:
            raise ValueError("gamma and z need the same positive length")
        P = PRECISION
        a = [_ONE]
        e = g[0]
        errors = [e]
        x = [(y[0] << P) // e]
        # gr[n - 1 - j] = g[j]: the lags k, k - 1, ..., 1 are gr[n - 1 - k : n - 1].
        gr = g[::-1]
        for k in range(1, n):
            lags = gr[n - 1 - k:n - 1]
            s = sum(map(int.__mul__, a, lags)) >> P
            rho = (s << P) // e
            a = [aj - ((rho * ar) >> P) for aj, ar in zip(a + [0], [0] + a[::-1])]
            a[k] = -rho
            e = (e * (_ONE - ((rho * rho) >> P))) >> P
            if e <= 0:
                raise ValueError(f"not positive definite at order {k}")
            errors.append(e)
            t = y[k] - (sum(map(int.__mul__, lags, x)) >> P)
            mu = (t << P) // e
            x = [xj + ((mu * ar) >> P) for xj, ar in zip(x + [0], a[::-1])]
        self.n = n
        self._a, self._x, self._e = a, x, e
        mpmath.mp.dps = 60
        self.log_det = mpmath.fsum(mpmath.log(_mp(v)) for v in errors)
        self.quadratic = mpmath.fsum(_mp(zi) * _mp(xi) for zi, xi in zip(y, x))
        self.loglik = -(n * mpmath.log(2 * mpmath.pi) + self.log_det + self.quadratic) / 2

    def solution(self) -> List[float]:
        """T^-1 z, each value rounded to a double."""
        return [float(_mp(v)) for v in self._x]

    def gradient(self, lags: Iterable[int]) -> Dict[int, float]:
        """d loglik / d gamma[k] for the lags asked for: sum_i w_i w_(i+k) less the k-th diagonal sum
        of T^-1 (from its Gohberg-Semencul form), halved at k = 0."""
        n, a, x, P = self.n, self._a, self._x, PRECISION
        b = [0] + a[:0:-1]
        out: Dict[int, float] = {}
        for k in lags:
            diagonal = sum((n - k - m) * (a[m] * a[m + k] - b[m] * b[m + k]) for m in range(n - k))
            product = sum(x[m] * x[m + k] for m in range(n - k))
            value = mpmath.mpf(product) / _ONE**2 - mpmath.mpf(diagonal) / _ONE / self._e
            out[k] = float(value / 2 if k == 0 else value)
        return out


def rows(n: int) -> List[Tuple[str, List[float]]]:
    """The accuracy table's rows: fGn with H = 0.7, 0.9, 0.99; AR(1) with phi = 0.99; MA(1) with
    theta = -0.99 (near non-invertible); each gamma(0 .. n-1) rounded to doubles from mpmath."""
    mpmath.mp.dps = 40

    def fgn(H):
        h2 = 2 * mpmath.mpf(H)
        return [float((abs(k + 1)**h2 - 2 * mpmath.mpf(k)**h2 + abs(k - 1)**h2) / 2) for k in range(n)]

    phi = mpmath.mpf("0.99")
    ar1 = [float(phi**k / (1 - phi**2)) for k in range(n)]
    theta = -0.99
    ma1 = [1 + theta * theta, theta] + [0.0] * (n - 2)
    return [("fgn H=0.7", fgn("0.7")), ("fgn H=0.9", fgn("0.9")), ("fgn H=0.99", fgn("0.99")),
            ("AR(1) phi=0.99", ar1), ("MA(1) theta=-0.99", ma1)]
