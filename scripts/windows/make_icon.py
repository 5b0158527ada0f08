#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Draws the link library's icon and writes it as a Windows .ico file (16, 32 and 48 pixels).

The picture is a small symmetric Toeplitz matrix: a grid of cells on a dark rounded tile, each cell
coloured by its diagonal, so every diagonal carries one colour. Usage: make_icon.py OUT.ico
"""
import struct
import sys

SIZES = (16, 32, 48)
BACKGROUND = (0x1f, 0x2a, 0x44)        # dark slate tile
BORDER = (0x9f, 0xb4, 0xd8)            # light edge of the tile
DIAGONALS = [                          # colour of lag 0, 1, 2, ...
    (0xff, 0xb0, 0x20), (0xf0, 0x6a, 0x3c), (0x3c, 0xc0, 0xb0), (0x3a, 0x86, 0xe0), (0x8e, 0x6c, 0xe8),
]
CELLS = 5                              # the matrix drawn is CELLS x CELLS


def edge_distance(x, y, size, radius):
    """How far the centre of pixel (x, y) lies outside the tile's inner rectangle (0 inside it)."""
    px, py = x + 0.5, y + 0.5
    dx = max(radius - px, 0.0, px - (size - radius))
    dy = max(radius - py, 0.0, py - (size - radius))
    return (dx * dx + dy * dy) ** 0.5


def pixel(x, y, size):
    """RGBA of pixel (x, y), row 0 at the top; None where the tile's rounded corner leaves it clear."""
    radius = max(2, size // 8)
    distance = edge_distance(x, y, size, radius)
    if distance > radius:
        return None
    if distance > radius - 1:
        return BORDER + (255,)
    margin = max(2, size // 10)
    inner = size - 2 * margin
    cell = inner / CELLS
    gap = 1 if size >= 32 else 0
    cx, cy = x - margin, y - margin
    if 0 <= cx < inner and 0 <= cy < inner:
        col, row = int(cx / cell), int(cy / cell)
        if cx - col * cell >= gap and cy - row * cell >= gap:
            return DIAGONALS[abs(row - col)] + (255,)
    return BACKGROUND + (255,)


def image_entry(size):
    """One icon image: a bottom-up 32-bit bitmap with its AND mask, as the .ico format stores it."""
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    mask_row_bytes = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(size)):
        bits = bytearray(mask_row_bytes)
        for x in range(size):
            p = pixel(x, y, size)
            if p is None:
                colour += bytes((0, 0, 0, 0))
                bits[x // 8] |= 0x80 >> (x % 8)
            else:
                r, g, b, a = p
                colour += bytes((b, g, r, a))
        mask += bits
    return header + bytes(colour) + bytes(mask)


def ico(sizes):
    images = [image_entry(s) for s in sizes]
    out = bytearray(struct.pack('<HHH', 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write('usage: make_icon.py OUT.ico\n')
        return 2
    with open(sys.argv[1], 'wb') as f:
        f.write(ico(SIZES))
    return 0


if __name__ == '__main__':
    sys.exit(main())
