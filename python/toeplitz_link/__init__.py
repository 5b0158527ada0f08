# SPDX-License-Identifier: BSD-3-Clause
"""toeplitz_link: call the Toeplitz link programs from Python, NumPy arrays in and out.

    import numpy as np, toeplitz_link as tl
    r = 0.5 ** np.arange(5)                         # first row of a symmetric Toeplitz matrix
    B = tl.inverse(r, eps=1e-9)                     # its inverse, 5 x 5 (toeplitz_inverse)
    S, logdet = tl.quadratic_form(r, np.ones(5))    # z'T^-1 z and log det T (toeplitz_qform)
    with tl.launch("toeplitz_qform") as s:          # one program for many calls
        ll = tl.log_likelihood(r, np.ones(5), session=s)

A session launches a program (or connects to one that listens), reads what it installs, evaluates calls
and ends the program with message code 1. Values map as follows: int <-> integer, float <-> real,
str <-> string, Symbol <-> symbol, Call <-> call, list/tuple -> list, and a list of reals <-> a 1-D
float64 NumPy array (sent as one packed list; an answer comes back as a read-only array over the link
library's block, without a copy). See docs/python.md.
"""

import math
import os

import numpy as np

from . import _config
from ._core import Session as _CoreSession, parse as _parse, format as _format
from ._types import (Symbol, Call, LinkError, ProgramError, InputError, NoMatchError, FailedError,
                     StatusError, STATUS_MEANINGS)
from .batch import batch_loglik, batch_loglik_grad

__all__ = [
    "launch", "connect", "Session", "Definition", "inverse", "quadratic_form", "log_likelihood", "parse",
    "format", "find_program", "Symbol", "Call", "LinkError", "ProgramError", "InputError", "NoMatchError",
    "FailedError", "StatusError", "STATUS_MEANINGS", "DEFAULT_EPS", "CONNECT_TIMEOUT", "CALL_TIMEOUT",
    "STOP_TIMEOUT",
    "batch_loglik", "batch_loglik_grad",
]

DEFAULT_EPS = 1e-9       # tolerance of the convenience functions: |r[0] - 1| and the prediction errors
CONNECT_TIMEOUT = 30.0   # seconds for launch, handshake and installation
CALL_TIMEOUT = 600.0     # seconds for one call, from its sending to the end of its answer
STOP_TIMEOUT = 10.0      # seconds from message code 1 to the program's end; then it is killed

FAILED = Symbol("$Failed")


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
    block. Not to be shared by threads that call at the same time."""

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


def inverse(r, eps=DEFAULT_EPS, *, session=None):
    """The inverse of the symmetric Toeplitz matrix with first row r (r[0] = 1 within eps), an n x n
    read-only float64 array over the answer's block, by TrenchM of toeplitz_inverse. Raises StatusError
    (status 1: the recursion broke down; 2: |r[0] - 1| > eps)."""
    r = _row(r, "r")
    n = r.size
    with _Use(session, "toeplitz_inverse") as s:
        answer = _answer(s.call("TrenchM", r, float(eps)), n * n + 1, "TrenchM")
    return answer[:n * n].reshape(n, n)


def quadratic_form(r, z, eps=DEFAULT_EPS, *, session=None):
    """(S, log det T): the quadratic form S = z' T^-1 z and the natural logarithm of the determinant of
    the symmetric Toeplitz matrix T with first row r, by TrenchQFM of toeplitz_qform. Raises StatusError
    (1: the recursion broke down; 2: |r[0] - 1| > eps; 3: r and z differ in length)."""
    r = _row(r, "r")
    z = _row(z, "z")
    with _Use(session, "toeplitz_qform") as s:
        answer = _answer(s.call("TrenchQFM", r, z, float(eps)), 3, "TrenchQFM")
    return float(answer[0]), float(answer[1])


def log_likelihood(r, z, eps=DEFAULT_EPS, *, session=None):
    """The exact Gaussian log-likelihood of the series z with correlations r (covariance s2 * T, T the
    Toeplitz matrix of r), concentrated over the innovation variance s2 (at its estimate S/n):

        -(n/2) log(S/n) - (1/2) log det T,      S = z' T^-1 z,

    leaving out the constant -(n/2)(1 + log 2 pi). Raises StatusError as quadratic_form, and ValueError
    when S is not positive (z all zeros)."""
    S, logdet = quadratic_form(r, z, eps, session=session)
    n = np.size(z)
    if not S > 0.0:
        raise ValueError(f"the quadratic form z' T^-1 z is {S!r}; the likelihood needs it above 0")
    return -0.5 * n * math.log(S / n) - 0.5 * logdet
