# SPDX-License-Identifier: BSD-3-Clause
"""The wheel's console commands: linkhost, toeplitz_inverse and toeplitz_qform on the environment's PATH.

The programs themselves lie in the package's bin/ folder, beside their libraries' lib/ folder, which
they find through their RUNPATH; each command replaces this process with its program, so that
arguments, standard streams, signals and the exit value are the program's own. Only the wheel holds
this module (setup.py adds it): a system installation has the programs in its own bin/.
"""

import os
import sys


def _run(name):
    program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", name)
    if not os.access(program, os.X_OK):
        sys.exit(f"{name}: the wheel's program {program} is missing or not executable")
    try:
        os.execv(program, [program] + sys.argv[1:])
    except OSError as error:
        sys.exit(f"{name}: cannot run {program}: {error.strerror}")


def linkhost():
    """The linkhost command (man linkhost)."""
    _run("linkhost")


def toeplitz_inverse():
    """The link program toeplitz_inverse, for a host that launches it by name."""
    _run("toeplitz_inverse")


def toeplitz_qform():
    """The link program toeplitz_qform, for a host that launches it by name."""
    _run("toeplitz_qform")
