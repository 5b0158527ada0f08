# SPDX-License-Identifier: BSD-3-Clause
"""toeplitz_link: symmetric Toeplitz matrices and stationary Gaussian series from Python, NumPy arrays
in and out, in this process or through the Toeplitz link programs.

    import numpy as np, toeplitz_link as tl
    r = 0.5 ** np.arange(5)                         # first row of a symmetric Toeplitz matrix
    B = tl.inverse(r, eps=1e-9)                     # its inverse, 5 x 5 (the core of toeplitz_inverse)
    S, logdet = tl.quadratic_form(r, np.ones(5))    # z'T^-1 z and log det T (the core of toeplitz_qform)
    ll = tl.gaussian_loglik(2.0 * r, np.ones(5))    # exact log-likelihood of N(0, T(gamma)), the toolkit
    with tl.launch("toeplitz_qform") as s:          # the program itself, for many calls
        ll = tl.log_likelihood(r, np.ones(5), session=s)

The toolkit (solve, gaussian_loglik, gaussian_loglik_grad, gls, innovations, forecast, simulate,
acf_arma, acf_fgn; see toeplitz_link.toolkit) and inverse, quadratic_form and log_likelihood without a
session run libtoeplitz in this process, with the GIL released; with session= the last three go to the
program.

A session launches a program (or connects to one that listens), reads what it installs, evaluates calls
and ends the program with message code 1. Values map as follows: int <-> integer, float <-> real,
str <-> string, Symbol <-> symbol, Call <-> call, list/tuple -> list, and a list of reals <-> a 1-D
float64 NumPy array (sent as one packed list; an answer comes back as a read-only array over the link
library's block, without a copy). See docs/python.md.
"""

import math
import os
from typing import Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike

from . import _config, _toolkit
from ._core import Session as _CoreSession, parse as _parse, format as _format
from ._types import (Symbol, Call, LinkError, ProgramError, InputError, NoMatchError, FailedError,
                     StatusError, STATUS_MEANINGS, MatrixError, MethodUnavailableError)
from .toolkit import (solve, gaussian_loglik, gaussian_loglik_grad, gls, Innovations, innovations, forecast,
                      simulate, acf_arma, acf_fgn, set_threads, get_threads, METHODS)
from .toolkit import _threads
from .batch import batch_loglik, batch_loglik_grad
from .toolkit import clear_cache

__version__ = _toolkit.version()  # the library's, which is the project's

__all__ = [
    "launch", "connect", "Session", "Definition", "inverse", "quadratic_form", "log_likelihood", "parse",
    "format", "find_program", "Symbol", "Call", "LinkError", "ProgramError", "InputError", "NoMatchError",
    "FailedError", "StatusError", "STATUS_MEANINGS", "DEFAULT_EPS", "CONNECT_TIMEOUT", "CALL_TIMEOUT",
    "STOP_TIMEOUT", "MatrixError", "MethodUnavailableError", "solve", "gaussian_loglik", "gaussian_loglik_grad",
    "gls", "Innovations", "innovations", "forecast", "simulate", "acf_arma", "acf_fgn", "set_threads",
    "get_threads", "METHODS", "__version__",
    "batch_loglik", "batch_loglik_grad", "clear_cache",
]

DEFAULT_EPS = 1e-9       # tolerance of the convenience functions: |r[0] - 1| and the prediction errors
CONNECT_TIMEOUT = 30.0   # seconds for launch, handshake and installation
CALL_TIMEOUT = 600.0     # seconds for one call, from its sending to the end of its answer
STOP_TIMEOUT = 10.0      # seconds from message code 1 to the program's end; then it is killed

FAILED = Symbol("$Failed")
_NO_MEMORY = 4  # the library's toeplitzStatusNoMemory


class Definition(tuple):
    """One installed definition: pattern ("TrenchM[r_List,EPS_Real]"), template ("{ r,EPS }"), row."""

    __slots__ = ()

    def __new__(cls, pattern, template, row):
        return super().__new__(cls, (pattern, template, row))

    pattern = property(lambda self: self[0])
    template = property(lambda self: self[1])
    row = property(lambda self: self[2])

    def __repr__(self):
        return f"Definition(pattern={self[0]!r}, template={self[1]!r}, row={self[2]})"


