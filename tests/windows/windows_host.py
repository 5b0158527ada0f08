#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The Windows linkhost under Wine: linkhost.exe launches the Windows programs itself.

- The README's examples, --list and a usage query print exactly what the native linkhost prints
  for the native programs (the same bytes and exit value), and so does standard input that holds
  carriage returns and a Ctrl-Z byte inside a string (read in binary mode, not as text).
- A program named as Windows users name it: with backslashes or slashes, without .exe, in a folder
  whose name has a space, found in linkhost's own folder or on PATH, with program arguments that
  must be quoted ahead of the link arguments: every answer is the native one.
- The host-side failures: a program that is not there, one that ends at once, one that never
  connects, one that dies in the middle of an answer. Each gives one line on standard error and
  exit value 1 within its limit, prints no partial answer (the cut reply only its $Failed line), and
  leaves no process behind (checked in the process table, where a Wine process shows its program's
  file name).

Prints one line per check and a closing "N passed, N failed".
Usage: windows_host.py LINKHOST NATIVE_BIN WINDOWS_BIN [WINE]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SESSION_SECONDS = 120       # one linkhost run, Wine start-up included
NEVER_LIMIT_SECONDS = 3     # linkhost's --timeout for the program that never connects
SLACK_SECONDS = 30          # what Wine may add to a limit on a loaded machine
LEFTOVER_SECONDS = 10       # for a program's process to disappear after linkhost has ended
SPACE_FOLDER = 'folder with space'

README_CASES = [
    (['-e', 'TrenchM[{1.0, 0.5}, 1.*^-9]'], 'toeplitz_inverse', ''),
    ([], 'toeplitz_qform', 'TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]\nTrenchQFM[{1, 2}, {1}, 1]\n?TrenchQFM\n'),
    (['--json', '-e', 'TrenchM[{1.0, 0.5}, 1.*^-9]'], 'toeplitz_inverse', ''),
    (['--tcp', '-e', 'TrenchM[{1.0, 0.5}, 1.*^-9]'], 'toeplitz_inverse', ''),
    (['--list'], 'toeplitz_inverse', ''),
    (['--list', '--json'], 'toeplitz_qform', ''),
    # Carriage returns end lines as on Windows; the Ctrl-Z byte in a string is data, not an end.
    ([], 'toeplitz_inverse', 'TrenchM[{1.0, 0.25}, 1.*^-9]\r\nf["a\x1ab"]\r\nTrenchM[{1.0, 0.5}, 1.*^-9]\r\n'),
]

passed = 0
failed = 0


def report(ok, what):
    global passed, failed
    print('%s %s' % ('ok  ' if ok else 'FAIL', what))
    sys.stdout.flush()
    if ok:
        passed += 1
    else:
        failed += 1


def run(command, stdin_bytes=b'', cwd=None, env=None):
    """(exit value or None on a time-out, stdout bytes, stderr text, seconds). Files, not pipes: a
    Wine helper process may hold a pipe open after the command itself has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as into:
        into.write(stdin_bytes)
        into.seek(0)
        start = time.monotonic()
        try:
            rc = subprocess.run(command, stdin=into, stdout=out, stderr=err, timeout=SESSION_SECONDS, cwd=cwd,
                                env=env).returncode
        except subprocess.TimeoutExpired:
            rc = None
        seconds = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read().decode('utf-8', 'replace'), seconds


def windows_path(path):
    """The Windows spelling of a Linux path under Wine (drive Z: is the Linux root)."""
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


def processes_named(marker):
    """Ids of the processes whose command line holds marker."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/cmdline' % entry, 'rb') as f:
                if marker.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def leftovers(marker):
    deadline = time.monotonic() + LEFTOVER_SECONDS
    while time.monotonic() < deadline:
        if not processes_named(marker):
            return []
        time.sleep(0.2)
    return processes_named(marker)


def check_readme(linkhost, native_bin, windows_bin, wine):
    for options, program, stdin_text in README_CASES:
        native = run([linkhost] + options + [os.path.join(native_bin, program)], stdin_text.encode())
        windows = run([wine, os.path.join(windows_bin, 'linkhost.exe')] + options + [program + '.exe'],
                      stdin_text.encode(), cwd=windows_bin)
        what = 'linkhost.exe %s %s%s' % (' '.join(options), program, ' (standard input)' if stdin_text else '')
        same = native[0] == 0 and windows[0] == native[0] and windows[1] == native[1] and native[1]
        report(same, what + ('' if same else ': native %r %r, windows %r %r %s' % (
            native[0], native[1][:200], windows[0], windows[1][:200], windows[2][-300:])))


