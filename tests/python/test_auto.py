# SPDX-License-Identifier: BSD-3-Clause
"""method="auto": a fixed rule of the order and the function, so the same bits in separate processes
(on any thread count) and the same bits as the method that the rule names on each side of the
crossovers; a calibration only on request (TOEPLITZ_AUTO_CALIBRATE=1)."""

import os
import subprocess
import sys

import numpy as np
import pytest

import toeplitz_link as tl

# The crossovers of superfast/choice.cpp (docs/performance.md): the log-likelihood's (and solve's),
# the gradient's.
LOGLIK_CROSSOVER = 3072
GRADIENT_CROSSOVER = 2048
CHILD = r"""
import sys, numpy as np, toeplitz_link as tl
for n in map(int, sys.argv[1:]):
    g = tl.acf_fgn(0.7, n)
    z = np.sin(0.37 * np.arange(n)) + 0.1 * np.cos(1.3 * np.arange(n))
    ll = tl.gaussian_loglik(g, z)
    value, grad = tl.gaussian_loglik_grad(g, z)
    x = tl.solve(g, z)
    print(ll.hex(), value.hex(), float(grad[1]).hex(), float(x[-1]).hex())
"""
ORDERS = ("2047", "2048", "3071", "3072", "4096")


def superfast_built():
    try:
        tl.gaussian_loglik([1.0, 0.5], [1.0, 0.0], method="superfast")
        return True
    except tl.MethodUnavailableError:
        return False


def child(environment):
    env = dict(os.environ, **environment)
    return subprocess.run([sys.executable, "-c", CHILD, *ORDERS], capture_output=True, text=True, check=True,
                          env=env, timeout=120).stdout


def test_auto_gives_the_same_bits_in_separate_processes_and_thread_counts():
    answers = {child({}), child({"TOEPLITZ_THREADS": "1"}), child({"TOEPLITZ_THREADS": "3"})}
    assert len(answers) == 1, answers


@pytest.mark.parametrize("n", [GRADIENT_CROSSOVER - 1, GRADIENT_CROSSOVER, LOGLIK_CROSSOVER - 1, LOGLIK_CROSSOVER])
def test_auto_takes_the_method_of_the_fixed_rule(n):
    if not superfast_built():
        pytest.skip("the superfast path is not built")
    g = tl.acf_fgn(0.7, n)
    z = np.random.default_rng(n).standard_normal(n)
    expected = "superfast" if n >= LOGLIK_CROSSOVER else "levinson"
    assert tl.gaussian_loglik(g, z) == tl.gaussian_loglik(g, z, method=expected)
    assert np.array_equal(tl.solve(g, z), tl.solve(g, z, method=expected))
    expected = "superfast" if n >= GRADIENT_CROSSOVER else "levinson"
    assert np.array_equal(tl.gaussian_loglik_grad(g, z)[1], tl.gaussian_loglik_grad(g, z, method=expected)[1])


def test_a_calibrated_process_still_answers_within_rounding():
    fixed = child({}).split()
    calibrated = child({"TOEPLITZ_AUTO_CALIBRATE": "1"}).split()
    for a, b in zip(fixed, calibrated):
        assert abs(float.fromhex(a) - float.fromhex(b)) <= 1e-11 * abs(float.fromhex(a))
