#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Rogue peers against keyed TCP links: each must be turned away, and the real peer still gets in.

The exchange is written here from docs/wire-format.md alone (Python's hmac and hashlib), so these
checks also hold the page to its word, for the native library and for the Windows one under Wine.

  rogue_peers.py first PROGRAM ARGS...
      A wrapper for a TCP launch: linkhost --tcp python3 rogue_peers.py first PROGRAM. Connects to
      the port named by -linkname before the program does, as rogues (no key, a wrong key, a response
      replayed from an earlier challenge), checks that each is dropped without the listener's proof,
      and that the key is in its environment and not on its command line; then runs the program in
      its place (exec, same process and environment). Exit value 3 when a rogue got in.
  rogue_peers.py listen LINKHOST KEY_SOURCE EXPR EXPECTED PROGRAM...
      Starts PROGRAM -linkmode listen on a free loopback port with a key (KEY_SOURCE: env, the
      variable ML32I2_KEY; file, an owner-only ML32I2_KEY_FILE), sends the rogues, then an unkeyed
      linkhost --connect (refused), then LINKHOST --connect with the key, which must print EXPECTED
      for EXPR.
  rogue_peers.py connect PROGRAM...
      Plays a rogue listener for PROGRAM -linkmode connect with a key: the program must refuse a
      listener without the key, with a wrong key and with a replayed proof, and send it no data; a
      listener with the right key gets its installation.

Prints one line per check and "N passed, N failed"; the exit value is 0 only when all passed. Each mode
has a deadline below the test's CTest TIMEOUT (RUN_SECONDS): a peer or a program that hangs ends the
run there with a FAIL line that names the step it hung in, rather than in CTest's silent time-out.
"""
import hashlib
import hmac
import os
import secrets
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

KEY_VARIABLE = 'ML32I2_KEY'
KEY_FILE_VARIABLE = 'ML32I2_KEY_FILE'
HELLO_PLAIN = b'ml32i2' + struct.pack('<H', 1)
HELLO_KEYED = b'ml32i2' + struct.pack('<H', 0x8001)
NONCE_BYTES = 32
PROOF_BYTES = 32
CONNECTOR_LABEL = b'ml32i2 connector'
LISTENER_LABEL = b'ml32i2 listener'
PEER_SECONDS = 15        # for one exchange with the link under test (the listener drops a peer after 5)
PROGRAM_SECONDS = 120    # for a program to start (Wine included) and to end
ROGUE_EXIT = 3
# The whole run of each mode, below the TIMEOUT of its test in tests/host/CMakeLists.txt (120 s for
# first, 240 s for the others), so that the run, not CTest, reports a hang.
RUN_SECONDS = {'first': 100, 'listen': 220, 'connect': 220}

results = []
doing = ['starting']  # the step under way, for the deadline's message
children = []         # the programs started here, killed at the deadline


def check(ok, text):
    results.append(ok)
    print(('ok   ' if ok else 'FAIL ') + text, file=sys.stderr if MODE == 'first' else sys.stdout, flush=True)


def step(text):
    doing[0] = text


def started(process):
    children.append(process)
    return process


def on_deadline(signum, frame):
    check(False, '%s: did not end within the run\'s deadline of %d s' % (doing[0], RUN_SECONDS[MODE]))
    for child in children:
        if child.poll() is None:
            child.kill()
    print('%d passed, %d failed' % (results.count(True), results.count(False)),
          file=sys.stderr if MODE == 'first' else sys.stdout, flush=True)
    os._exit(1)


def set_deadline(mode):
    signal.signal(signal.SIGALRM, on_deadline)
    signal.alarm(RUN_SECONDS[mode])


def proof(key, label, listener_nonce, connector_nonce):
    return hmac.new(key, label + listener_nonce + connector_nonce, hashlib.sha256).digest()


def read_all(sock, seconds):
    """Everything the peer sends until it closes (or the time is up); (bytes, closed)."""
    sock.settimeout(seconds)
    got = b''
    try:
        while True:
            piece = sock.recv(4096)
            if not piece:
                return got, True
            got += piece
    except ConnectionResetError:  # a close with our bytes unread
        return got, True
    except socket.timeout:
        return got, False


def read_exactly(sock, n, seconds):
    sock.settimeout(seconds)
    got = b''
    while len(got) < n:
        piece = sock.recv(n - len(got))
        if not piece:
            break
        got += piece
    return got


# ---- Rogue connectors ----------------------------------------------------------------------------

def rogue_connector(port, kind, key):
    """Connects as a rogue of the given kind; True when the listener dropped it without its proof."""
    with socket.create_connection(('127.0.0.1', port), timeout=PEER_SECONDS) as s:
        challenge = read_exactly(s, len(HELLO_KEYED) + NONCE_BYTES, PEER_SECONDS)
        if challenge[:8] != HELLO_KEYED:
            return False, 'the listener did not demand a key: %r' % challenge[:8]
        nonce = secrets.token_bytes(NONCE_BYTES)
        if kind == 'no key':
            s.sendall(HELLO_PLAIN + b'D\0\0\0\x02\0\0\0PE')
        elif kind == 'wrong key':
            s.sendall(HELLO_KEYED + nonce + proof(secrets.token_bytes(32), CONNECTOR_LABEL, challenge[8:], nonce))
        elif kind == 'replay':
            # The right key's response to this challenge, kept back and sent on the next connection.
            response = HELLO_KEYED + nonce + proof(key, CONNECTOR_LABEL, challenge[8:], nonce)
            s.close()
            with socket.create_connection(('127.0.0.1', port), timeout=PEER_SECONDS) as again:
                fresh = read_exactly(again, len(HELLO_KEYED) + NONCE_BYTES, PEER_SECONDS)
                again.sendall(response)
                rest, closed = read_all(again, PEER_SECONDS)
                return (closed and not rest and fresh[8:] != challenge[8:],
                        '%d bytes after the replay, %s' % (len(rest), 'dropped' if closed else 'not dropped'))
        rest, closed = read_all(s, PEER_SECONDS)
        return closed and not rest, '%d bytes after its %s, %s' % (len(rest), kind,
                                                                   'dropped' if closed else 'not dropped')


ROGUE_KINDS = ['no key', 'wrong key', 'replay']


def send_rogues(port, key):
    for kind in ROGUE_KINDS:
        step('the rogue peer with %s' % kind)
        try:
            refused, detail = rogue_connector(port, kind, key)
        except OSError as e:
            refused, detail = False, str(e)
        check(refused, 'a rogue peer with %s is turned away (%s)' % (
            {'no key': 'no key', 'wrong key': 'a wrong key', 'replay': 'a replayed response'}[kind], detail))


def mode_first(args):
    key_text = os.environ.get(KEY_VARIABLE, '')
    check(len(key_text) == 64, 'the launcher put a key in the environment')
    with open('/proc/self/cmdline', 'rb') as f:
        command_line = f.read()
    check(key_text.encode() not in command_line and b'ML32I2' not in command_line,
          'the key is not on the command line')
    name = args[args.index('-linkname') + 1]
    port = int(name.rsplit(':', 1)[1])
    send_rogues(port, bytes.fromhex(key_text))
    if not all(results):
        sys.exit(ROGUE_EXIT)
    signal.alarm(0)  # an alarm would outlive the exec and end the program
    os.execvp(args[0], args)


# ---- A program that listens ----------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_listening(port, program):
    deadline = time.time() + PROGRAM_SECONDS
    while time.time() < deadline and program.poll() is None:
        try:
            # A peer that closes at once: the listener drops it and waits on.
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def mode_listen(args):
    linkhost, key_source, expression, expected = args[:4]
    program = args[4:]
    key = secrets.token_bytes(32)
    port = free_port()
    folder = tempfile.mkdtemp()
    key_file = os.path.join(folder, 'key')
    with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), 'w') as f:
        f.write(key.hex() + '\n')
    env = {k: v for k, v in os.environ.items() if k not in (KEY_VARIABLE, KEY_FILE_VARIABLE)}
    keyed_env = dict(env, **({KEY_FILE_VARIABLE: key_file} if key_source == 'file' else {KEY_VARIABLE: key.hex()}))
    out = tempfile.TemporaryFile()
    served = started(subprocess.Popen(program + ['-linkmode', 'listen', '-linkprotocol', 'tcp', '-linkname',
                                                 '127.0.0.1:%d' % port], env=keyed_env, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=out))
    try:
        step('waiting for the program to listen')
        check(wait_listening(port, served), 'the program listens on port %d' % port)
        send_rogues(port, key)
        step('linkhost without the key')
        unkeyed = subprocess.run([linkhost, '--timeout', '20', '--connect', '127.0.0.1:%d' % port, '-e', expression],
                                 env=env, capture_output=True, text=True, timeout=PROGRAM_SECONDS)
        check(unkeyed.returncode == 1 and 'key' in unkeyed.stderr,
              'linkhost without the key is turned away: %s' % unkeyed.stderr.strip())
        step('linkhost with the key')
        real = subprocess.run([linkhost, '--timeout', '60', '--key-file', key_file, '--connect',
                               '127.0.0.1:%d' % port, '-e', expression], env=env, capture_output=True, text=True,
                              timeout=PROGRAM_SECONDS)
        check(real.returncode == 0 and real.stdout.strip() == expected,
              'linkhost with the key gets its answer after the rogues: %r %s' % (real.stdout.strip(),
                                                                                  real.stderr.strip()[-300:]))
        step('waiting for the program to end')
        code = served.wait(timeout=PROGRAM_SECONDS)
        check(code == 0, 'the program ends with exit value 0 (%r)' % code)
    finally:
        if served.poll() is None:
            served.kill()
            served.wait()
        os.unlink(key_file)
        os.rmdir(folder)


# ---- A program that connects ---------------------------------------------------------------------

def rogue_listener(program, kind, key, earlier):
    """Lets PROGRAM connect to a listener of the given kind; (program refused it, detail)."""
    with socket.socket() as server:
        server.bind(('127.0.0.1', 0))
        server.listen(1)
        server.settimeout(PROGRAM_SECONDS)
        port = server.getsockname()[1]
        env = dict(os.environ, **{KEY_VARIABLE: key.hex()})
        env.pop(KEY_FILE_VARIABLE, None)
        served = started(subprocess.Popen(program + ['-linkmode', 'connect', '-linkprotocol', 'tcp', '-linkname',
                                                     '127.0.0.1:%d' % port], env=env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        try:
            peer, _ = server.accept()
            with peer:
                nonce = secrets.token_bytes(NONCE_BYTES)
                if kind == 'no key':
                    peer.sendall(HELLO_PLAIN)
                else:
                    peer.sendall(HELLO_KEYED + nonce)
                theirs = read_exactly(peer, len(HELLO_KEYED) + NONCE_BYTES + PROOF_BYTES
                                      if kind != 'no key' else len(HELLO_KEYED) + NONCE_BYTES, PEER_SECONDS)
                if kind == 'right key':
                    if theirs[40:] != proof(key, CONNECTOR_LABEL, nonce, theirs[8:40]):
                        return False, 'the program\'s proof differs from the page\'s formula'
                    peer.sendall(proof(key, LISTENER_LABEL, nonce, theirs[8:40]))
                    installation = read_exactly(peer, 8, PROGRAM_SECONDS)
                    peer.close()  # the program then ends on its own
                    code = served.wait(timeout=PROGRAM_SECONDS)
                    return installation[:1] == b'D', 'its first frame: %r, then exit value %d' % (installation, code)
                if kind == 'wrong key':
                    peer.sendall(proof(secrets.token_bytes(32), LISTENER_LABEL, nonce, theirs[8:40]))
                elif kind == 'replay':
                    peer.sendall(earlier)
                rest, closed = read_all(peer, PEER_SECONDS)
            code = served.wait(timeout=PROGRAM_SECONDS)
            return closed and not rest and code != 0, '%d bytes after the greeting, exit value %d' % (len(rest), code)
        finally:
            if served.poll() is None:
                served.kill()
                served.wait()


def mode_connect(program):
    key = secrets.token_bytes(32)
    # A proof that was right for an earlier exchange of the same key.
    earlier = proof(key, LISTENER_LABEL, secrets.token_bytes(NONCE_BYTES), secrets.token_bytes(NONCE_BYTES))
    for kind, words in (('no key', 'without the key'), ('wrong key', 'with a wrong key'),
                        ('replay', 'replaying an earlier proof'), ('right key', 'with the right key')):
        step('the program and a listener %s' % words)
        try:
            ok, detail = rogue_listener(program, kind, key, earlier)
        except (OSError, subprocess.TimeoutExpired) as e:
            ok, detail = False, str(e)
        check(ok, ('the program sends its installation to a listener %s (%s)' if kind == 'right key' else
                   'the program refuses a listener %s and sends it nothing (%s)') % (words, detail))


MODE = sys.argv[1] if len(sys.argv) > 1 else ''
if __name__ == '__main__':
    if MODE in RUN_SECONDS:
        set_deadline(MODE)
    if MODE == 'first':
        mode_first(sys.argv[2:])
    elif MODE == 'listen':
        mode_listen(sys.argv[2:])
    elif MODE == 'connect':
        mode_connect(sys.argv[2:])
    else:
        sys.exit(__doc__)
    print('%d passed, %d failed' % (results.count(True), results.count(False)))
    sys.exit(0 if results and all(results) else 1)
