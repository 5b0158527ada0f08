# SPDX-License-Identifier: BSD-3-Clause
"""The worked examples of docs/python.md run as they stand there and print what the page says: the
values of the programs to the digit, SciPy's beside them within rounding; the toolkit's Hurst fit within
the optimiser's tolerance. The Examples of the package's docstrings run as doctests."""

import contextlib
import doctest
import io
import os
import re

import pytest

from conftest import require

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "python.md")


def example_and_output(heading="## A worked example"):
    text = open(PAGE, encoding="utf-8").read()
    section = text[text.index(heading):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    printed = re.search(r"It prints.*?```\n(.*?)```", section, re.S).group(1)
    return code, printed.splitlines()


def numbers(line):
    return [float(v) for v in re.findall(r"-?\d+\.\d+(?:e[-+]?\d+)?", line)]


def test_the_ar1_example_runs_as_written(qform_program):
    require("scipy")
    code, expected = example_and_output()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, PAGE, "exec"), {"__name__": "example"})
    lines = out.getvalue().splitlines()
    assert len(lines) == len(expected)
    for got, want in zip(lines, expected):
        assert got.split()[:2] == want.split()[:2]  # the programs' own value, to the printed digit
        assert numbers(got) == pytest.approx(numbers(want), rel=1e-9)


def numbers_and_count(line):
    value, count = re.search(r"(\d+\.\d+) after (\d+)", line).groups()
    return float(value), int(count)


def test_the_hurst_example_runs_as_written():
    require("scipy")
    code, expected = example_and_output("## Toolkit example")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, PAGE, "exec"), {"__name__": "example"})
    lines = out.getvalue().splitlines()
    assert len(lines) == len(expected)
    for got, want in zip(lines, expected):
        assert got.split()[0] == want.split()[0]
        if got.startswith("score"):  # zero at the optimum, to the optimiser's tolerance
            assert abs(float(got.split()[1])) < 1e-2
        elif got.startswith("H"):  # the estimate, and about as many evaluations
            (h, calls), (h_want, calls_want) = (numbers_and_count(line) for line in (got, want))
            assert h == pytest.approx(h_want, abs=2e-4) and abs(calls - calls_want) <= 3
        else:
            assert [float(v) for v in re.findall(r"-?\d+\.?\d*", got)] == pytest.approx(
                [float(v) for v in re.findall(r"-?\d+\.?\d*", want)], rel=1e-3)


def test_the_missing_values_example_runs_as_written():
    code, expected = example_and_output("## Missing values")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, PAGE, "exec"), {"__name__": "example"})
    assert out.getvalue().splitlines() == expected


@pytest.mark.parametrize("module", ["toeplitz_link.programs", "toeplitz_link.toolkit", "toeplitz_link.batch",
                                    "toeplitz_link.logdet", "toeplitz_link.gaps"])
def test_the_docstring_examples_run(module):
    import importlib
    found = doctest.testmod(importlib.import_module(module), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert found.attempted > 0 and found.failed == 0


def test_the_package_holds_what_it_documents_and_the_page_documents_it():
    import types
    import toeplitz_link as tl
    public = {name: value for name, value in vars(tl).items() if not name.startswith("_")}
    # Beside __all__ only the package's own modules (toolkit, session, ...): no stray import (np, os, math).
    strays = [name for name, value in public.items() if name not in tl.__all__ and not (
        isinstance(value, types.ModuleType) and value.__name__ == f"toeplitz_link.{name}")]
    assert strays == []
    assert set(tl.__all__) <= set(vars(tl))
    page = open(PAGE, encoding="utf-8").read()
    assert [name for name in tl.__all__ if name not in page] == []
