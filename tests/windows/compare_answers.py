#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Compares the answers of the Windows programs, run under Wine, with those of the native programs.

The native linkhost drives both: the native programs over an inherited socket, the Windows programs
over TCP on loopback (linkhost --tcp wine PROGRAM.exe). The installation must arrive the same, calls
that fail and refusals must go the same way, and
every answer must be identical to the bit, with one allowance: the log-determinant of TrenchQFM is a
sum of natural logarithms, and the C libraries of the two systems may round a logarithm differently
in its last place, so that value may differ by at most LOG_DETERMINANT_ULPS units in the last place.
All calls of one program go through one session. Prints one line per check and a closing
"N passed, N failed".

With --windows-linkhost the Windows side is the Windows linkhost instead: linkhost.exe, run under Wine
in WINDOWS_BIN, launches the Windows programs itself (wine linkhost.exe PROGRAM.exe).

Usage: compare_answers.py [--windows-linkhost] LINKHOST NATIVE_BIN WINDOWS_BIN [WINE]
"""
import json
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

LOG_DETERMINANT_ULPS = 4      # allowance for the log-determinant, in units in the last place
SEED = 20261222               # fixed, so every run sends the same rows
RANDOM_ORDERS = (2, 3, 4, 5, 7, 8, 16, 31, 64, 100, 257)
SESSION_SECONDS = 300         # one linkhost session, launch to exit
CONNECT_SECONDS = 120         # linkhost's limit for Wine to start the program and install it


def real(x):
    """A double as linkhost reads it back exactly: the shortest round-trip text."""
    text = repr(float(x))
    return text if 'inf' not in text and 'nan' not in text else '0.'


def real_list(values):
    return '{' + ', '.join(real(v) for v in values) + '}'


def well_conditioned_row(rng, n):
    """r[k] = a^k cos(w k): an autocorrelation, so T is positive definite and far from singular."""
    a = rng.uniform(0.2, 0.85)
    w = rng.uniform(0.0, math.pi)
    return [1.0] + [a ** k * math.cos(w * k) for k in range(1, n)]


def inverse_cases(rng):
    cases = [
        'TrenchM[{1.0, 0.5}, 1.*^-9]',
        'TrenchM[{1, 0.5}, 1.*^-9]',
        'TrenchM[{1.0, 0.5, 0.25}, 1.*^-9]',
        'TrenchM[{1.0, 1.0}, 1.*^-9]',                 # the recursion breaks down: status 1
        'TrenchM[{2.0, 0.5}, 1.*^-9]',                 # r[0] is not 1: status 2
        'TrenchM[{1.0000000001, 0.5}, 1.*^-9]',        # r[0] within EPS of 1
        'TrenchM[{1.0, 0.5}, -1.0]',                   # a negative EPS
        'TrenchM[{1.0}, 1.*^-9]',
        'TrenchM[{}, 1.*^-9]',
        'TrenchM[{1.0, -0.0, 0.0}, 1.*^-9]',
    ]
    for n in RANDOM_ORDERS:
        cases.append('TrenchM[%s, 1.*^-12]' % real_list(well_conditioned_row(rng, n)))
    return cases


def qform_cases(rng):
    cases = [
        'TrenchQFM[{1.0, 0.5}, {1.0, 1.0}, 1.*^-9]',
        'TrenchQFM[{1.0, 0.5}, {1.0}, 1.*^-9]',        # r and z differ in length: status 3
        'TrenchQFM[{1.0, 1.0}, {1.0, 1.0}, 1.*^-9]',   # status 1
        'TrenchQFM[{2.0, 0.5}, {1.0, 1.0}, 1.*^-9]',   # status 2
        'TrenchQFM[{1.0}, {3.0}, 1.*^-9]',
        'TrenchQFM[{}, {}, 1.*^-9]',
        'TrenchQFM[{1.0, 0.5, 0.25}, {1, -2, 0.5}, 1.*^-9]',
    ]
    for n in RANDOM_ORDERS:
        z = [rng.uniform(-2.0, 2.0) for _ in range(n)]
        cases.append('TrenchQFM[%s, %s, 1.*^-12]' % (real_list(well_conditioned_row(rng, n)), real_list(z)))
    return cases


# How the Windows side is driven: set by main. None: the native linkhost over TCP through Wine;
# else (wine, windows_bin): linkhost.exe under Wine, in windows_bin.
WINDOWS_HOST = None


def windows_command(linkhost, options, windows_program, wine):
    """The command that runs the Windows program with linkhost options."""
    if WINDOWS_HOST is not None:
        return [wine, os.path.join(WINDOWS_HOST, 'linkhost.exe'), '--timeout', str(CONNECT_SECONDS)] + options + \
            [os.path.basename(windows_program)]
    return [linkhost, '--tcp', '--timeout', str(CONNECT_SECONDS)] + options + [wine, windows_program]


def run(command, stdin_text):
    """Runs command to its end; (exit value, standard output, standard error), exit value None on a
    time-out. The outputs go to files, not pipes: a Wine helper process that outlives the program
    may hold them open, and only the command's own end counts."""
    with tempfile.TemporaryFile('w+') as out, tempfile.TemporaryFile('w+') as err, \
            tempfile.TemporaryFile('w+') as into:
        into.write(stdin_text)
        into.seek(0)
        try:
            rc = subprocess.run(command, stdin=into, stdout=out, stderr=err, timeout=SESSION_SECONDS,
                                cwd=WINDOWS_HOST).returncode
        except subprocess.TimeoutExpired:
            rc = None
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read()


