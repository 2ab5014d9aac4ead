#!/usr/bin/env python3
"""Draws the bundled demo covers, assets/demo-covers/*.png: six square 600x600 RGB images, each
in a colour scheme of its own, named "NN - Title - Artist.png" (one without an artist). Standard
library only; run from anywhere. The same script always draws the same bytes."""
import math
import pathlib
import random
import struct
import zlib

SIZE = 600


def mix(a, b, t):
    t = min(max(t, 0.0), 1.0)
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def edge(distance, width=1.5):
    """Coverage of a shape at a signed distance from its edge (negative inside): a soft edge."""
    return min(max(0.5 - distance / width, 0.0), 1.0)


def harbor_lights(x, y):
    # Navy night over teal water, a pale moon and rows of amber harbour lights in the water.
    colour = mix((12, 22, 58), (18, 110, 122), y / SIZE)
    colour = mix(colour, (238, 232, 205), edge(math.hypot(x - 420, y - 170) - 70))
    if y > 360:
        ripple = math.sin(x / 9.0 + y / 3.0) * math.sin(y / 14.0)
        colour = mix(colour, (250, 178, 60), max(ripple, 0.0) * (y - 360) / 300)
    return colour


def copper_sun(x, y):
    # A copper sun cut by bars above a dark mesa, on a sky from red to gold.
    colour = mix((120, 28, 40), (245, 170, 60), y / 380)
    distance = math.hypot(x - 300, y - 300) - 170
    if int(y // 18) % 2 == 0 or y < 300:
        colour = mix(colour, mix((255, 214, 120), (214, 86, 40), (y - 130) / 340), edge(distance))
    mesa = 430 + 40 * math.sin(x / 70.0) + 15 * math.sin(x / 23.0)
    return mix(colour, (46, 20, 36), edge(mesa - y))


GARDEN_PETALS = []  # drawn in main, from a fixed seed


def night_garden(x, y):
    # Petals of violet and rose scattered on a deep green that glows from the middle.
    colour = mix((70, 120, 88), (14, 34, 30), math.hypot(x - 300, y - 300) / 420)
    for px, py, radius, tint in GARDEN_PETALS:
        if abs(x - px) <= radius + 2 and abs(y - py) <= radius + 2:
            colour = mix(colour, tint, 0.85 * edge(math.hypot(x - px, y - py) - radius))
    return colour


def glass_meadow(x, y):
    # Pastel diagonal bands, mint to lavender, with a soft light from the top left.
    band = int((x + y) // 50) % 3
    colour = ((172, 226, 200), (206, 190, 236), (248, 240, 214))[band]
    return mix(colour, (255, 255, 255), 0.35 * (1 - math.hypot(x, y) / 850))


def ember_waltz(x, y):
    # Waves of gold, orange and red rising over one another from a charcoal sky.
    colour = mix((34, 26, 30), (12, 10, 12), y / SIZE)
    layers = [(200, (255, 196, 90)), (290, (240, 118, 34)), (380, (196, 44, 32)),
              (470, (110, 18, 34))]
    for i, (base, tint) in enumerate(layers):
        crest = base + 36 * math.sin(x / (58.0 + 17 * i) + i * 1.9)
        shade = mix(tint, (40, 8, 16), (y - crest) / 260)
        colour = mix(colour, shade, edge(crest - y, 2.0))
    return colour


def low_tide(x, y):
    # Sand and shallow water in soft tiles, with the line of the tide across them.
    shore = 300 + 60 * math.sin(x / 90.0)
    water = mix((36, 92, 146), (104, 178, 204), y / shore)
    colour = mix((226, 204, 160), water, edge(y - shore, 20.0))
    if int(x // 75 + y // 75) % 2 == 0:
        colour = mix(colour, (255, 255, 255), 0.12)
    return colour


COVERS = [
    ("01 - Harbor Lights - The Tidewater", harbor_lights),
    ("02 - Copper Sun - Mesa Drive", copper_sun),
    ("03 - Night Garden - Velvet Orchard", night_garden),
    ("04 - Glass Meadow - Northern Field", glass_meadow),
    ("05 - Ember Waltz - Cinder and Ash", ember_waltz),
    ("06 - Low Tide", low_tide),
]


def rows(draw):
    previous = bytes(SIZE * 3)
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            row += bytes(round(channel) for channel in draw(x + 0.5, y + 0.5))
        # Filter "Up": smooth images compress far better as differences from the row above.
        yield bytes([2]) + bytes((a - b) & 0xFF for a, b in zip(row, previous))
        previous = bytes(row)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(draw):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows(draw)), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    chance = random.Random(7)
    GARDEN_PETALS = [(chance.uniform(0, SIZE), chance.uniform(0, SIZE), chance.uniform(8, 30),
                      chance.choice([(180, 120, 220), (236, 128, 170), (250, 220, 240)]))
                     for _ in range(70)]
    folder = pathlib.Path(__file__).resolve().parent.parent / "assets" / "demo-covers"
    folder.mkdir(parents=True, exist_ok=True)
    for name, draw in COVERS:
        target = folder / f"{name}.png"
        target.write_bytes(png(draw))
        print(f"wrote {target} ({target.stat().st_size} bytes)")
