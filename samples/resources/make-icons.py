#!/usr/bin/env python3
"""Draws the wizard's two images (standard library only):
SplashInstall.png, the Setup window's background, and Install.png, the
banner left of every page. Run from this folder to redraw them."""
import math
import struct
import zlib


def png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


NAVY = (18, 40, 86)
TEAL = (30, 120, 140)
LIGHT = (232, 240, 246)
GOLD = (236, 178, 46)
WHITE = (250, 250, 250)


def box(x, y, cx, cy, w, h, depth):
    """A carton seen from the front and the top; None outside it."""
    if cx <= x < cx + w and cy <= y < cy + h:
        return mix(GOLD, (190, 130, 20), (y - cy) / h)
    # the lid: a parallelogram above the front face
    if cy - depth <= y < cy:
        shift = cy - y
        if cx + shift <= x < cx + w + shift:
            return mix((250, 210, 110), GOLD, shift / depth)
    # the side face right of the front
    if cx + w <= x < cx + w + depth:
        shift = x - (cx + w)
        if cy - shift <= y < cy + h - shift:
            return (170, 115, 18)
    return None


def arrow(x, y, cx, top, bottom, half):
    """A downward arrow centred on cx."""
    shaft = half // 3
    head = bottom - half
    if top <= y < head and abs(x - cx) <= shaft:
        return True
    if head <= y < bottom and abs(x - cx) <= (bottom - y):
        return True
    return False


def splash(x, y):
    w, h = 640, 420
    c = mix(NAVY, TEAL, (x + y) / (w + h))
    # soft rings in the upper right corner
    d = math.hypot(x - 560, y - 60)
    if int(d) // 22 % 2 == 0 and d < 260:
        c = mix(c, LIGHT, 0.08)
    # a band along the bottom
    if y > h - 40:
        c = mix(c, NAVY, 0.6)
    b = box(x, y, 470, 250, 110, 80, 30)
    if b:
        return b
    if arrow(x, y, 525, 120, 240, 40):
        return WHITE
    return c


def banner(x, y):
    w, h = 100, 260
    c = mix(TEAL, NAVY, y / h)
    if x >= w - 3:
        c = mix(c, LIGHT, 0.5)
    b = box(x, y, 22, 170, 44, 34, 14)
    if b:
        return b
    if arrow(x, y, 44, 60, 160, 22):
        return WHITE
    # a dotted trail beside the arrow
    if 6 <= x <= 10 and y % 14 < 6 and 40 < y < 220:
        return mix(c, LIGHT, 0.5)
    return c


png("SplashInstall.png", 640, 420, splash)
png("Install.png", 100, 260, banner)
