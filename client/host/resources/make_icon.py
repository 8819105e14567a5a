#!/usr/bin/env python3
"""Draws the client executable's icon, quellmark.ico: the brand mark (the
still eclipse, a glowing corona around a dark disc, on a near-black rounded
tile, as the design system's CalyraBrandMark draws it) at 16, 24, 32, 48, 64
and 256 pixels, each image stored as PNG. Run it again only when the mark
changes; the build uses the file it wrote.

Usage: make_icon.py <output.ico>
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
TILE = (0x0B, 0x0D, 0x12)
LIGHT = (0x4E, 0xCD, 0xC4)
SUBSAMPLES = 4


def inside_rounded_tile(x, y, size):
    r = 0.225 * size
    cx = min(max(x, r), size - r)
    cy = min(max(y, r), size - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def glow_alpha(t):
    # The corona's radial gradient: full light up to 0.55 of its radius, 0.4
    # at 0.75, nothing at the rim.
    if t <= 0.55:
        return 1.0
    if t <= 0.75:
        return 1.0 + (0.4 - 1.0) * (t - 0.55) / 0.2
    if t <= 1.0:
        return 0.4 * (1.0 - (t - 0.75) / 0.25)
    return 0.0


def sample(x, y, size):
    """The colour (r, g, b, a in 0..1) at a point of the image."""
    if not inside_rounded_tile(x, y, size):
        return (0.0, 0.0, 0.0, 0.0)
    colour = [c / 255 for c in TILE]
    # The glyph's 24-unit box, 700/1024 of the tile, centred.
    box = 700 / 1024 * size
    unit = box / 24
    gx = (x - (size - box) / 2) / unit
    gy = (y - (size - box) / 2) / unit
    d = math.hypot(gx - 12, gy - 12)
    if d <= 12:
        a = glow_alpha(d / 12)
        colour = [c * (1 - a) + (l / 255) * a for c, l in zip(colour, LIGHT)]
    if math.hypot(gx - 12.8, gy - 11.4) <= 7.2:
        colour = [c / 255 for c in TILE]
    return (*colour, 1.0)


def render(size):
    rows = []
    n = SUBSAMPLES
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = sample(px + (sx + 0.5) / n, py + (sy + 0.5) / n, size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / (n * n)
            if a > 0:
                rgb = [round(255 * c / acc[3]) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(255 * a)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return out + data


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(ico([(s, render(s)) for s in SIZES]))
