#!/usr/bin/env python3
"""Kelo's icon: a speech bubble with a keyhole on a green tile (a private
conversation). The drawing is the list of shapes below, on a 256-unit
square; this script writes it as kelo.svg (the source for every size), as
32x32.rgba, the window icon compiled into the application (raw RGBA,
8 bits per channel, rows top to bottom, not premultiplied), and as the PNG
sizes of the configuration's bundle list (32, 128 and 256 pixels; the
256-pixel one is also the About panel's icon and, with the others, the
desktop launcher's).

    python3 icons/draw.py    # rewrites both files beside this script
"""
import os
import struct
import zlib

TILE = "#2f6f5e"
PAPER = "#f4efe6"

# (kind, colour, geometry), painted in order.
SHAPES = [
    ("roundrect", TILE, (16, 16, 224, 224, 52)),
    ("circle", PAPER, (128, 116, 74)),
    ("polygon", PAPER, [(82, 160), (64, 212), (126, 186)]),
    ("circle", TILE, (128, 100, 19)),
    ("polygon", TILE, [(119, 108), (137, 108), (146, 152), (110, 152)]),
]


def svg():
    out = ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256" width="256" height="256">']
    for kind, colour, g in SHAPES:
        if kind == "roundrect":
            x, y, w, h, r = g
            out.append(f'  <rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{r}" fill="{colour}"/>')
        elif kind == "circle":
            cx, cy, r = g
            out.append(f'  <circle cx="{cx}" cy="{cy}" r="{r}" fill="{colour}"/>')
        else:
            points = " ".join(f"{x},{y}" for x, y in g)
            out.append(f'  <polygon points="{points}" fill="{colour}"/>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def inside(kind, g, x, y):
    if kind == "roundrect":
        rx, ry, w, h, r = g
        if not (rx <= x <= rx + w and ry <= y <= ry + h):
            return False
        cx = min(max(x, rx + r), rx + w - r)
        cy = min(max(y, ry + r), ry + h - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if kind == "circle":
        cx, cy, r = g
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    hit = False
    n = len(g)
    for i in range(n):
        (x1, y1), (x2, y2) = g[i], g[(i + 1) % n]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def rgb(colour):
    return tuple(int(colour[i : i + 2], 16) for i in (1, 3, 5))


def raster(size, samples=8):
    scale = 256 / size
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    colour = None
                    for kind, c, g in SHAPES:
                        if inside(kind, g, x, y):
                            colour = c
                    if colour:
                        covered += 1
                        for i, v in enumerate(rgb(colour)):
                            acc[i] += v
            if covered:
                pixels += bytes(round(a / covered) for a in acc)
                pixels.append(round(255 * covered / samples**2))
            else:
                pixels += b"\0\0\0\0"
    return bytes(pixels)


def png(size, rgba):
    """An 8-bit RGBA PNG of the raster."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + rgba[y * size * 4 : (y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


# File name and side of every PNG size.
PNG_SIZES = [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "kelo.svg"), "w") as f:
        f.write(svg())
    with open(os.path.join(here, "32x32.rgba"), "wb") as f:
        f.write(raster(32))
    for name, side in PNG_SIZES:
        with open(os.path.join(here, name), "wb") as f:
            f.write(png(side, raster(side, samples=8 if side <= 32 else 4)))
