# SPDX-License-Identifier: BSD-3-Clause
"""linkhost's prompt on a terminal (a pseudo-terminal here), as people know prompts: Ctrl-C discards
what is being typed or ends the call that runs and gives the prompt back, a second Ctrl-C in a row
ends linkhost, quit/exit/Quit[] end it; and in a pipe, a line with a syntax error is answered at once
instead of waiting for more lines."""

import os
import pty
import select
import signal
import subprocess
import time

import pytest

from conftest import FAKE, INVERSE, LINKHOST, need

PROMPT = b"linkhost> "
MORE = b"       > "
DEADLINE = 20.0  # seconds for any one expected text; the test fails with what was seen


class Terminal:
    """linkhost on a pseudo-terminal: what it writes (standard output and error share the terminal)."""

    def __init__(self, tmp_path, *program):
        env = dict(os.environ, HOME=str(tmp_path), XDG_STATE_HOME=str(tmp_path / "state"), TERM="dumb")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: linkhost on the terminal
            os.execve(LINKHOST, [LINKHOST, *program], env)
        self.seen = b""

    def expect(self, text, deadline=DEADLINE):
        end = time.monotonic() + deadline
        while text not in self.seen:
            left = end - time.monotonic()
            assert left > 0, f"{text!r} not seen within {deadline} s; seen: {self.seen[-400:]!r}"
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:  # the terminal closed: linkhost ended
                    chunk = b""
                assert chunk, f"linkhost ended before {text!r}; seen: {self.seen[-400:]!r}"
                self.seen += chunk
        at = self.seen.index(text) + len(text)
        before, self.seen = self.seen[:at], self.seen[at:]
        return before

    def type(self, text):
        os.write(self.fd, text)

    def exit_value(self, deadline=DEADLINE):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            try:
                self.seen += os.read(self.fd, 65536) if select.select([self.fd], [], [], 0.05)[0] else b""
            except OSError:
                pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        pytest.fail(f"linkhost did not end within {deadline} s; seen: {self.seen[-400:]!r}")


def test_ctrl_c_at_the_prompt_discards_the_line_and_quit_ends(tmp_path):
    need(LINKHOST, INVERSE)
    t = Terminal(tmp_path, INVERSE)
    t.expect(PROMPT)
    t.type(b"TrenchM[{1.0, 0.5")
    t.type(b"\x03")
    t.expect(PROMPT)
    t.type(b"TrenchM[{1.0,\r")  # an expression over two lines, abandoned on its second
    t.expect(MORE)
    t.type(b"\x03")
    t.expect(PROMPT)
    t.type(b"TrenchM[{1.0, 0.5}, 1.*^-9]\r")
    answer = t.expect(PROMPT)
    assert b"{1.3333333333333333, -0.6666666666666666" in answer
    assert b"{1.0, 0.5" not in answer.replace(b"TrenchM[{1.0, 0.5}", b"")  # the discarded text was not sent
    t.type(b"quit\r")
    assert t.exit_value() == 0


@pytest.mark.parametrize("word", [b"exit", b"Quit[]"])
def test_exit_and_quit_call_end_at_the_prompt(tmp_path, word):
    need(LINKHOST, INVERSE)
    t = Terminal(tmp_path, INVERSE)
    t.expect(PROMPT)
    t.type(word + b"\r")
    assert t.exit_value() == 0


@pytest.mark.parametrize("mode, exit_value", [("wait-on-call", 0), ("hang-on-call", 1)])
def test_ctrl_c_during_a_call_ends_the_call_and_relaunches(tmp_path, mode, exit_value):
    """A program that hears message code 1 ends at once; one that does not is killed after its grace.
    Either way the prompt comes back with a program launched again (and the one that does not hear
    message code 1 is killed again at the end: linkhost's exit value says that it failed)."""
    need(LINKHOST, FAKE)
    t = Terminal(tmp_path, FAKE, mode)
    t.expect(PROMPT)
    t.type(b"Boom[1]\r")
    t.expect(b"fake: call arrived")
    t.type(b"\x03")
    t.expect(b"the call was interrupted")
    t.expect(PROMPT)
    t.type(b"?Boom\r")  # answered by linkhost from the new program's installation
    t.expect(b"Boom[x_]")
    t.expect(PROMPT)
    t.type(b"\x04")  # Ctrl-D
    assert t.exit_value() == exit_value


def test_a_second_ctrl_c_in_a_row_ends_linkhost(tmp_path):
    need(LINKHOST, FAKE)
    t = Terminal(tmp_path, FAKE, "hang-on-call")
    t.expect(PROMPT)
    t.type(b"Boom[1]\r")
    t.expect(b"fake: call arrived")
    t.type(b"\x03")
    t.expect(b"the call was interrupted")
    t.type(b"\x03")  # within the program's grace of one second
    assert t.exit_value() == 130


def test_a_syntax_error_in_a_pipe_is_answered_at_once():
    """A driver that writes a line and waits for its answer gets it, for a broken line too; an open
    bracket still waits for the next line."""
    need(LINKHOST, INVERSE)
    p = subprocess.Popen([LINKHOST, INVERSE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        for line, answer in [(b"garbage[[\n", b"$Failed\n"), (b"{1,,2}\n", b"$Failed\n"),
                             (b"{1,\n", None), (b"2}\n", b"{1, 2}\n")]:
            p.stdin.write(line)
            p.stdin.flush()
            if answer is None:
                continue
            ready, _, _ = select.select([p.stdout], [], [], DEADLINE)
            assert ready, f"no answer to {line!r} within {DEADLINE} s"
            assert p.stdout.readline() == answer
    finally:
        p.stdin.close()
        p.wait(DEADLINE)
        p.stdout.close()
        p.stderr.close()
