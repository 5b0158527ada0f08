# SPDX-License-Identifier: BSD-3-Clause
"""Simulation of stationary Gaussian series by circulant embedding (Davies & Harte 1987; Wood & Chan
1994), behind ``toeplitz_link.simulate(..., method="circulant" | "auto")``.

T(γ) of order n is the leading block of a symmetric circulant C of size m ≥ 2(n − 1) (a size that
the FFT transforms fast), whose first row holds γ(0), …, γ(m/2) and their mirror image. When C is
nonnegative definite (every eigenvalue ≥ −1e-10 times the largest; those in between are the
transform's rounding and count as 0), the first n values of one inverse real FFT of m standard
normals scaled by C's eigenvalues are a draw of N(0, T(γ)), exactly in distribution, in O(m log m).
Otherwise larger sizes are tried (about twice the last, up to 16 times the first), as long as they
read more of the given lags: lags past those given are zero (the zero extension), and past them a
larger C cannot become nonnegative definite. Give a model's longer γ with ``nobs`` to let the
larger sizes use it.
"""

from __future__ import annotations

import threading
from typing import Optional, Union

import numpy as np

from . import _toolkit
from ._types import MatrixError
from .toolkit import _check, _threads, _NOT_PD, _UNAVAILABLE

__all__ = ["EmbeddingWarning", "circulant_draws"]

# The most standard normals drawn from the generator at once: the noise of many long draws goes
# through in blocks of whole draws (the generator's stream is the same as in one call).
_NOISE_BLOCK = 2**27


# The last plan made, with its gamma and nobs: repeated draws of one model pay the embedding once.
_last = threading.local()


def _plan(gamma: np.ndarray, nobs: int):
    held = getattr(_last, "entry", None)
    if held is not None and held[1] == nobs and held[0].shape == gamma.shape and np.array_equal(held[0], gamma):
        return held[2], 0
    _last.entry = None  # the old plan goes first
    plan, status = _toolkit.circulant_plan(gamma, nobs)
    if plan is not None:
        _last.entry = (gamma.copy(), nobs, plan)
    return plan, status


class EmbeddingWarning(RuntimeWarning):
    """simulate(method="auto") found no nonnegative definite circulant embedding of T(γ) and drew by
    the exact O(n²) method instead."""


def circulant_draws(gamma: np.ndarray, nobs: int, count: int, generator: np.random.Generator,
                    threads: Optional[int], method: str) -> Union[None, str, np.ndarray]:
    """`count` draws of length `nobs`, shape (count, nobs), by circulant embedding of `gamma` (its
    lags past nobs - 1 the model's continuation). With method "auto": None when the library has no
    FFT, and the text of an EmbeddingWarning when the embedding is not nonnegative definite; the
    caller then draws exactly (and warns once those draws succeed)."""
    plan, status = _plan(gamma, nobs)
    if status == _NOT_PD:
        text = (f"simulate: no circulant embedding of T(gamma) (n = {nobs}) up to 16 times the first size is "
                "nonnegative definite")
        if method == "circulant":
            raise MatrixError(text + "; method='exact' draws it in O(n^2) (or give a longer gamma with nobs=)",
                              status)
        return text + "; drew by the exact method, in O(n^2)"
    if status == _UNAVAILABLE and method == "auto":
        return None
    _check(status, "simulate")
    m = plan.size
    out = np.empty((count, nobs))  # count * nobs is within the library's bound (simulate checked it)
    per_block = max(1, _NOISE_BLOCK // m)
    for start in range(0, count, per_block):
        stop = min(count, start + per_block)
        noise = generator.standard_normal((stop - start, m))
        x, status = plan.draw(noise, _threads(threads))
        _check(status, "simulate")
        out[start:stop] = x
    return out
