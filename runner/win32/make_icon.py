#!/usr/bin/env python3
"""Writes tellaro_desktop.ico: the register's icon at the seven sizes Windows asks for (16 to 256 px).

Standard library only. Each image is drawn from the same shapes with 4 x 4 supersampling and stored as PNG,
which every Windows version the program supports reads inside an icon file.
Usage: python3 make_icon.py [output path]
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
BACKGROUND = (0x0F, 0x76, 0x6E)  # teal
FOREGROUND = (0xFF, 0xFF, 0xFF)
SAMPLES = 4


def inside_rounded_square(x, y):
    """The tile: a square from 0.04 to 0.96 with corners of radius 0.2 (unit coordinates)."""
    lo, hi, r = 0.04, 0.96, 0.2
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return lo <= x <= hi and lo <= y <= hi and (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_letter(x, y):
    """A bold T: a bar across the top and a stem down the middle."""
    bar = 0.22 <= x <= 0.78 and 0.24 <= y <= 0.38
    stem = 0.42 <= x <= 0.58 and 0.24 <= y <= 0.78
    return bar or stem


def pixels(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type "none"
        for px in range(size):
            tile = letter = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if inside_rounded_square(x, y):
                        tile += 1
                        if inside_letter(x, y):
                            letter += 1
            total = SAMPLES * SAMPLES
            alpha = round(255 * tile / total)
            if tile == 0:
                row += bytes((0, 0, 0, 0))
                continue
            mix = letter / tile
            colour = [round(b + (f - b) * mix) for b, f in zip(BACKGROUND, FOREGROUND)]
            row += bytes(colour + [alpha])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels(size), 9))
            + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        edge = 0 if size == 256 else size  # 0 stands for 256 in the directory
        out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "tellaro_desktop.ico"
    with open(path, "wb") as f:
        f.write(ico([(size, png(size)) for size in SIZES]))


if __name__ == "__main__":
    main()
