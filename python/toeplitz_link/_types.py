# SPDX-License-Identifier: BSD-3-Clause
"""Values and exceptions of toeplitz_link that are no Python built-ins.

Symbol and Call stand for the host's symbols and calls; the exceptions are what a session and the
in-process functions raise. The compiled module (_session) makes and takes these classes by their names
here; the status texts come from the library's one table (_toolkit.status_string).
"""

import numpy

from . import _toolkit

__all__ = [
    "Symbol", "Call", "LinkError", "ProgramError", "InputError", "NoMatchError", "FailedError",
    "StatusError", "STATUS_MEANINGS", "MatrixError", "MethodUnavailableError",
]


class Symbol:
    """A symbol of the host, such as $Failed, True or x: compared and hashed by its name."""

    __slots__ = ("name",)

    def __init__(self, name):
        if not isinstance(name, str) or not name:
            raise TypeError("a symbol's name is a non-empty str")
        object.__setattr__(self, "name", name)

    def __setattr__(self, attribute, value):
        raise AttributeError("Symbol is immutable")

    def __eq__(self, other):
        return isinstance(other, Symbol) and other.name == self.name

    def __hash__(self):
        return hash(("Symbol", self.name))

    def __repr__(self):
        return f"Symbol({self.name!r})"

    def __str__(self):
        return self.name


class Call:
    """A call (a normal expression) head[args...] other than a list, such as TrenchM[r, EPS]."""

    __slots__ = ("head", "args")

    def __init__(self, head, *args):
        if not isinstance(head, str) or not head:
            raise TypeError("a call's head is a non-empty str")
        object.__setattr__(self, "head", head)
        object.__setattr__(self, "args", tuple(args))

    def __setattr__(self, attribute, value):
        raise AttributeError("Call is immutable")

    def __eq__(self, other):
        if not isinstance(other, Call) or other.head != self.head or len(other.args) != len(self.args):
            return False
        # Arrays among the arguments compare as a whole, not element by element.
        for a, b in zip(self.args, other.args):
            if isinstance(a, numpy.ndarray) or isinstance(b, numpy.ndarray):
                if not numpy.array_equal(a, b):
                    return False
            elif a != b:
                return False
        return True

    __hash__ = None

    def __repr__(self):
        inner = ", ".join(repr(a) for a in self.args)
        return f"Call({self.head!r}{', ' if inner else ''}{inner})"


class LinkError(Exception):
    """Base of the errors of toeplitz_link's own (the toolkit's bad arguments raise ValueError and
    TypeError, as NumPy's and SciPy's functions do)."""


class ProgramError(LinkError):
    """The program could not be launched or connected, is no link program, died, sent what cannot be
    read, did not answer within its time limit, or ended badly. The text is the host's one-line reason,
    such as "toeplitz_inverse: died of signal 11 (Segmentation fault) while answering"."""


class InputError(LinkError, ValueError):
    """A value that cannot go on the link (an integer beyond 32 bits, for instance), or text that does not
    parse. Nothing was sent for it; the session goes on."""


class NoMatchError(LinkError, TypeError):
    """A call that matches no installed pattern. Nothing was sent. `call` is the call as text,
    `patterns` the installed patterns of its head (empty when the head is not installed at all)."""

    def __init__(self, message, call="", patterns=()):
        super().__init__(message)
        self.call = call
        self.patterns = tuple(patterns)


class FailedError(LinkError):
    """The program answered $Failed: it could not take the call apart (a wrong row, a wrong shape of the
    argument list, or an argument that it could not read)."""


# The statuses that the programs answer (inverse, quadratic_form, log_likelihood), in the library's words.
STATUS_MEANINGS = {_toolkit.STATUSES[name]: _toolkit.status_string(_toolkit.STATUSES[name])
                   for name in ("breakdown", "not_normalised", "length_mismatch")}


class StatusError(LinkError, ArithmeticError):
    """The program answered with a status code other than 0 (`status`: 1, 2 or 3; see STATUS_MEANINGS)."""

    def __init__(self, status, function=""):
        self.status = status
        self.function = function
        meaning = STATUS_MEANINGS.get(status, "an unknown status")
        super().__init__(f"{function + ': ' if function else ''}status {status}: {meaning}")


class MatrixError(LinkError, numpy.linalg.LinAlgError):
    """The matrix T(gamma) does not allow the computation: a singular leading minor (solve), not positive
    definite (the likelihood, innovation, forecast and simulation functions, and a gamma[0] <= 0), or a
    singular X' T^-1 X (gls). A numpy.linalg.LinAlgError, as NumPy and SciPy raise; `status` is the
    library's status code."""

    def __init__(self, message, status=0):
        super().__init__(message)
        self.status = status


class MethodUnavailableError(LinkError, NotImplementedError):
    """The method asked for (method="superfast") is not built into this library; method="auto" and
    method="levinson" always work."""
