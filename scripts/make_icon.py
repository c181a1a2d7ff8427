#!/usr/bin/env python3
"""Writes the program icon: one 32x32 image in 32-bit colour (BGRA with alpha).

The artwork is drawn from geometry alone, so the file is the same on every run:
a blue disc with a white sweep and three dots.
usage: make_icon.py OUTPUT.ico
"""
import math
import struct
import sys

SIZE = 32


def coverage(px, py, inside, samples=4):
    """Fraction of the pixel (px, py) for which inside(x, y) holds."""
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def disc(x, y):
    return math.hypot(x - 16, y - 16) <= 15


def sweep(x, y):
    # a thick stroke from upper right to lower left, as a broom's sweep
    ax, ay, bx, by = 23.0, 8.0, 10.0, 23.0
    t = max(0.0, min(1.0, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
    return math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) <= 2.6


def dots(x, y):
    return any(math.hypot(x - cx, y - cy) <= 1.6 for cx, cy in ((18, 24), (22, 21), (25, 17)))


def pixel(px, py):
    a_disc = coverage(px, py, disc)
    a_mark = coverage(px, py, lambda x, y: disc(x, y) and (sweep(x, y) or dots(x, y)))
    # blue gradient disc, white marks
    shade = py / SIZE
    base = (int(40 + 30 * shade), int(120 - 40 * shade), int(215 - 60 * shade))
    r, g, b = (round(base[i] * (1 - a_mark / max(a_disc, 1e-9)) + 255 * (a_mark / max(a_disc, 1e-9)))
               if a_disc else 0 for i in range(3))
    return b, g, r, round(255 * a_disc)


def main():
    rows = []
    for py in reversed(range(SIZE)):  # bottom-up rows
        rows.append(b"".join(bytes(pixel(px, py)) for px in range(SIZE)))
    xor = b"".join(rows)
    and_mask = bytes(SIZE * 4)  # all zero: alpha decides
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    image = header + xor + and_mask
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    with open(sys.argv[1], "wb") as out:
        out.write(icondir + entry + image)


if __name__ == "__main__":
    main()
