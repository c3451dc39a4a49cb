#!/usr/bin/env python3
"""Draws the Rururav Bridge mark and writes the five packaging icons.

The mark is a rounded green square with a white bridge: an arch over a deck, with three hangers.
It is drawn from geometry at every size (supersampled for smooth edges) rather than scaled from one
bitmap, so the small sizes stay crisp.

Output (into icons/ by default, or the directory given with --out):
  32x32.png, 128x128.png, 128x128@2x.png (256 by 256)   8-bit RGBA PNG, not interlaced
  icon.ico    16, 32 and 48 as 32-bit DIB entries, 256 as a PNG entry
  icon.icns   ic07 (128 PNG) and ic08 (256 PNG)

The output depends only on this script (no timestamps or other metadata), so running it again
reproduces the committed files byte for byte; --check compares instead of writing.

Only the Python standard library is used.
"""

import argparse
import math
import struct
import sys
import zlib
from pathlib import Path

SUPERSAMPLE = 4

# Colours, RGB.
GREEN_TOP = (0x34, 0xB8, 0x6A)
GREEN_BOTTOM = (0x1E, 0x86, 0x4C)
WHITE = (0xFF, 0xFF, 0xFF)

# Geometry in unit coordinates (0..1 across the image, y grows downwards).
MARGIN = 0.03
CORNER = 0.22
ARCH_CENTRE = (0.5, 0.66)
ARCH_OUTER = 0.33
ARCH_INNER = 0.255
DECK = (0.13, 0.60, 0.87, 0.675)  # left, top, right, bottom
HANGER_XS = (0.375, 0.5, 0.625)
HANGER_HALF_WIDTH = 0.022
PIER_XS = (0.24, 0.76)
PIER_HALF_WIDTH = 0.035
PIER_BOTTOM = 0.80


def in_rounded_square(x, y):
    lo, hi = MARGIN, 1.0 - MARGIN
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    r = CORNER
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_bridge(x, y):
    ax, ay = ARCH_CENTRE
    d = math.hypot(x - ax, y - ay)
    if y <= ay and ARCH_INNER <= d <= ARCH_OUTER:
        return True
    left, top, right, bottom = DECK
    if left <= x <= right and top <= y <= bottom:
        return True
    # Hangers run from the inside of the arch down to the deck.
    for hx in HANGER_XS:
        if abs(x - hx) <= HANGER_HALF_WIDTH and y <= top and d <= ARCH_INNER + 0.01 and y <= ay:
            return True
    for px in PIER_XS:
        if abs(x - px) <= PIER_HALF_WIDTH and bottom <= y <= PIER_BOTTOM:
            return True
    return False


def render(size):
    """Returns size*size RGBA bytes, rows from top to bottom, straight (not premultiplied) alpha."""
    n = SUPERSAMPLE
    samples = n * n
    out = bytearray()
    for row in range(size):
        for col in range(size):
            square = 0
            white = 0
            for sy in range(n):
                y = (row + (sy + 0.5) / n) / size
                for sx in range(n):
                    x = (col + (sx + 0.5) / n) / size
                    if in_rounded_square(x, y):
                        square += 1
                        if in_bridge(x, y):
                            white += 1
            if square == 0:
                out += b"\0\0\0\0"
                continue
            t = (row + 0.5) / size
            green = [a + (b - a) * t for a, b in zip(GREEN_TOP, GREEN_BOTTOM)]
            w = white / square
            rgb = [round(g * (1 - w) + c * w) for g, c in zip(green, WHITE)]
            alpha = round(255 * square / samples)
            out += bytes(rgb + [alpha])
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\0" + rgba[r * stride:(r + 1) * stride] for r in range(size))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib(size, rgba):
    """A 32-bit BGRA icon bitmap: header with doubled height, bottom-up pixels, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    stride = size * 4
    pixels = bytearray()
    for r in reversed(range(size)):
        line = rgba[r * stride:(r + 1) * stride]
        for i in range(0, stride, 4):
            red, green, blue, alpha = line[i:i + 4]
            pixels += bytes((blue, green, red, alpha))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for r in reversed(range(size)):
        bits = bytearray(mask_stride)
        for c in range(size):
            if rgba[r * stride + c * 4 + 3] == 0:
                bits[c // 8] |= 0x80 >> (c % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """images: list of (size, encoded bytes) in directory order."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    directory = b""
    data = b""
    for size, encoded in images:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(encoded), offset)
        offset += len(encoded)
        data += encoded
    return head + directory + data


def icns(entries):
    """entries: list of (four-letter type, data)."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def build():
    pixels = {size: render(size) for size in (16, 32, 48, 128, 256)}
    pngs = {size: png(size, rgba) for size, rgba in pixels.items()}
    return {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico([(16, dib(16, pixels[16])), (32, dib(32, pixels[32])),
                         (48, dib(48, pixels[48])), (256, pngs[256])]),
        "icon.icns": icns([(b"ic07", pngs[128]), (b"ic08", pngs[256])]),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent.parent / "icons"),
                        help="directory to write to (default: icons/ of the source tree)")
    parser.add_argument("--check", action="store_true",
                        help="compare with the files in --out instead of writing; exit 1 on a difference")
    args = parser.parse_args()
    out = Path(args.out)
    files = build()
    if args.check:
        stale = [name for name, data in files.items()
                 if not (out / name).is_file() or (out / name).read_bytes() != data]
        for name in stale:
            print(f"{out / name}: differs from what make_icons.py draws", file=sys.stderr)
        return 1 if stale else 0
    out.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (out / name).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
