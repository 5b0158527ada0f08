# SPDX-License-Identifier: BSD-3-Clause
"""Calls of the two programs through toeplitz_link: the documented answers, the statuses and their
exceptions, calls that match no pattern, answers equal to the bit to what linkhost prints, the
log-likelihood against a dense computation, TCP, and a long session that leaks nothing."""

import math
import os
import subprocess
import time

import numpy as np
import pytest

import toeplitz_link as tl
from toeplitz_link import Call, Symbol
from conftest import LINKHOST, bits, children, linkhost_lines, need, open_descriptors

FOUR_THIRDS = [4 / 3, -2 / 3, -2 / 3, 4 / 3]

INVERSE_CASES = [  # r, eps, the inverse row by row or the status
    ([1.0, 0.5], 1e-9, FOUR_THIRDS),
    ([1.0000000001, 0.5], 1e-9, FOUR_THIRDS),
    ([1, 0.5], 1e-9, FOUR_THIRDS),
    ([1.5, 0.5], 1e-9, 2),
    ([1.0, 1.0], 1e-9, 1),
    ([1.0, 0.5], -1e-9, 2),
]


@pytest.mark.parametrize("r, eps, expected", INVERSE_CASES)
def test_inverse_answers(inverse_program, r, eps, expected):
    with tl.launch(inverse_program) as s:
        if isinstance(expected, int):
            with pytest.raises(tl.StatusError) as caught:
                tl.inverse(r, eps, session=s)
            assert caught.value.status == expected
            assert tl.STATUS_MEANINGS[expected] in str(caught.value)
            # The answer itself keeps its length: n * n zeros and the status last.
            assert bits(s.call("TrenchM", np.asarray(r, float), eps)) == bits([0.0] * 4 + [expected])
        else:
            assert bits(tl.inverse(r, eps, session=s).ravel()) == bits(expected)


QFORM_CASES = [  # r, z, the answer {S, log det, status}
    ([1.0, 0.5], [1.0, 1.0], [4 / 3, math.log(0.75), 0.0]),
    ([1.0, 0.5], [1.0], [0.0, 0.0, 3.0]),
    ([], [1.0], [0.0, 0.0, 3.0]),
    ([2.0, 0.5], [1.0, 2.0], [0.0, 0.0, 2.0]),
    ([2.0, 0.5], [1.0], [0.0, 0.0, 3.0]),
    ([1.0, 1.0], [3.0, -1.0], [0.0, 0.0, 1.0]),
    ([1.0, 0.5], [0.0, 0.0], [0.0, math.log(0.75), 0.0]),
]


@pytest.mark.parametrize("r, z, expected", QFORM_CASES)
def test_quadratic_form_answers(qform_program, r, z, expected):
    with tl.launch(qform_program) as s:
        answer = s.call("TrenchQFM", np.asarray(r, float), np.asarray(z, float), 1e-9)
        assert np.allclose(answer, expected, rtol=1e-15, atol=0)
        if expected[2] == 0.0:
            assert tl.quadratic_form(r, z, session=s) == pytest.approx(tuple(expected[:2]), rel=1e-15)
        else:
            with pytest.raises(tl.StatusError) as caught:
                tl.quadratic_form(r, z, session=s)
            assert caught.value.status == int(expected[2])


def test_the_convenience_functions_compute_in_process_when_given_no_session():
    before = children()
    assert bits(tl.inverse([1.0, 0.5]).ravel()) == bits(FOUR_THIRDS)
    assert tl.quadratic_form([1.0, 0.5], [1.0, 1.0]) == (4 / 3, math.log(0.75))
    assert children() == before  # nothing was launched


def test_inverse_is_a_fresh_writable_array_with_and_without_a_session(inverse_program):
    with tl.launch(inverse_program) as s:
        for B in (tl.inverse([1.0, 0.5]), tl.inverse([1.0, 0.5], session=s)):
            assert B.shape == (2, 2) and B.flags.writeable and B.flags.owndata
            B[0, 0] = 0.0