def check_names(linkhost, native_bin, windows_bin, wine, work):
    expression = 'TrenchM[{1.0, 0.5, 0.25}, 1.*^-9]'
    expected = run([linkhost, '-e', expression, os.path.join(native_bin, 'toeplitz_inverse')])[1]
    folder = os.path.join(work, SPACE_FOLDER)
    os.makedirs(folder, exist_ok=True)
    for f in ('toeplitz_inverse.exe', 'ml32i2.dll'):
        shutil.copy(os.path.join(windows_bin, f), folder)
    # A name that only the PATH folder holds (linkhost's own folder, searched first, has the original).
    shutil.copy(os.path.join(windows_bin, 'toeplitz_inverse.exe'), os.path.join(folder, 'path_inverse.exe'))
    host = windows_path(os.path.join(windows_bin, 'linkhost.exe'))
    path_env = dict(os.environ, WINEPATH=windows_path(folder))
    cases = [
        ('backslashes, no .exe, a space in the folder', work, SPACE_FOLDER + '\\toeplitz_inverse', [], None),
        ('slashes and .exe', work, SPACE_FOLDER + '/toeplitz_inverse.exe', [], None),
        ('a full path', work, windows_path(os.path.join(folder, 'toeplitz_inverse.exe')), [], None),
        ('a bare name in linkhost\'s own folder', work, 'toeplitz_inverse', [], None),
        ('a bare name on PATH', '/', 'path_inverse', [], path_env),
        ('program arguments that must be quoted before the link arguments', work,
         SPACE_FOLDER + '\\toeplitz_inverse', ['two words', 'a"b', '', 'back\\', '-linkname', 'x y'], None),
    ]
    for what, cwd, program, arguments, env in cases:
        rc, out, err, _ = run([wine, host, '-e', expression, program] + arguments, cwd=cwd, env=env)
        report(rc == 0 and out == expected and expected,
               'named by %s: %s' % (what, 'the native answer' if rc == 0 and out == expected else
                                    'exit value %r, %r %s' % (rc, out[:100], err.strip()[-300:])))


def check_failures(windows_bin, wine, work):
    # A copy of the check program under a name of its own, so that its processes can be found.
    probe = 'host_probe_%d.exe' % os.getpid()
    shutil.copy(os.path.join(windows_bin, 'launch_check.exe'), os.path.join(windows_bin, probe))
    host = os.path.join(windows_bin, 'linkhost.exe')
    # (what, arguments, text of the one line on standard error, time limit, standard output): a reply
    # cut short prints nothing of itself, only the $Failed line that stands for the expression.
    cases = [
        ('a program that is not there', ['no_such_program'], 'cannot launch no_such_program', 20, b''),
        ('a program that ends at once', [probe, 'exit'], 'exit value 7', 20, b''),
        ('a program that never connects', ['--timeout', str(NEVER_LIMIT_SECONDS), probe, 'never'],
         'within %d s' % NEVER_LIMIT_SECONDS, NEVER_LIMIT_SECONDS + SLACK_SECONDS, b''),
        ('a program that dies in the middle of an answer', ['-e', 'Half[1]', probe, 'half'], 'exit value 5', 20,
         b'$Failed\n'),
    ]
    try:
        for what, arguments, needle, limit, output in cases:
            rc, out, err, seconds = run([wine, host] + arguments, cwd=windows_bin)
            lines = err.splitlines()
            left = leftovers(probe)
            for pid in left:       # only our own probe's processes, by their ids
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            ok = rc == 1 and len(lines) == 1 and needle in lines[0] and out == output and seconds < limit and not left
            report(ok, '%s: %s (%.1f s)%s' % (what, lines[0] if len(lines) == 1 else repr(err[-300:]), seconds,
                                               '' if ok else ' exit value %r, output %r, left %r' % (rc, out, left)))
    finally:
        os.remove(os.path.join(windows_bin, probe))


def main():
    args = sys.argv[1:]
    if len(args) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    linkhost, native_bin, windows_bin = [os.path.abspath(a) for a in args[:3]]
    wine = args[3] if len(args) == 4 else 'wine'
    work = tempfile.mkdtemp(prefix='windows_host.', dir=os.path.dirname(windows_bin))
    try:
        check_readme(linkhost, native_bin, windows_bin, wine)
        check_names(linkhost, native_bin, windows_bin, wine, work)
        check_failures(windows_bin, wine, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('windows_host: %d passed, %d failed' % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
