# SPDX-License-Identifier: BSD-3-Clause
"""Shared pieces of the toeplitz_link tests: the programs under test and the build folder (by the paths
that CTest gives in the environment, else found as the package finds its programs, so that
`PYTHONPATH=<build>/python /usr/bin/python3 -m pytest tests/python/test_calls.py` runs every test), the
prerequisites, which fail a test that lacks them rather than skip it, and what the test process holds:
its children and its open descriptors."""

import importlib
import os
import shutil
import subprocess

import pytest

try:
    import toeplitz_link as tl
except ImportError as error:
    raise ImportError(f"toeplitz_link does not import ({error}): put the build's python folder first on PYTHONPATH "
                      "(PYTHONPATH=<build>/python /usr/bin/python3 -m pytest tests/python/...), or run ctest -R python "
                      "in the build folder") from error


def program(variable, name):
    """The program under test: the path in `variable` (CTest's), else the one that the package launches
    for `name` (the build's or the installation's bin/ beside it, else PATH); "" when there is none."""
    path = os.environ.get(variable) or tl.find_program(name)
    return path if os.sep in path else (shutil.which(path) or "")


INVERSE = program("TOEPLITZ_INVERSE", "toeplitz_inverse")
QFORM = program("TOEPLITZ_QFORM", "toeplitz_qform")
LINKHOST = program("LINKHOST", "linkhost")
FAKE = program("HOST_FAKE_PROGRAM", "host_fake_program")  # the host tests' misbehaving program


def build_folder():
    """The build folder: CTest's TL_BUILD_DIR, else the one whose python/ holds the package under test
    (<build>/python/toeplitz_link); "" for an installed package."""
    given = os.environ.get("TL_BUILD_DIR")
    if given:
        return given
    folder = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(tl.__file__))))
    return folder if os.path.isfile(os.path.join(folder, "CMakeCache.txt")) else ""


def need(*paths):
    """Fails the test (it does not skip it) unless every program is there to run."""
    for path in paths:
        if not path or not os.access(path, os.X_OK):
            pytest.fail(f"a program under test is missing ({path or 'not found'}): build the project "
                        f"(cmake --build <build>), and run the tests with PYTHONPATH=<build>/python or through "
                        f"ctest -R python", pytrace=False)


def require(module):
    """The module imported, or a failure that names it: the tests' Python packages are prerequisites
    (scripts/packages/base.txt; scripts/install-deps.sh installs them), never a reason to skip."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        pytest.fail(f"{module} is not installed ({error}); scripts/install-deps.sh installs the Debian packages of "
                    "scripts/packages/base.txt", pytrace=False)


@pytest.fixture
def inverse_program():
    need(INVERSE)
    return INVERSE


@pytest.fixture
def qform_program():
    need(QFORM)
    return QFORM


@pytest.fixture
def fake_program():
    need(FAKE)
    return FAKE


def children():
    """The process ids of this process's children, zombies included."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended since the folder was listed has no children left
    return found


def open_descriptors():
    return sorted(int(fd) for fd in os.listdir("/proc/self/fd"))


def linkhost_lines(program, lines):
    """What linkhost prints for the expressions `lines`, one line each."""
    need(LINKHOST, program)
    done = subprocess.run([LINKHOST, program], input="\n".join(lines) + "\n", capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def bits(values):
    """The bit patterns of reals, so that comparisons are exact (-0.0 and NaN included)."""
    import numpy as np
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64).tolist()


@pytest.fixture(autouse=True)
def no_child_left():
    """Every test ends with no child process of ours left behind."""
    yield
    assert children() == []


def pytest_configure(config):
    config.addinivalue_line("markers", "cluster: starts a Dask LocalCluster of worker processes (tests/python/test_dask.py)")


def assert_runs_without_the_gil(call_of_size, sizes, least=0.2):
    """Checks that a computation leaves the GIL to other threads. call_of_size(size) gives a call of no
    arguments; sizes grow until one call takes `least` seconds. While another thread makes that call
    three times, this thread must go on in steps far shorter than a call: a held GIL would stop it for
    whole calls. A call of 0.2 s keeps the bound well above what a loaded machine's scheduler takes."""
    import threading
    import time
    once = 0.0
    for size in sizes:
        call = call_of_size(size)
        start = time.perf_counter()
        call()
        once = time.perf_counter() - start
        if once >= least:
            break
    done = threading.Event()

    def work():
        for _ in range(3):
            call()
        done.set()

    worker = threading.Thread(target=work)
    longest, steps, last = 0.0, 0, time.perf_counter()
    worker.start()
    while not done.is_set():
        now = time.perf_counter()
        longest, steps, last = max(longest, now - last), steps + 1, now
    worker.join()
    assert steps > 1000 and longest < 0.5 * once, (steps, longest, once)
