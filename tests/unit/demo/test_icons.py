#!/usr/bin/env python3
"""Checks the committed packaging icons: what tools/make_icons.py draws today, and well-formed
containers with the sizes the packaging and the window icon expect."""

import os
import struct
import subprocess
import sys
import unittest
import zlib
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("RURURAV_SOURCE_DIR", Path(__file__).resolve().parents[3]))
ICONS = SOURCE_DIR / "icons"


def decode_png(data):
    """(width, height, rgba rows) of an 8-bit RGBA non-interlaced PNG; fails on anything else."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, f"bad CRC in {kind}"
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
        if kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 6, 0), "not 8-bit RGBA, non-interlaced"
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for r in range(height):
        kind = raw[r * (stride + 1)]
        line = bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, rows


class IconsTest(unittest.TestCase):
    def test_committed_icons_are_what_the_generator_draws(self):
        result = subprocess.run([sys.executable, str(SOURCE_DIR / "tools" / "make_icons.py"),
                                 "--check", "--out", str(ICONS)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_pngs_are_rgba_of_their_size_with_a_transparent_outline(self):
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            with self.subTest(name=name):
                width, height, rows = decode_png((ICONS / name).read_bytes())
                self.assertEqual((width, height), (size, size))
                self.assertEqual(sum(len(r) for r in rows), size * size * 4)
                self.assertEqual(rows[0][3], 0, "corner is not transparent")
                middle = rows[size // 2][(size // 2) * 4:(size // 2) * 4 + 4]
                self.assertEqual(middle[3], 255, "centre is not opaque")

    def test_ico_directory(self):
        data = (ICONS / "icon.ico").read_bytes()
        reserved, kind, count = struct.unpack("<HHH", data[:6])
        self.assertEqual((reserved, kind), (0, 1))
        sizes = []
        for i in range(count):
            w, h, _, _, planes, bits, length, offset = struct.unpack(
                "<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
            size = w or 256
            self.assertEqual((w, planes, bits), (h, 1, 32))
            self.assertLessEqual(offset + length, len(data))
            image = data[offset:offset + length]
            if image[:8] == b"\x89PNG\r\n\x1a\n":
                self.assertEqual(decode_png(image)[:2], (size, size))
            else:
                header = struct.unpack("<IiiHH", image[:16])
                self.assertEqual(header, (40, size, size * 2, 1, 32))
                mask = ((size + 31) // 32) * 4 * size
                self.assertEqual(length, 40 + size * size * 4 + mask)
            sizes.append(size)
        self.assertEqual(sizes, [16, 32, 48, 256])

    def test_icns_container(self):
        data = (ICONS / "icon.icns").read_bytes()
        self.assertEqual(data[:4], b"icns")
        self.assertEqual(struct.unpack(">I", data[4:8])[0], len(data))
        entries, pos = {}, 8
        while pos < len(data):
            kind, length = struct.unpack(">4sI", data[pos:pos + 8])
            self.assertGreater(length, 8)
            entries[kind] = data[pos + 8:pos + length]
            pos += length
        self.assertEqual(pos, len(data))
        self.assertEqual(decode_png(entries[b"ic07"])[:2], (128, 128))
        self.assertEqual(decode_png(entries[b"ic08"])[:2], (256, 256))


if __name__ == "__main__":
    unittest.main(verbosity=2)
