# SPDX-License-Identifier: BSD-3-Clause
# test_limits.py: a limit on tasks (RLIMIT_NPROC, as prlimit --nproc sets it) never ends a call inside
# the threads' runtime: the library's teams get fewer threads, with the same bits, in process (Python's
# threads=64) and in a launched program (TOEPLITZ_THREADS=64). RLIMIT_NPROC binds users other than root
# only: as root the test runs as a user made for it; as another user, as itself.
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

USER = "tl-nproc-test"
LIMIT = 40  # below the threads asked for beside those that numpy's BLAS starts on import
CALLS = """
import numpy as np, toeplitz_link as tl
g = tl.acf_fgn(0.7, 3000); z = np.cos(np.arange(3000.0))
one = tl.gaussian_loglik_grad(g, z, method="levinson", threads=1)
x1 = tl.solve(g, np.ones((3000, 8)), threads=1)
for t in (64, 8, 64):
    v, grad = tl.gaussian_loglik_grad(g, z, method="levinson", threads=t)
    assert v == one[0] and np.array_equal(grad, one[1])
    assert np.array_equal(tl.solve(g, np.ones((3000, 8)), threads=t), x1)
print("same bits")
"""


def runner():
    """The command prefix that runs a command as an unprivileged user under the limit."""
    limit = ["prlimit", f"--nproc={LIMIT}"]
    if shutil.which("prlimit") is None:
        pytest.skip("prlimit (util-linux) is not installed")
    if os.geteuid() != 0:
        return limit
    if shutil.which("setpriv") is None or shutil.which("useradd") is None:
        pytest.skip("setpriv or useradd is missing")
    try:
        pwd.getpwnam(USER)
    except KeyError:
        if subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USER],
                          capture_output=True).returncode != 0:
            pytest.skip(f"the user {USER} cannot be made")
    entry = pwd.getpwnam(USER)
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups"] + limit


def readable_by_others(path):
    """True when every folder up to path, and path, may be read by another user."""
    path = os.path.abspath(path)
    while path != "/":
        if not os.stat(path).st_mode & 0o005:
            return False
        path = os.path.dirname(path)
    return True


def test_python_calls_with_64_threads_under_a_task_limit():
    prefix = runner()
    package = os.environ["PYTHONPATH"]
    if os.geteuid() == 0 and not readable_by_others(package):
        pytest.skip(f"{package} is not readable by another user")
    result = subprocess.run(prefix + ["env", f"PYTHONPATH={package}", sys.executable, "-c", CALLS],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "same bits" in result.stdout


def test_a_launched_program_with_64_threads_under_a_task_limit():
    prefix = runner()
    linkhost, program = os.environ["LINKHOST"], os.environ["TOEPLITZ_QFORM"]
    if os.geteuid() == 0 and not (readable_by_others(linkhost) and readable_by_others(program)):
        pytest.skip("the programs are not readable by another user")
    row = [1.0] + [0.5**k for k in range(1, 1500)]
    call = "TrenchQFM[{%s}, {%s}, 1.*^-9]" % (",".join(map(repr, row)), ",".join("1.0" for _ in row))
    with tempfile.TemporaryDirectory() as state:
        os.chmod(state, 0o777)
        answers = []
        for threads, limited in (("1", False), ("64", True)):
            env = dict(os.environ, TOEPLITZ_THREADS=threads, XDG_STATE_HOME=state, HOME=state)
            command = (prefix if limited else []) + [linkhost, "-e", call, program]
            result = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
            assert result.returncode == 0, result.stderr
            answers.append(result.stdout)
        assert answers[0] == answers[1]


OUT_OF_MEMORY = """
import resource, numpy as np, toeplitz_link as tl
def vm():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
N = 100000
g = tl.acf_fgn(0.7, N); z = np.cos(np.arange(N) * 0.37)
small = tl.gaussian_loglik(g[:5000], z[:5000], method="levinson")
# The threads' runtime keeps its team (and the team's stacks) from the first parallel call on.
tl.gaussian_loglik_grad(g[:5000], z[:5000], method="levinson")
tl.gaussian_loglik(g[:20000], z[:20000], method="superfast"); tl.clear_cache()
base = vm()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
refused = 0
for mb in range(2, 48, 2):
    resource.setrlimit(resource.RLIMIT_AS, (base + mb * 2**20, hard))
    try:
        tl.gaussian_loglik(g, z, method="superfast")
    except MemoryError:
        refused += 1
        # What the failed call had is free again: a block of nearly the whole room fits.
        room = np.ones(max(mb - 6, 1) * 2**17)
        del room
        assert tl.gaussian_loglik(g[:5000], z[:5000], method="levinson") == small
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert 0 < refused < 23, refused
print("nothing left")
"""


SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="an address-space limit cannot hold the sanitizer's shadow memory")
def test_a_superfast_call_out_of_memory_leaves_nothing_behind():
    # Limits from just above the process's size up: some fail at the work block, some after it.
    result = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1"))
    assert result.returncode == 0, result.stderr
    assert "nothing left" in result.stdout


LONG_CALL = r"""
import time, numpy as np, toeplitz_link as tl
g = tl.acf_fgn(0.7, 300000); z = np.cos(np.arange(300000.0))
print("ready", flush=True)
started = time.monotonic()
for call in (lambda: tl.gaussian_loglik(g, z, method="levinson"),
             lambda: tl.solve(g, np.ones((300000, 2)), method="levinson")):
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("ready", flush=True)
"""


def test_ctrl_c_interrupts_a_long_call_in_a_terminal():
    # Each call would take many seconds (O(n^2), n = 300,000); Ctrl-C in the pty ends it at once with
    # KeyboardInterrupt, and the process goes on (the next call, the next Ctrl-C).
    import pty
    import select
    import time
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(sys.executable, [sys.executable, "-c", LONG_CALL], os.environ)
    seen = b""

    def until(word, count, seconds):
        nonlocal seen
        deadline = time.monotonic() + seconds
        while seen.count(word) < count and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.05)[0]:
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    break
        return seen.count(word) >= count

    try:
        assert until(b"ready", 1, 60), seen
        for k in (1, 2):
            time.sleep(0.5)
            os.write(fd, b"\x03")
            assert until(b"interrupted", k, 10), seen  # within 10 s of a call of many more
            assert until(b"ready", k + 1, 10), seen
        assert b"finished" not in seen
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)
