# SPDX-License-Identifier: BSD-3-Clause
"""Sessions: a link to one of the programs (or any link program), launched or connected to.

A session launches a program (or connects to one that listens), reads what it installs, evaluates calls
and ends the program with message code 1. Values map as follows: int <-> integer, float <-> real,
str <-> string, Symbol <-> symbol, Call <-> call, list/tuple -> list, and a list of reals <-> a 1-D
float64 NumPy array (sent as one packed list; an answer comes back as a read-only array over the link
library's block, without a copy). The link itself is the compiled module _session, over the host API
(the same code as linkhost).
"""

import os

from . import _config
from ._session import Session as _NativeSession, parse as _parse, format as _format
from ._types import Symbol, Call, LinkError, ProgramError, FailedError

__all__ = [
    "Session", "Definition", "launch", "connect", "find_program", "parse", "format", "CONNECT_TIMEOUT",
    "CALL_TIMEOUT", "STOP_TIMEOUT",
]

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
    block. Not to be shared by threads that call at the same time. It belongs to the process that made
    it: in a child of fork its methods raise LinkError and letting go of it leaves the program alone
    (use multiprocessing's spawn or forkserver start method, and a session per worker)."""

    def __init__(self, core):
        self._native = core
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
        return self._native.closed()

    @property
    def port(self):
        """The loopback port of a TCP launch, else None."""
        return self._native.port() or None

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
        return self._native.evaluate(value, False)

    def call(self, head, *args):
        """Calls head[args...], which must match an installed pattern (NoMatchError otherwise), and
        returns the answer; an answer $Failed raises FailedError."""
        answer = self._native.evaluate(Call(head, *args), True)
        if isinstance(answer, Symbol) and answer == FAILED:
            raise FailedError(f"{self.name}: {head} answered $Failed: the program could not take the call "
                              "apart (an argument it could not read, or a wrong shape)")
        return answer

    def close(self):
        """Sends message code 1 and waits for the program's end (killing it after the stop limit).
        Returns its exit value (None for a program that was connected to, not launched); raises
        ProgramError when it ended badly. Closing again does nothing."""
        ended, exit_value, text = self._native.close()  # on a closed session: how it ended, no text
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
    return Session(_NativeSession.launch(command, bool(tcp), bool(keyed),
                                       *_limits(connect_timeout, call_timeout, stop_timeout)))


def connect(name, *, key_file=None, connect_timeout=CONNECT_TIMEOUT, call_timeout=CALL_TIMEOUT,
            stop_timeout=STOP_TIMEOUT):
    """Connects to a program listening on `name` (PORT or HOST:PORT, loopback only), installs it and
    returns its Session; close() ends that program too. The link's key comes from `key_file` (readable
    and writable by its owner only), else from the environment (ML32I2_KEY or ML32I2_KEY_FILE), as
    linkhost --connect takes it (docs/wire-format.md); without one the link is unkeyed."""
    key = "" if key_file is None else os.fspath(key_file)
    return Session(_NativeSession.attach(str(name), key, *_limits(connect_timeout, call_timeout, stop_timeout)))


def parse(text):
    """The value of `text` in the host's input syntax, e.g. parse("TrenchM[{1.0, 0.5}, 1.*^-9]")."""
    return _parse(text)


def format(value):
    """`value` in the host's input syntax, as linkhost prints it (reals in the shortest form that reads
    back to the same double)."""
    return _format(value)