def run_linkhost(command, expressions):
    """The answers, one JSON text per expression, or a reason why there are none."""
    rc, stdout, stderr = run(command, '\n'.join(expressions) + '\n')
    if rc is None:
        return None, 'no answer within %d s: %s' % (SESSION_SECONDS, ' '.join(command))
    lines = stdout.splitlines()
    if rc != 0 or len(lines) != len(expressions):
        return None, 'linkhost exit value %d, %d answers for %d calls; stderr: %s' % (
            rc, len(lines), len(expressions), stderr.strip()[-500:])
    return lines, ''


def bits(x):
    return struct.unpack('<q', struct.pack('<d', x))[0]


def ulp_distance(a, b):
    """Units in the last place between two finite doubles (monotone integer order of the patterns)."""
    def ordered(x):
        i = bits(x)
        return i if i >= 0 else -(i & 0x7fffffffffffffff)
    return abs(ordered(a) - ordered(b))


def same_real(a, b, ulps):
    if isinstance(a, dict) or isinstance(b, dict):      # non-finite reals travel as {"real": "..."}
        return a == b
    if not isinstance(a, float) or not isinstance(b, float):
        return a == b
    if ulps == 0 or not (math.isfinite(a) and math.isfinite(b)):
        return bits(a) == bits(b)
    return ulp_distance(a, b) <= ulps


def compare(native_text, windows_text, tolerant_index, spread):
    """None when the answers agree, else what differs. spread collects the tolerated differences."""
    if native_text == windows_text:
        return None
    native, windows = json.loads(native_text), json.loads(windows_text)
    if not isinstance(native, list) or not isinstance(windows, list) or len(native) != len(windows):
        return 'shapes differ'
    for i, (a, b) in enumerate(zip(native, windows)):
        if not same_real(a, b, LOG_DETERMINANT_ULPS if i == tolerant_index else 0):
            return 'element %d: native %r, windows %r' % (i, a, b)
        if i == tolerant_index and bits(a) != bits(b):
            spread.append(ulp_distance(a, b))
    return None


def is_answer(text):
    """A list of reals, as every case here gets: no case may come back unevaluated or failed."""
    value = json.loads(text)
    return isinstance(value, list) and len(value) > 0 and all(isinstance(v, (float, dict)) for v in value)


def run_listing(command):
    """What the program installs, as linkhost --list --json prints it, or None."""
    rc, stdout, _ = run(command, '')
    return stdout if rc == 0 and stdout else None


def check_installation(linkhost, native_program, windows_program, wine):
    native = run_listing([linkhost, '--list', '--json', native_program])
    windows = run_listing(windows_command(linkhost, ['--list', '--json'], windows_program, wine))
    if native is None or windows is None:
        return False, 'no listing from the %s program' % ('native' if native is None else 'Windows')
    if native != windows:
        return False, 'native %r, windows %r' % (native, windows)
    return True, '%d lines' % len(native.splitlines())


