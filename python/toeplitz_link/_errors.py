# SPDX-License-Identifier: BSD-3-Clause
"""The one error path of toeplitz_link: library statuses to exceptions, and the checks of array and
option arguments that every in-process function shares.

The statuses are the library's enum as the compiled module reports it (``_toolkit.STATUSES``, read
once at import: a status that the library renames or drops fails the import, not a later call), and
their texts are the library's one table (``toeplitzStatusString``). Which exception a status raises:

- success: none;
- not positive, not positive definite, singular: MatrixError (a ``numpy.linalg.LinAlgError``), except
  for the autocovariance functions, whose refusals are of their parameters (ValueError);
- no memory: MemoryError; unavailable method: MethodUnavailableError;
- any other (an invalid argument, a NaN or infinity): ValueError;
- the core's statuses of the two programs' functions (breakdown, not normalised, length mismatch):
  StatusError, as the programs answer them.

The array checks are the compiled module's (``_toolkit.check_array``): one set of messages for the
one-series functions, which check in C++ before copying, and for the batches, which check here.
"""

from __future__ import annotations

import operator
from typing import Dict, Optional

import numpy as np

from . import _toolkit
from ._types import MatrixError, MethodUnavailableError, StatusError

#: The library's statuses by name ("success", "no_memory", ...), from the compiled module.
STATUSES: Dict[str, int] = dict(_toolkit.STATUSES)

SUCCESS = STATUSES["success"]
BREAKDOWN = STATUSES["breakdown"]
NOT_NORMALISED = STATUSES["not_normalised"]
LENGTH_MISMATCH = STATUSES["length_mismatch"]
NO_MEMORY = STATUSES["no_memory"]
INVALID_ARGUMENT = STATUSES["invalid_argument"]
NOT_FINITE = STATUSES["not_finite"]
NOT_POSITIVE = STATUSES["not_positive"]
NOT_POSITIVE_DEFINITE = STATUSES["not_positive_definite"]
SINGULAR = STATUSES["singular"]
UNAVAILABLE = STATUSES["unavailable"]
OVERFLOW = STATUSES["overflow"]
ILL_CONDITIONED = STATUSES["ill_conditioned"]

# The names that toolkit.py used for them (and re-exports).
_SUCCESS, _NO_MEMORY, _INVALID, _NOT_FINITE = SUCCESS, NO_MEMORY, INVALID_ARGUMENT, NOT_FINITE
_NOT_POSITIVE, _NOT_PD, _SINGULAR, _UNAVAILABLE = NOT_POSITIVE, NOT_POSITIVE_DEFINITE, SINGULAR, UNAVAILABLE
_OVERFLOW, _ILL_CONDITIONED = OVERFLOW, ILL_CONDITIONED

#: The statuses of the matrix itself: MatrixError.
MATRIX_STATUSES = frozenset((NOT_POSITIVE, NOT_POSITIVE_DEFINITE, SINGULAR, ILL_CONDITIONED))

_MAX_COUNT = _toolkit.MAX_COUNT  # the library counts in int: no array beyond this many elements

#: The methods of ``method=``: the O(n²) Durbin–Levinson path, the O(n log² n) superfast path, and
#: the library's choice between them by the order.
METHODS = {"auto": _toolkit.METHOD_AUTO, "levinson": _toolkit.METHOD_LEVINSON,
           "superfast": _toolkit.METHOD_SUPERFAST}


def _method(method: str) -> int:
    try:
        return METHODS[method]
    except (KeyError, TypeError):
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, not {method!r}") from None


# The library's largest thread count (toeplitzSetThreads); larger ones are refused here, before a C int.
_MAX_THREADS = 1024


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return 0
    if isinstance(threads, bool):
        raise TypeError("threads must be an int or None")
    count = operator.index(threads)
    if count < 1 or count > _MAX_THREADS:
        raise ValueError(f"threads must be a count from 1 to 1024 (or None: the library's setting), not {count}")
    return count