def test_definitions_and_usages(inverse_program, qform_program):
    with tl.launch(inverse_program) as s:
        assert s.definitions == (("TrenchM[r_List,EPS_Real]", "{ r,EPS }", 0),)
        assert s.usage("Trench") == "TrenchM[r,EPS] - Trench Algorithm for Inverse of Toeplitz matrix"
        assert s.usage("TrenchM") is None and s.patterns("TrenchM") == ("TrenchM[r_List,EPS_Real]",)
        assert s.notes == () and s.pid > 0
    assert s.exit_value == 0
    with tl.launch(qform_program) as s:
        assert s.definitions[0].pattern == "TrenchQFM[r_List,z_List,EPS_Real]"
        assert s.usage("TrenchQFM").endswith("returns S and log(det) ")


NO_MATCH = [  # the call, what the error says
    (Call("TrenchM", [1.0, 0.5], 1), "argument 2 must be a real, got the integer 1"),
    (Call("TrenchM", [1.0, 0.5]), "takes 2 argument(s), got 1"),
    (Call("TrenchM", 1.0, 1e-9), "argument 1 must be a List, got the real 1."),
    (Call("TrenchMM", [1.0, 0.5], 1e-9), "TrenchMM is not installed by toeplitz_inverse"),
]


@pytest.mark.parametrize("call, message", NO_MATCH)
def test_calls_that_match_no_pattern_raise_with_the_pattern(inverse_program, call, message):
    with tl.launch(inverse_program) as s:
        with pytest.raises(tl.NoMatchError) as caught:
            s.call(call.head, *call.args)
        assert message in str(caught.value)
        if call.head == "TrenchM":
            assert caught.value.patterns == ("TrenchM[r_List,EPS_Real]",)
            assert "TrenchM[r_List,EPS_Real]" in str(caught.value)
            with pytest.raises(tl.NoMatchError):  # evaluate too: an installed head never echoes
                s.evaluate(call)
        # The session is fine afterwards.
        assert bits(tl.inverse([1.0, 0.5], session=s).ravel()) == bits(FOUR_THIRDS)


def test_evaluate_leaves_what_is_not_installed_as_it_is_and_evaluates_elements_first(inverse_program):
    with tl.launch(inverse_program) as s:
        assert s.evaluate(Call("f", Symbol("x"), 2)) == Call("f", Symbol("x"), 2)
        assert s.evaluate([1, "a"]) == [1, "a"]
        nested = s.evaluate(tl.parse("f[TrenchM[{1.0, 0.5}, 1.*^-9], 3]"))
        assert nested.head == "f" and nested.args[1] == 3
        assert bits(nested.args[0]) == bits(FOUR_THIRDS + [0.0])


def test_a_failed_answer_raises(inverse_program):
    with tl.launch(inverse_program) as s:
        # A list of strings cannot be read as reals: the program answers $Failed.
        with pytest.raises(tl.FailedError, match=r"\$Failed"):
            s.call("TrenchM", ["a", "b"], 1e-9)
        assert s.evaluate(Call("TrenchM", ["a", "b"], 1e-9)) == Symbol("$Failed")


def well_conditioned_row(rng, n):
    r = rng.uniform(-1, 1, n)
    r[0] = 1.0
    if n > 1:
        r[1:] *= 0.45 / np.abs(r[1:]).sum()
    return r


def test_answers_equal_to_the_bit_to_what_linkhost_prints(inverse_program, qform_program):
    rng = np.random.default_rng(20261224)
    rows = [well_conditioned_row(rng, n) for n in (2, 3, 5, 17, 64, 100)]
    rows.append(0.9 ** np.arange(40))
    zs = [rng.normal(size=r.size) for r in rows]
    inverse_calls = [Call("TrenchM", r, 1e-9) for r in rows]
    qform_calls = [Call("TrenchQFM", r, z, 1e-9) for r, z in zip(rows, zs)]
    for program, calls in [(inverse_program, inverse_calls), (qform_program, qform_calls)]:
        printed = linkhost_lines(program, [tl.format(c) for c in calls])
        assert len(printed) == len(calls)
        with tl.launch(program) as s:
            for call, line in zip(calls, printed):
                answer = s.call(call.head, *call.args)
                assert bits(answer) == bits(tl.parse(line))
                assert tl.format(answer) == line