def find_program(program):
    """The program to launch for `program`: a path as it is; a bare name from the folder of the
    installed (or built) programs beside this package when it is there, else the name itself, which
    the launch looks up on PATH."""
    if os.sep in program:
        return program
    candidate = os.path.join(_config.PROGRAM_DIR, program)
    if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
        return candidate
    return program


class Session:
    """A link to one program. Make one with launch() or connect(); end it with close() or a with
    block. Not to be shared by threads that call at the same time. It belongs to the process that made
    it: in a child of fork its methods raise LinkError and letting go of it leaves the program alone
    (use multiprocessing's spawn or forkserver start method, and a session per worker)."""

    def __init__(self, core):
        self._core = core
        usable = [d for d in core.definitions() if d[3]]
        self.definitions = tuple(Definition(p, t, row) for p, t, row, _, _ in usable)
        self.usages = dict(core.usages())
        self.notes = tuple(core.notes())
        self.name = core.name()
        self.pid = core.pid() or None
        self.exit_value = None

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<toeplitz_link.Session {self.name} ({state})>"

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            try:  # the exception of the block goes on; the program still ends
                self.close()
            except LinkError:
                pass
        return False

    @property
    def closed(self):
        return self._core.closed()

    @property
    def port(self):
        """The loopback port of a TCP launch, else None."""
        return self._core.port() or None

    def usage(self, symbol):
        """The usage message that the program assigned to `symbol`, or None."""
        return self.usages.get(symbol)

    def patterns(self, head):
        """The installed patterns whose head is `head`."""
        return tuple(d.pattern for d in self.definitions if d.pattern.split("[", 1)[0] == head)

    def evaluate(self, value):
        """Evaluates `value` as a host does: elements first, then each call that matches an installed
        pattern goes to the program. A call whose head is installed but that matches none of its patterns
        raises NoMatchError; anything else comes back as it is."""
        return self._core.evaluate(value, False)

    def call(self, head, *args):
        """Calls head[args...], which must match an installed pattern (NoMatchError otherwise), and
        returns the answer; an answer $Failed raises FailedError."""
        answer = self._core.evaluate(Call(head, *args), True)
        if isinstance(answer, Symbol) and answer == FAILED:
            raise FailedError(f"{self.name}: {head} answered $Failed: the program could not take the call "
                              "apart (an argument it could not read, or a wrong shape)")
        return answer

    def close(self):
        """Sends message code 1 and waits for the program's end (killing it after the stop limit).
        Returns its exit value (None for a program that was connected to, not launched); raises
        ProgramError when it ended badly. Closing again does nothing."""
        ended, exit_value, text = self._core.close()  # on a closed session: how it ended, no text
        if self.pid is not None and ended and exit_value >= 0:
            self.exit_value = exit_value
        if text:
            raise ProgramError(text)
        return self.exit_value


def _limits(connect_timeout, call_timeout, stop_timeout):
    return float(connect_timeout), float(call_timeout), float(stop_timeout)


def launch(program, *args, tcp=False, keyed=True, connect_timeout=CONNECT_TIMEOUT, call_timeout=CALL_TIMEOUT,
           stop_timeout=STOP_TIMEOUT):
    """Launches `program` (a path, or a name: see find_program) with `args` before the link arguments,
    installs it and returns its Session. tcp=True links over loopback TCP instead of an inherited socket
    (the program may then be a wrapper, as in launch("wine", "toeplitz_inverse.exe", tcp=True)); such a
    link is keyed: a fresh key goes to the program in its environment (keyed=False: none, for a program
    whose link library has no keys). Raises ProgramError with the reason when it cannot be launched,
    connected or installed in time."""
    command = [find_program(os.fspath(program))] + [os.fspath(a) for a in args]
    return Session(_CoreSession.launch(command, bool(tcp), bool(keyed),
                                       *_limits(connect_timeout, call_timeout, stop_timeout)))


