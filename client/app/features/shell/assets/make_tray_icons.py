#!/usr/bin/env python3
"""Draws the six tray icons (32 x 32, 32-bit) into icons/.

A filled disc in the state's colour with a white mark: a ring for
disconnected, three dots for connecting, a check for connected, an
exclamation for warning and action required, a cross for error. Run it
again after changing a drawing; the .ico files are kept in the tree.
"""
import math
import os
import struct

SIZE = 32
STATES = {
    "disconnected": ((0x8a, 0x8f, 0x98), "ring"),
    "connecting": ((0x3b, 0x82, 0xf6), "dots"),
    "connected": ((0x16, 0xa3, 0x4a), "check"),
    "warning": ((0xf5, 0x9e, 0x0b), "bang"),
    "action_required": ((0xea, 0x58, 0x0c), "bang"),
    "error": ((0xdc, 0x26, 0x26), "cross"),
}


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def mark(kind, x, y):
    c = SIZE / 2
    if kind == "ring":
        return abs(math.hypot(x - c, y - c) - 6.5) < 1.6
    if kind == "dots":
        return any(math.hypot(x - cx, y - c) < 2.4 for cx in (c - 7, c, c + 7))
    if kind == "check":
        return (segment_distance(x, y, 9, 16.5, 14, 21.5) < 1.9
                or segment_distance(x, y, 14, 21.5, 23, 11) < 1.9)
    if kind == "bang":
        return segment_distance(x, y, c, 8, c, 18) < 1.9 or math.hypot(x - c, y - 23) < 2.1
    if kind == "cross":
        return (segment_distance(x, y, 10.5, 10.5, 21.5, 21.5) < 1.9
                or segment_distance(x, y, 21.5, 10.5, 10.5, 21.5) < 1.9)
    return False


def pixels(colour, kind):
    rows = []
    for y in range(SIZE - 1, -1, -1):  # bottom-up, as the bitmap stores it
        row = b""
        for x in range(SIZE):
            px, py = x + 0.5, y + 0.5
            d = math.hypot(px - SIZE / 2, py - SIZE / 2)
            alpha = max(0.0, min(1.0, 15.0 - d))  # soft edge at radius 15
            if alpha == 0:
                row += b"\0\0\0\0"
                continue
            r, g, b = (255, 255, 255) if mark(kind, px, py) else colour
            row += bytes((b, g, r, int(round(alpha * 255))))
        rows.append(row)
    return b"".join(rows)


def ico(colour, kind):
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask = b"\0" * (SIZE * 4 * SIZE // 32)  # all visible; alpha decides
    image = header + pixels(colour, kind) + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")
    os.makedirs(out, exist_ok=True)
    for name, (colour, kind) in STATES.items():
        with open(os.path.join(out, "tray_icon_%s.ico" % name), "wb") as f:
            f.write(ico(colour, kind))


if __name__ == "__main__":
    main()