def dense_log_likelihood(r, z):
    n = len(z)
    T = np.array([[r[abs(i - j)] for j in range(n)] for i in range(n)])
    S = z @ np.linalg.solve(T, z)
    sign, logdet = np.linalg.slogdet(T)
    assert sign > 0
    return -0.5 * n * np.log(S / n) - 0.5 * logdet


def test_log_likelihood_against_a_dense_computation(qform_program):
    rng = np.random.default_rng(7)
    with tl.launch(qform_program) as s:
        for phi, n in [(0.5, 50), (-0.8, 120), (0.95, 200)]:
            r = phi ** np.arange(n)
            z = rng.normal(size=n)
            assert tl.log_likelihood(r, z, session=s) == pytest.approx(dense_log_likelihood(r, z), rel=1e-10)
        with pytest.raises(ValueError, match="above 0"):
            tl.log_likelihood([1.0, 0.5], [0.0, 0.0], session=s)


def test_launch_over_tcp(inverse_program):
    with tl.launch(inverse_program, tcp=True) as s:
        assert s.port is not None
        assert bits(tl.inverse([1.0, 0.5], session=s).ravel()) == bits(FOUR_THIRDS)
    assert s.exit_value == 0


def listening_port(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:
                return int(fields[1].split(":")[1], 16)
    return 0


@pytest.mark.parametrize("keys", [(), ("key", "key"), ("key", "other")], ids=["unkeyed", "keyed", "wrong key"])
def test_connect_to_a_listening_program(inverse_program, tmp_path, keys):
    env = dict(os.environ)
    options = {}
    if keys:  # keys in files of the owner's: the program's, and the one given to connect
        need(LINKHOST)
        for name in set(keys):
            subprocess.run([LINKHOST, "--new-key", str(tmp_path / name)], check=True, timeout=30)
        env["ML32I2_KEY_FILE"] = str(tmp_path / keys[0])
        options["key_file"] = tmp_path / keys[1]
    program = subprocess.Popen([inverse_program, "-linkmode", "listen", "-linkprotocol", "tcp", "-linkname", "0"],
                               env=env)
    try:
        port = 0
        deadline = time.monotonic() + 30
        while port == 0 and time.monotonic() < deadline:  # no event tells when it listens: look
            time.sleep(0.01)
            port = listening_port(program.pid)
        assert port != 0
        if keys and keys[0] != keys[1]:
            with pytest.raises(tl.ProgramError, match="do not share a key"):
                tl.connect(f"127.0.0.1:{port}", connect_timeout=10, **options)
            return
        with tl.connect(f"127.0.0.1:{port}", **options) as s:
            assert s.pid is None
            assert bits(tl.inverse([1.0, 0.5], session=s).ravel()) == bits(FOUR_THIRDS)
        assert program.wait(timeout=30) == 0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def test_a_thousand_calls_in_one_session_leak_nothing(qform_program):
    before = open_descriptors()
    with tl.launch(qform_program) as s:
        during = open_descriptors()
        kept = []
        for k in range(1000):
            S, logdet = tl.quadratic_form([1.0, 0.5], [1.0, float(k)], session=s)
            assert S == pytest.approx(4 / 3 * (1 - k + k * k))
            kept.append(s.call("TrenchQFM", np.array([1.0, 0.5]), np.array([1.0, 1.0]), 1e-9))
            if len(kept) > 10:
                kept.pop(0)
        assert open_descriptors() == during
        assert children() == [s.pid]
    del kept
    assert open_descriptors() == before
    assert children() == []
