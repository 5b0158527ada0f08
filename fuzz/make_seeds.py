#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the readable seeds of the link, server and host fuzz targets (fuzz/corpus/TARGET/) from readable
descriptions: call packets, a refusal, messages between tokens, lists read element by element.
The input layouts are those of fuzz/wire_stream.h and the targets. Usage: fuzz/make_seeds.py"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD_MESSAGE = 0xFF
FORM_RAW, FORM_HELLO_RAW, FORM_FRAMES = 0, 1, 2


def u32(v): return struct.pack('<I', v)
def real(v): return b'R' + struct.pack('<d', v)
def integer(v): return b'I' + struct.pack('<i', v)
def function(head, n): return b'F' + u32(n) + u32(len(head)) + head.encode()
def string(s): return b'S' + u32(len(s)) + s.encode()
def symbol(s): return b'Y' + u32(len(s)) + s.encode()
def reals(vs): return b'L' + u32(len(vs)) + b''.join(struct.pack('<d', v) for v in vs)
def packet(kind): return b'P' + bytes([kind])
END = b'E'
HELLO = b'ml32i2' + struct.pack('<H', 1)


def records(*parts):
    """Data frames of at most 255 bytes each; ('msg', code, arg) parts become message records."""
    out = b''
    for p in parts:
        if isinstance(p, tuple):
            out += bytes([RECORD_MESSAGE, p[1] & 0xFF, p[2] & 0xFF])
            continue
        for i in range(0, len(p), 255):
            chunk = p[i:i + 255]
            out += bytes([len(chunk) - 1]) + chunk
    return out


def frame(payload): return b'D\0\0\0' + u32(len(payload)) + payload


def inverse_call(r, eps): return packet(7) + integer(0) + function('List', 2) + reals(r) + real(eps) + END
def qform_call(r, z, eps):
    return packet(7) + integer(0) + function('List', 3) + reals(r) + reals(z) + real(eps) + END


FRONTEND = packet(18) + function('EvaluatePacket', 1) + function('Plus', 2) + integer(1) + integer(2) + END
RESUME = packet(17) + symbol('Null') + END
ELEMENTWISE = (packet(7) + integer(0) + function('List', 2) + function('List', 3) + integer(1) + real(0.5)
               + integer(0) + real(1e-9) + END)

# link_read: form, script length, script (one read operation a byte), then the stream.
OPS = dict(next=0, new=1, int=2, double=3, list=4, keep=5, release=6, check=7, getnext=8, string=9,
           string_nolen=10, symbol=11, function=12, transfer=13, clear=14, error=15, end=16, flush=17,
           abandon=18, reply=19)


def link_read(script, form, stream):
    ops = bytes(OPS[s] for s in script)
    return bytes([form, len(ops)]) + ops + stream


LINK_READ = {
    'call': link_read(['next', 'int', 'check', 'list', 'double', 'new', 'reply'], FORM_FRAMES,
                      records(inverse_call([1.0, 0.5], 1e-9))),
    'refusal': link_read(['next', 'transfer', 'end', 'next', 'new', 'next'], FORM_FRAMES,
                         records(FRONTEND, RESUME, inverse_call([1.0], 1e-9))),
    'texts': link_read(['next', 'int', 'getnext', 'string', 'symbol', 'function', 'new', 'error', 'clear'],
                       FORM_FRAMES, records(packet(7) + integer(0) + string('text') + symbol('sym')
                                            + function('List', 0) + END)),
    'messages': link_read(['next', 'int', 'check', 'keep', 'keep', 'release', 'double', 'new'], FORM_FRAMES,
                          records(packet(7), ('msg', 2, 5), integer(0) + function('List', 3), ('msg', 1, 0),
                                  reals([1.0, 0.25]) + reals([1.0]) + real(1e-9) + END)),
    'elementwise': link_read(['next', 'int', 'check', 'list', 'double', 'new'], FORM_FRAMES, records(ELEMENTWISE)),
    'raw': link_read(['next', 'new', 'next'], FORM_HELLO_RAW, frame(inverse_call([1.0, 0.5, 0.25], 1e-9))),
    'foreign': link_read(['next', 'error', 'clear', 'next'], FORM_RAW, b'GET / HTTP/1.1\r\n\r\n'),
}

# server_*: form, then the stream.
def server(*parts): return bytes([FORM_FRAMES]) + records(*parts)


COMMON = {
    'refusal': server(FRONTEND, packet(3) + END, RESUME),
    'terminate': server(('msg', 1, 0)),
    'bad_row': server(packet(7) + integer(1) + function('List', 0) + END),
    'wrong_head': server(packet(7) + integer(0) + function('Times', 2) + integer(1) + integer(2) + END),
    'other_kind': server(packet(3) + END),
    'raw': bytes([FORM_HELLO_RAW]) + frame(packet(7) + integer(-1) + END),
}
SERVER = {
    'server_inverse': dict(COMMON, call=server(inverse_call([1.0, 0.5], 1e-9), inverse_call([1.5, 0.5], 1e-9)),
                           elementwise=server(ELEMENTWISE), order3=server(inverse_call([1.0, 0.5, 0.25], 1e-9)),
                           empty=server(inverse_call([], 1e-9), inverse_call([1.0], 1e-9))),
    'server_qform': dict(COMMON, call=server(qform_call([1.0, 0.5], [1.0, 1.0], 1e-9)),
                         mismatch=server(qform_call([1.0, 0.5], [1.0], 1e-9)),
                         order3=server(qform_call([1.0, 0.5, 0.25], [1.0, 0.0, -1.0], 1e-9)),
                         empty=server(qform_call([], [], 1e-9), qform_call([1.0], [2.0], 1e-9))),
}


# host_read: form, the host's choice (bit 0: a refusal first; bit 1: a call by the definition), then
# the program's side of the link.
INSTALL = (function('DefineExternal', 3) + string('TrenchM[r_List,EPS_Real]') + string('{ r,EPS }') + integer(0)
           + string('Trench::usage = "usage"') + symbol('End'))
REFUSAL = (function('EvaluatePacket', 1) + function('Module', 2) + function('List', 1) + function('Set', 2)
           + symbol('me') + symbol('$ParentLink') + function('CompoundExpression', 3) + function('Set', 2)
           + symbol('$ParentLink') + symbol('x') + function('Message', 2) + function('MessageName', 2)
           + symbol('$ParentLink') + string('notfe') + symbol('me') + symbol('me') + END)


def host_read(choice, *parts): return bytes([FORM_FRAMES, choice]) + records(*parts)


HOST_READ = {
    'call': host_read(2, INSTALL, reals([4 / 3, -2 / 3, -2 / 3, 4 / 3, 0.0]) + END),
    'failed': host_read(0, INSTALL, symbol('$Failed') + END),
    'refusal': host_read(3, INSTALL, REFUSAL, reals([1.0]) + END),
    'unfinished': host_read(2, INSTALL, function('List', 1000) + real(1.0)),
    'elements': host_read(2, INSTALL, ('msg', 2, 0), function('List', 2) + real(1.0) + integer(2) + END),
    'no_end': host_read(2, function('DefineExternal', 3) + string('x') + string('y')),
}


def write(target, seeds):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


write('link_read', LINK_READ)
write('host_read', HOST_READ)
for target, seeds in SERVER.items():
    write(target, seeds)
