#!/usr/bin/env python3
"""Draws the default window icon, assets/icon-32.png: a level meter (white bars of different
heights) on a blue rounded square, 32x32 RGBA. Standard library only; run from anywhere."""
import pathlib
import struct
import zlib

SIZE = 32
RADIUS = 7
BLUE = (37, 99, 235)
WHITE = (255, 255, 255)
# Bars as (left, width, height), standing on a common baseline.
BARS = [(5, 3, 10), (10, 3, 18), (15, 3, 13), (20, 3, 20), (25, 3, 7)]
BASELINE = 26
SAMPLES = 4  # per axis, to smooth the rounded corners


def inside_rounded_square(x, y):
    cx = min(max(x, RADIUS), SIZE - RADIUS)
    cy = min(max(y, RADIUS), SIZE - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS**2


def coverage(px, py):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            hits += inside_rounded_square(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
    return hits / SAMPLES**2


def on_bar(px, py):
    return any(left <= px < left + width and BASELINE - height <= py < BASELINE
               for left, width, height in BARS)


def pixels():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            colour = WHITE if on_bar(px, py) else BLUE
            row += bytes(colour) + bytes([round(255 * coverage(px, py))])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png():
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels(), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    target = pathlib.Path(__file__).resolve().parent.parent / "assets" / "icon-32.png"
    target.write_bytes(png())
    print(f"wrote {target}")
