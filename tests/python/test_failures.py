# SPDX-License-Identifier: BSD-3-Clause
"""Programs that fail, through toeplitz_link: each one raises ProgramError with the host's one-line
reason within its time limit and leaves no child behind; Ctrl-C during a wait ends the program and goes
on as KeyboardInterrupt."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import toeplitz_link as tl
from conftest import FAKE, children, need

LAUNCH_FAILURES = [  # the program's command line (FAKE: the misbehaving program), options, the reason
    (["FAKE", "crash"], {}, "died of signal 11 (Segmentation fault) while connecting"),
    (["FAKE", "exit0"], {}, "ended with exit value 0 while connecting"),
    (["FAKE", "silent"], {"connect_timeout": 1}, "did not connect and install within 1 s"),
    (["FAKE", "silent"], {"connect_timeout": 1, "tcp": True}, "did not connect and install within 1 s"),
    (["FAKE", "crash"], {"tcp": True}, "died of signal 11 (Segmentation fault) while connecting"),
    (["FAKE", "garbage"], {"connect_timeout": 20}, "the link handshake failed (is it a link program?)"),
    (["/nonexistent/program"], {}, "cannot launch /nonexistent/program: no such file"),
    (["no-such-program-anywhere"], {}, "cannot launch no-such-program-anywhere: no such program on PATH"),
]


@pytest.mark.parametrize("command, options, reason", LAUNCH_FAILURES)
def test_programs_that_never_serve(command, options, reason):
    if command[0] == "FAKE":
        need(FAKE)
        command = [FAKE] + command[1:]
    start = time.monotonic()
    with pytest.raises(tl.ProgramError) as caught:
        tl.launch(*command, **options)
    assert reason in str(caught.value) and "\n" not in str(caught.value)
    assert time.monotonic() - start < 25


def test_connect_is_loopback_only():
    with pytest.raises(tl.ProgramError, match="loopback only"):
        tl.connect("192.0.2.1:5")


def test_a_program_that_dies_during_a_call(fake_program):
    s = tl.launch(fake_program, "crash-on-call")
    with pytest.raises(tl.ProgramError, match=r"died of signal 6 \(Aborted\) while answering"):
        s.call("Boom", 1)
    assert s.closed
    with pytest.raises(tl.ProgramError, match="the session is closed: .*died of signal 6"):
        s.call("Boom", 2)
    assert s.close() == 128 + signal.SIGABRT  # raised once, at the call; close says how it ended


def test_a_program_that_ends_badly(fake_program):
    s = tl.launch(fake_program, "exit3")
    assert s.usage("Boom") == "Boom[x] ends the program"
    with pytest.raises(tl.ProgramError, match="ended with exit value 3"):
        s.close()
    assert s.closed and s.exit_value == 3
    assert s.close() == 3  # closing again does nothing


def test_a_program_that_ignores_the_stop_is_killed(fake_program):
    s = tl.launch(fake_program, "deaf", stop_timeout=1)
    start = time.monotonic()
    with pytest.raises(tl.ProgramError, match="did not end within 1 s of message code 1; killed"):
        s.close()
    assert time.monotonic() - start < 10


def test_a_call_that_is_never_answered(fake_program):
    with tl.launch(fake_program, "deaf", call_timeout=1, stop_timeout=1) as s:
        start = time.monotonic()
        with pytest.raises(tl.ProgramError, match="did not answer within 1 s"):
            s.call("Boom", 2)
        assert time.monotonic() - start < 10
        assert s.closed


@pytest.mark.parametrize("make, message", [
    (lambda: tl.Symbol("x" * 1100), "longer than the link's 1024"),
    (lambda: tl.Call("f\0g"), "NUL"),
    (lambda: "s" * (64 * 2**20 + 1), "longer than the link's 67108864"),
], ids=["long symbol", "NUL in a head", "long string"])
def test_values_beyond_the_link_limits_are_input_errors(fake_program, make, message):
    value = make()
    with tl.launch(fake_program, "fds") as s:
        with pytest.raises(tl.InputError, match=message):
            s.call("Boom", value)
        assert not s.closed


@pytest.mark.parametrize("tcp", [False, True])
def test_launched_programs_inherit_no_other_descriptor(fake_program, tcp):
    with tl.launch(fake_program, "fds", tcp=tcp) as s:
        assert s.usage("Boom") == "extra: "


def test_a_program_found_by_name_on_path(fake_program, monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(fake_program))
    s = tl.launch(os.path.basename(fake_program), "exit3")
    assert s.patterns("Boom") == ("Boom[x_]",)
    with pytest.raises(tl.ProgramError, match="exit value 3"):
        s.close()


def bad_limits():
    return [{"connect_timeout": 0}, {"call_timeout": -1}, {"stop_timeout": float("nan")}]


@pytest.mark.parametrize("limits", bad_limits())
def test_limits_must_be_positive(fake_program, limits):
    with pytest.raises(ValueError, match="seconds above 0"):
        tl.launch(fake_program, "exit3", **limits)


def interrupt_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def test_ctrl_c_during_a_call_ends_the_program(fake_program):
    s = tl.launch(fake_program, "deaf")  # takes the call and never answers, nor stops on message code 1
    pid = s.pid
    timer = interrupt_after(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        s.call("Boom", 1)
    timer.join()
    assert time.monotonic() - start < 0.3 + tl._session.INTERRUPT_STOP_SECONDS + 5
    assert s.closed
    assert pid not in children()
    with pytest.raises(tl.ProgramError, match="the session is closed: interrupted"):
        s.call("Boom", 1)


def test_ctrl_c_during_the_installation_ends_the_program(fake_program):
    timer = interrupt_after(0.3)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        tl.launch(fake_program, "silent")
    timer.join()
    assert time.monotonic() - start < 10


def test_ctrl_c_during_long_calls_of_a_real_program(inverse_program):
    r = 0.5 ** np.arange(2000)
    with tl.launch(inverse_program) as s:
        timer = interrupt_after(0.5)
        with pytest.raises(KeyboardInterrupt):
            while True:  # wherever the interrupt lands, in a call or between two
                tl.inverse(r, session=s)
        timer.join()


def test_a_session_serves_one_thread_at_a_time(fake_program):
    with tl.launch(fake_program, "deaf", call_timeout=2, stop_timeout=1) as s:
        outcome = []

        def waiting_call():  # never answered: the call limit ends it
            try:
                s.call("Boom", 1)
            except tl.ProgramError as e:
                outcome.append(str(e))

        worker = threading.Thread(target=waiting_call)
        worker.start()
        time.sleep(0.5)
        with pytest.raises(tl.InputError, match="in use by another thread"):
            s.call("Boom", 2)
        worker.join()
        assert len(outcome) == 1 and "did not answer within 2 s" in outcome[0]


# ---- Values that cannot go, fork -------------------------------------------------------------------

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def zero_strided(count, dtype=np.float64):
    """An array of `count` elements over one element's memory: a copy of it would take them all."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype=dtype), shape=(count,), strides=(0,))