# What a status means in a function's own terms, beside the library's text.
_REASONS = {
    ("gls", _SINGULAR): "X' T^-1 X is singular (the columns of X are dependent)",
    ("gls", _OVERFLOW): "X' T^-1 X or X' T^-1 z lies beyond the doubles (scale the columns of X)",
    ("gaussian_loglik", _OVERFLOW): "z' T^-1 z lies beyond the doubles",
    ("acf_arma", _NOT_PD): "the AR part is not stationary (a root of 1 - ar(B) on or inside the unit circle)",
    ("acf_arma", _INVALID): "sigma2 must be finite and above 0",
    ("acf_fgn", _INVALID): "H must be in (0, 1), and sigma2 finite and above 0",
    ("model_arma", _NOT_PD): "the AR part is not stationary (a root of 1 - ar(B) on or inside the unit circle)",
    ("model_arma", _NOT_FINITE): "a NaN or infinity among the parameters, or autocovariances that overflow",
    ("model_arfima", _NOT_PD): "the AR part is not stationary, or too close to a unit root for the sum",
    ("model_arfima", _INVALID): "d must be in (-1/2, 1/2), and sigma2 finite and above 0",
    ("model_arfima", _NOT_FINITE): "a NaN or infinity among the parameters, or autocovariances that overflow",
    ("model_fgn", _INVALID): "H must be in (0, 1), and sigma2 finite and above 0",
    ("model_matern", _INVALID): "range must be above 0, nu in (0, 50] and sigma2 above 0",
    ("model_matern", _NOT_FINITE): "a NaN or infinity among the parameters, or values beyond the doubles",
    ("arma_loglik", _NOT_PD): "the AR part is not stationary, or a prediction error is not positive",
    ("arma_loglik", _INVALID): "sigma2 must be finite and above 0",
    ("arma_innovations", _NOT_PD): "the AR part is not stationary, or a prediction error is not positive",
    ("fisher_information", _UNAVAILABLE): "this library is built without the superfast path: use the Levinson path",
}


def status_text(status: int) -> str:
    """The library's text for a status."""
    return _toolkit.status_string(status)


def _raise_status(status: int, text: str, *, model: bool = False) -> None:
    """Raises the exception of a failed status with the message `text`."""
    if status == _OVERFLOW:
        raise OverflowError(text)
    if status in MATRIX_STATUSES and not model:
        raise MatrixError(text, status)
    if status == _UNAVAILABLE:
        raise MethodUnavailableError(text)
    if status == _NO_MEMORY:
        raise MemoryError(text)
    raise ValueError(text)


def _check(status: int, function: str, *, model: bool = False, detail: str = "") -> None:
    """Raises the exception of a library status (none for success). `model`: the autocovariance
    functions, whose refusals are of their parameters (ValueError), not of a matrix. `detail`: what
    the call measured, appended to the text."""
    if status == _SUCCESS:
        return
    text = f"{function}: {_toolkit.status_string(status)}"
    if (function, status) in _REASONS:
        text += f": {_REASONS[function, status]}"
    if detail:
        text += f" ({detail})"
    _raise_status(status, text, model=model)


def _check_program(status: int, function: str) -> None:
    """The status of one of the programs' functions (TrenchM, TrenchQFM) computed in process: the
    exception that the program's answer raises (StatusError), and MemoryError for a refused
    allocation, which a program reports by ending instead."""
    if status == _SUCCESS:
        return
    if status == _NO_MEMORY:
        raise MemoryError(f"{function}: {_toolkit.status_string(status)}")
    raise StatusError(status, function)


def _check_batch(statuses: np.ndarray, offset: int = 0) -> None:
    """The exception of the first series of a batch that failed, naming its index in the batch
    (numbered from offset)."""
    failed = np.flatnonzero(statuses)
    if failed.size == 0:
        return
    index = int(failed[0])
    status = int(statuses[index])
    _raise_status(status, f"series {index + offset}: {_toolkit.status_string(status)}")


def _real_array(name: str, value, min_rank: int, max_rank: int) -> np.ndarray:
    """`value` as a C-contiguous float64 array of rank min_rank to max_rank, after the compiled
    module's checks: a complex or non-numeric input is a TypeError; a rank outside the range, or more
    elements than the library counts, a ValueError."""
    return _toolkit.check_array(value, name, min_rank, max_rank)
