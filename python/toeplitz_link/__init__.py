# SPDX-License-Identifier: BSD-3-Clause
"""toeplitz_link: symmetric Toeplitz matrices and stationary Gaussian series from Python, NumPy arrays
in and out, in this process or through the Toeplitz link programs.

    import numpy as np, toeplitz_link as tl
    r = 0.5 ** np.arange(5)                         # first row of a symmetric Toeplitz matrix
    B = tl.inverse(r, eps=1e-9)                     # its inverse, 5 x 5 (the core of toeplitz_inverse)
    S, logdet = tl.quadratic_form(r, np.ones(5))    # z'T^-1 z and log det T (the core of toeplitz_qform)
    ll = tl.gaussian_loglik(2.0 * r, np.ones(5))    # exact log-likelihood of N(0, T(gamma)), the toolkit
    with tl.launch("toeplitz_qform") as s:          # the program itself, for many calls
        ll = tl.profile_log_likelihood(r, np.ones(5), session=s)

The toolkit (solve, gaussian_loglik, gaussian_loglik_grad, logdet_quadform, gls, innovations, forecast,
simulate, acf_arma, acf_fgn; toeplitz_link.toolkit) and the batches (batch_loglik, batch_loglik_grad;
toeplitz_link.batch) run libtoeplitz in this process, with the GIL released. The programs' functions
(inverse, quadratic_form, profile_log_likelihood; toeplitz_link.programs) do too, and with session= go
to the program: a Session (toeplitz_link.session) launches one, or connects to one that listens. The
exceptions are toeplitz_link's own (LinkError and its kinds) and NumPy's and Python's (MatrixError is
a numpy.linalg.LinAlgError; ValueError, TypeError, MemoryError). See docs/python.md.
"""

from ._version import __version__  # the project's, written by the build
from ._types import (Symbol, Call, LinkError, ProgramError, InputError, NoMatchError, FailedError,
                     StatusError, STATUS_MEANINGS, MatrixError, MethodUnavailableError)
from .session import (Session, Definition, launch, connect, find_program, parse, format, CONNECT_TIMEOUT,
                      CALL_TIMEOUT, STOP_TIMEOUT)
from .programs import inverse, quadratic_form, profile_log_likelihood, log_likelihood, DEFAULT_EPS
from .toolkit import (solve, gaussian_loglik, gaussian_loglik_grad, gls, Innovations, innovations, forecast,
                      simulate, acf_arma, acf_fgn, set_threads, get_threads, METHODS)
from .batch import batch_loglik, batch_loglik_grad
from .logdet import logdet_quadform
from .gaps import interpolate, simulate_conditional
from .simulation import EmbeddingWarning
from .models import ARMA, ARFIMA, FGN, Matern, Exponential, WhiteNoise, Nugget, Sum, UserModel
from .fit import fit, FitResults
from .toolkit import clear_cache

__all__ = [
    "launch", "connect", "Session", "Definition", "inverse", "quadratic_form", "log_likelihood", "parse",
    "format", "find_program", "Symbol", "Call", "LinkError", "ProgramError", "InputError", "NoMatchError",
    "FailedError", "StatusError", "STATUS_MEANINGS", "DEFAULT_EPS", "CONNECT_TIMEOUT", "CALL_TIMEOUT",
    "STOP_TIMEOUT", "MatrixError", "MethodUnavailableError", "solve", "gaussian_loglik", "gaussian_loglik_grad",
    "gls", "Innovations", "innovations", "forecast", "simulate", "acf_arma", "acf_fgn", "set_threads",
    "get_threads", "METHODS", "__version__",
    "batch_loglik", "batch_loglik_grad", "clear_cache",
    "profile_log_likelihood", "logdet_quadform", "interpolate", "simulate_conditional", "EmbeddingWarning",
    "ARMA", "ARFIMA", "FGN", "Matern", "Exponential", "WhiteNoise", "Nugget", "Sum", "UserModel", "fit", "FitResults",
]