@pytest.mark.parametrize("make, message", [
    (lambda: zero_strided(2**31), "a list of 2147483648 reals is longer than the link's 2147483647"),
    (lambda: zero_strided(2**31, np.float32), "a list of 2147483648 reals is longer than the link's 2147483647"),
    (lambda: [zero_strided(2**31)], "longer than the link's 2147483647"),
    (lambda: __import__("functools").reduce(lambda v, _: [v], range(300), 1.0), "nested more than 256 levels"),
], ids=["2^31 reals", "2^31 float32", "2^31 reals inside a list", "nested 300 deep"])
def test_values_refused_before_anything_is_copied(make, message):
    value = make()
    start = time.monotonic()
    with pytest.raises(tl.InputError, match=message):
        tl.format(value)  # the same conversion as a call's arguments, without a program
    assert time.monotonic() - start < 5  # nothing of 16 GiB was made first


COPY_FAILS = """
import resource, numpy as np, toeplitz_link as tl
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
a = np.lib.stride_tricks.as_strided(np.zeros(1, dtype=np.float32), shape=(2**28,), strides=(0,))
try:
    tl.format(a)  # float32 to float64: a copy of 2 GiB, beyond the limit
except tl.InputError as e:
    print("InputError:", e)
"""


@pytest.mark.skipif(SANITIZED, reason="an address-space limit cannot hold the sanitizer's shadow memory")
def test_an_array_that_cannot_be_copied_is_an_input_error():
    done = subprocess.run([sys.executable, "-c", COPY_FAILS], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "InputError: an array of 268435456 reals cannot be copied for the link" in done.stdout, done.stdout


FORKED_CHILD = """
import gc, os, sys, toeplitz_link as tl
s = tl.launch(sys.argv[1])
pid = os.fork()
if pid == 0:
    try:
        s.call("TrenchM", [1.0, 0.5], 1e-9)
        print("child: the call went")
    except tl.LinkError as e:
        print("child:", e)
    try:
        s.close()
    except tl.LinkError:
        print("child: close refused")
    del s
    gc.collect()
    sys.exit(0)  # a normal end: the interpreter's finalization runs
_, status = os.waitpid(pid, 0)
print("child exit", os.waitstatus_to_exitcode(status))
print("parent:", list(s.call("TrenchM", [1.0, 0.5], 1e-9)))
print("parent close", s.close())
"""


def test_a_forked_child_leaves_the_parents_session_alone(inverse_program):
    done = subprocess.run([sys.executable, "-c", FORKED_CHILD, inverse_program], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("child: the session belongs to process "), lines
    assert "multiprocessing: the spawn or forkserver start method" in lines[0]
    assert lines[1:] == ["child: close refused", "child exit 0", "parent: " + str(list(tl.inverse([1.0, 0.5]).ravel())
                                                                                    + [0.0]), "parent close 0"], lines
