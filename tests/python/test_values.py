# SPDX-License-Identifier: BSD-3-Clause
"""The mapping of values between Python and the host's expressions: parse and format in the host's
syntax, what may be sent and what is refused before anything is sent, and the arrays of answers."""

import gc

import numpy as np
import pytest

import toeplitz_link as tl
from toeplitz_link import Call, Symbol

PARSED = [
    ("12", 12),
    ("-3", -3),
    ("1.5", 1.5),
    ("1.*^-9", 1e-9),
    ('"a\\"b"', 'a"b'),
    ("x", Symbol("x")),
    ("$Failed", Symbol("$Failed")),
    ("{1, 2}", [1, 2]),
    ("{1, 2.5, \"s\"}", [1, 2.5, "s"]),
    ("{}", []),
    ("f[1, {2}]", Call("f", 1, [2])),
]


@pytest.mark.parametrize("text, value", PARSED)
def test_parse_gives_python_values(text, value):
    got = tl.parse(text)
    assert type(got) is type(value) and got == value


def test_a_list_of_reals_is_one_float64_array():
    got = tl.parse("{1.0, 0.5, -0.}")
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (3,)
    assert np.signbit(got[2])


FORMATTED = [
    (1.0, "1."),
    (1e-9, "1.*^-9"),
    (4 / 3, "1.3333333333333333"),
    (-0.0, "-0."),
    (float("inf"), "Infinity"),
    (float("nan"), "Indeterminate"),
    (7, "7"),
    (True, "True"),
    (None, "Null"),
    ("a\"b\n", '"a\\"b\\n"'),
    (b"\x00\xff", '"\\000\udcff"'),  # bytes beyond UTF-8 as surrogate escapes, as in the answers
    ([1, 2.5], "{1, 2.5}"),
    ((1.0, 2.0), "{1., 2.}"),
    (np.array([0.5, 1e20]), "{0.5, 1.*^20}"),
    (np.array([1, 2], dtype=np.int32), "{1, 2}"),
    (np.array([0.5], dtype=np.float32), "{0.5}"),
    (np.float64(0.25), "0.25"),
    (np.int64(-4), "-4"),
    (np.arange(4.0).reshape(2, 2), "{{0., 1.}, {2., 3.}}"),
    (Call("TrenchM", [1.0, 0.5], 1e-9), "TrenchM[{1., 0.5}, 1.*^-9]"),
    (Symbol("$Failed"), "$Failed"),
]


@pytest.mark.parametrize("value, text", FORMATTED)
def test_format_writes_the_host_syntax(value, text):
    assert tl.format(value) == text


def test_text_round_trips_through_parse_and_format():
    for text in ["TrenchQFM[{1., 0.5}, {1., 1.}, 1.*^-9]", '{"a\\tb", x, f[], -7}', "{1.7976931348623157*^308, 5.*^-324}"]:
        assert tl.format(tl.parse(text)) == text


@pytest.mark.parametrize("value, kind", [
    (object(), TypeError),
    (np.array([1 + 2j]), TypeError),
    (np.array([True]), TypeError),
    (2 ** 70, tl.InputError),
])
def test_values_that_cannot_be_expressed(value, kind):
    with pytest.raises(kind):
        tl.format(value)


def test_parse_errors_name_the_column():
    with pytest.raises(tl.InputError, match="at column 6"):
        tl.parse("{1, 2")


def test_unsendable_values_are_refused_and_the_session_goes_on(inverse_program):
    with tl.launch(inverse_program) as s:
        for value in [2 ** 40, Call("TrenchM", [1.0, 0.5], 2 ** 33)]:
            with pytest.raises(tl.InputError):
                s.evaluate(value)
        with pytest.raises(TypeError):
            s.call("TrenchM", [object()], 1e-9)
        assert tl.format(s.call("TrenchM", [1.0, 0.5], 1e-9)) == \
            "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333, 0.}"


def test_an_answer_is_a_read_only_array_over_the_link_block_that_outlives_its_session(inverse_program):
    r = 0.5 ** np.arange(64)
    with tl.launch(inverse_program) as s:
        B = tl.inverse(r, session=s)
        flat = s.call("TrenchM", r, 1e-9)
    assert s.closed
    assert B.dtype == np.float64 and B.shape == (64, 64) and B.flags.writeable  # inverse's own copy
    assert not flat.flags.owndata and not flat.flags.writeable
    with pytest.raises(ValueError):
        flat[0] = 1.0
    # Still readable after the session has ended, and equal to the other answer to the bit.
    assert np.array_equal(B.ravel(), flat[:-1])
    T = np.array([[r[abs(i - j)] for j in range(64)] for i in range(64)])
    assert np.allclose(B @ T, np.eye(64), atol=1e-12)
    del B, flat
    gc.collect()
