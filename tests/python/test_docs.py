# SPDX-License-Identifier: BSD-3-Clause
"""The worked example of docs/python.md runs as it stands there and prints what the page says: the
values of the programs to the digit, SciPy's beside them within rounding."""

import contextlib
import io
import os
import re

import pytest

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "python.md")


def example_and_output():
    text = open(PAGE, encoding="utf-8").read()
    section = text[text.index("## A worked example"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    printed = re.search(r"It prints.*?```\n(.*?)```", section, re.S).group(1)
    return code, printed.splitlines()


def numbers(line):
    return [float(v) for v in re.findall(r"-?\d+\.\d+(?:e[-+]?\d+)?", line)]


def test_the_ar1_example_runs_as_written(qform_program):
    pytest.importorskip("scipy")
    code, expected = example_and_output()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, PAGE, "exec"), {"__name__": "example"})
    lines = out.getvalue().splitlines()
    assert len(lines) == len(expected)
    for got, want in zip(lines, expected):
        assert got.split()[:2] == want.split()[:2]  # the programs' own value, to the printed digit
        assert numbers(got) == pytest.approx(numbers(want), rel=1e-9)