def connect(name, *, key_file=None, connect_timeout=CONNECT_TIMEOUT, call_timeout=CALL_TIMEOUT,
            stop_timeout=STOP_TIMEOUT):
    """Connects to a program listening on `name` (PORT or HOST:PORT, loopback only), installs it and
    returns its Session; close() ends that program too. The link's key comes from `key_file` (readable
    and writable by its owner only), else from the environment (ML32I2_KEY or ML32I2_KEY_FILE), as
    linkhost --connect takes it (docs/wire-format.md); without one the link is unkeyed."""
    key = "" if key_file is None else os.fspath(key_file)
    return Session(_CoreSession.attach(str(name), key, *_limits(connect_timeout, call_timeout, stop_timeout)))


def parse(text):
    """The value of `text` in the host's input syntax, e.g. parse("TrenchM[{1.0, 0.5}, 1.*^-9]")."""
    return _parse(text)


def format(value):
    """`value` in the host's input syntax, as linkhost prints it (reals in the shortest form that reads
    back to the same double)."""
    return _format(value)


# ---- The two programs' functions ----------------------------------------------------------------

class _Use:
    """The given session, or a program launched for one call."""

    def __init__(self, session, program):
        self.session = session
        self.program = program
        self.launched = None

    def __enter__(self):
        if self.session is not None:
            return self.session
        self.launched = launch(self.program)
        return self.launched

    def __exit__(self, kind, value, traceback):
        if self.launched is not None:
            self.launched.__exit__(kind, value, traceback)
        return False


def _row(values, what):
    a = np.ascontiguousarray(values, dtype=np.float64)
    if a.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, got an array of shape {a.shape}")
    return a


def _answer(answer, length, function):
    if not isinstance(answer, np.ndarray) or answer.shape != (length,):
        raise LinkError(f"{function}: expected a list of {length} reals, got {_format(answer)[:200]}")
    status = answer[-1]
    if status != 0.0:
        code = int(status) if float(status).is_integer() else float(status)
        raise StatusError(code, function)
    return answer


def _status(status, function):
    if status == _NO_MEMORY:
        raise MemoryError(f"{function}: {_toolkit.status_string(status)}")
    if status != 0:
        raise StatusError(status, function)


def inverse(r: "ArrayLike", eps: float = DEFAULT_EPS, *, session: "Optional[Session]" = None,
            threads: "Optional[int]" = None) -> "np.ndarray":
    """The inverse of the symmetric Toeplitz matrix T with first row r.

    The answer of TrenchM of toeplitz_inverse, to the bit: r[0] must be 1 within eps and then counts as
    exactly 1, and a prediction error below eps is a breakdown.

    Parameters
    ----------
    r : array_like, shape (n,)
        The first row of T.
    eps : float, optional
        The tolerance (default DEFAULT_EPS).
    session : Session, optional
        A session of toeplitz_inverse to call; without one the library's core computes the same answer
        in this process.
    threads : int, optional
        Threads for an in-process call (default: the library's setting).

    Returns
    -------
    ndarray, shape (n, n)
        T^-1, float64: a fresh array in process, a read-only array over the answer's block from a
        session.

    Raises
    ------
    StatusError
        Status 1: the recursion broke down; 2: |r[0] - 1| > eps.
    ValueError, TypeError
        In process: r is not 1-D, or not real; an n x n answer beyond any storage.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> tl.inverse([1.0, 0.5])
    array([[ 1.33333333, -0.66666667],
           [-0.66666667,  1.33333333]])
    """
    if session is None:
        answer, status = _toolkit.inverse(r, float(eps), _threads(threads))
        _status(status, "TrenchM")
        return answer
    r = _row(r, "r")
    n = r.size
    with _Use(session, "toeplitz_inverse") as s:
        answer = _answer(s.call("TrenchM", r, float(eps)), n * n + 1, "TrenchM")
    return answer[:n * n].reshape(n, n)