# Packets that are not ordinary calls, in linkhost's testing options: calls that get "$Failed", a
# refusal to be a front end, an ignored message code, and an ordinary call after them.
PROTOCOL_OPTIONS = [
    '--raw-call', '1', '{{1.0, 0.5}, 1.*^-9}',
    '--raw-call', '-1', '{{1.0, 0.5}, 1.*^-9}',
    '--raw-call', '0', '{{1.0, 0.5}}',
    '--raw-call', '0', 'Sequence[{1.0, 0.5}, 1.*^-9]',
    '--front-end', 'foo[1, "two"]',
    '--front-end', 'bar[]',
    '--message', '7,3',
    '-e', 'TrenchM[{1.0, 0.5}, 1.*^-9]',
]


def check_protocol(linkhost, native_program, windows_program, wine):
    native_rc, native, _ = run([linkhost] + PROTOCOL_OPTIONS + [native_program], '')
    windows_rc, windows, _ = run(windows_command(linkhost, PROTOCOL_OPTIONS, windows_program, wine), '')
    if native_rc != 0 or native.count('$Failed') != 4:
        return False, 'natively: exit value %r, output %r' % (native_rc, native[:300])
    if windows_rc != native_rc or windows != native:
        return False, 'under Wine: exit value %r, output %r' % (windows_rc, windows[:300])
    return True, '%d replies' % len(native.splitlines())


def check_program(linkhost, native_program, windows_program, wine, expressions, tolerant_index):
    native, why = run_linkhost([linkhost, '--json', native_program], expressions)
    if native is None:
        return False, 'native: ' + why
    windows, why = run_linkhost(windows_command(linkhost, ['--json'], windows_program, wine), expressions)
    if windows is None:
        return False, 'windows: ' + why
    spread = []
    for expression, a, b in zip(expressions, native, windows):
        if not is_answer(a):
            return False, '%s: no answer natively: %s' % (expression[:80], a[:80])
        difference = compare(a, b, tolerant_index, spread)
        if difference is not None:
            return False, '%s: %s' % (expression[:80], difference)
    detail = '%d calls' % len(expressions)
    if tolerant_index >= 0:
        detail += ', log-determinants differing: %d, by at most %d ulp' % (len(spread), max(spread, default=0))
    return True, detail


def main():
    global WINDOWS_HOST
    args = sys.argv[1:]
    windows_linkhost = '--windows-linkhost' in args
    args = [a for a in args if a != '--windows-linkhost']
    if len(args) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    linkhost, native_bin, windows_bin = [os.path.abspath(a) for a in args[:3]]
    wine = args[3] if len(args) == 4 else 'wine'
    if windows_linkhost:
        WINDOWS_HOST = windows_bin
    side = 'by linkhost.exe' if windows_linkhost else 'under Wine'
    rng = random.Random(SEED)
    programs = [
        ('toeplitz_inverse', inverse_cases(rng), -1),
        ('toeplitz_qform', qform_cases(rng), 1),      # element 1 is the log-determinant
    ]
    passed = failed = 0
    for name, expressions, tolerant_index in programs:
        ok, detail = check_installation(linkhost, '%s/%s' % (native_bin, name), '%s/%s.exe' % (windows_bin, name), wine)
        print('%s %s installs %s as natively (%s)' % ('ok  ' if ok else 'FAIL', name, side, detail))
        passed, failed = (passed + 1, failed) if ok else (passed, failed + 1)
        ok, detail = check_program(linkhost, '%s/%s' % (native_bin, name), '%s/%s.exe' % (windows_bin, name), wine,
                                   expressions, tolerant_index)
        print('%s %s answers %s equal the native ones (%s)' % ('ok  ' if ok else 'FAIL', name, side, detail))
        passed, failed = (passed + 1, failed) if ok else (passed, failed + 1)
    ok, detail = check_protocol(linkhost, '%s/toeplitz_inverse' % native_bin, '%s/toeplitz_inverse.exe' % windows_bin,
                                wine)
    print('%s refusals and failed calls go the same %s (%s)' % ('ok  ' if ok else 'FAIL', side, detail))
    passed, failed = (passed + 1, failed) if ok else (passed, failed + 1)
    print('compare_answers: %d passed, %d failed' % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