def quadratic_form(r: "ArrayLike", z: "ArrayLike", eps: float = DEFAULT_EPS, *, session: "Optional[Session]" = None,
                   threads: "Optional[int]" = None) -> "Tuple[float, float]":
    """(S, log det T): the quadratic form S = z' T^-1 z and the natural logarithm of the determinant of
    the symmetric Toeplitz matrix T with first row r.

    The answer of TrenchQFM of toeplitz_qform, to the bit: r[0] must be 1 within eps and counts as
    exactly 1.

    Parameters
    ----------
    r : array_like, shape (n,)
        The first row of T.
    z : array_like, shape (n,)
        The vector.
    eps : float, optional
        The tolerance (default DEFAULT_EPS).
    session : Session, optional
        A session of toeplitz_qform; without one the core computes it in this process.
    threads : int, optional
        Threads for an in-process call.

    Returns
    -------
    S : float
        z' T^-1 z.
    logdet : float
        log det T.

    Raises
    ------
    StatusError
        1: the recursion broke down; 2: |r[0] - 1| > eps; 3: r and z differ in length.
    ValueError, TypeError
        In process: an input that is not 1-D, or not real.

    Examples
    --------
    >>> import toeplitz_link as tl
    >>> S, logdet = tl.quadratic_form([1.0, 0.5], [1.0, 1.0])
    >>> round(S, 15), round(logdet, 15)   # 4/3 and log 0.75
    (1.333333333333333, -0.287682072451781)
    """
    if session is None:
        S, logdet, status = _toolkit.quadratic_form(r, z, float(eps), _threads(threads))
        _status(status, "TrenchQFM")
        return S, logdet
    r = _row(r, "r")
    z = _row(z, "z")
    with _Use(session, "toeplitz_qform") as s:
        answer = _answer(s.call("TrenchQFM", r, z, float(eps)), 3, "TrenchQFM")
    return float(answer[0]), float(answer[1])


def log_likelihood(r: "ArrayLike", z: "ArrayLike", eps: float = DEFAULT_EPS, *, session: "Optional[Session]" = None,
                   threads: "Optional[int]" = None) -> float:
    """The profile log-likelihood of a zero-mean Gaussian series z over its variance, up to a constant.

    The model is z ~ N(0, s2 * T), T the Toeplitz matrix of the autocorrelations r (r[k] =
    gamma[k] / gamma[0]: r[0] must be 1 within eps and counts as exactly 1), and s2 = gamma[0], the
    variance of the series (not the variance of its innovations). The function maximises over s2, at its
    estimate S/n, and leaves out the constant -(n/2)(1 + log 2 pi), which does not depend on r:

        -(n/2) log(S/n) - (1/2) log det T,      S = z' T^-1 z.

    So log_likelihood(r, z) equals gaussian_loglik(S/n * r, z) + (n/2)(1 + log 2 pi), the exact
    log-likelihood at the best scale; compare values of it across r for one z (e.g. in an optimiser
    over a model's correlations), not with other likelihoods.

    Parameters
    ----------
    r : array_like, shape (n,)
        The autocorrelations rho(0) = 1, rho(1), ..., rho(n-1).
    z : array_like, shape (n,)
        The series.
    eps : float, optional
        The tolerance, as in quadratic_form.
    session : Session, optional
        A session of toeplitz_qform; without one the core computes it in this process.
    threads : int, optional
        Threads for an in-process call.

    Returns
    -------
    float
        The profile log-likelihood without its constant.

    Raises
    ------
    StatusError
        As quadratic_form.
    ValueError
        S is not above 0 (z all zeros), or an in-process input that is not 1-D.

    Examples
    --------
    >>> import numpy as np, toeplitz_link as tl
    >>> round(tl.log_likelihood([1.0, 0.5], [1.0, -1.0]), 12)
    -0.549306144334
    """
    S, logdet = quadratic_form(r, z, eps, session=session, threads=threads)
    n = np.size(z)
    if not S > 0.0:
        raise ValueError(f"the quadratic form z' T^-1 z is {S!r}; the likelihood needs it above 0")
    return -0.5 * n * math.log(S / n) - 0.5 * logdet
