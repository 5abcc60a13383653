#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the benchmark's big pictures from a binary PPM, row by row, since
# ImageMagick's resource policy refuses pictures this large:
#   bigpictures.py png IN.ppm OUT.png [NOISE_SEED]
#       8-bit RGB PNG, every row filtered by Up, deflated at zlib's default
#       level; with a seed, the low three bits of every sample are noise
#       (a sensor's grain over the smooth picture).
#   bigpictures.py tiff IN.ppm OUT.tif [WIDTH HEIGHT]
#       uncompressed 8-bit RGB TIFF in strips of 16 rows (bench/run-bench
#       has tiffcp compress it); with a size, the picture is tiled with its
#       mirror images up to that size.
# Python's big integers do the per-byte arithmetic a row at a time, so a
# row costs a few passes in C, not a loop per byte.
import random
import struct
import sys
import zlib


def read_ppm_header(f):
    tokens = []
    while len(tokens) < 4:
        line = f.readline()
        if not line:
            sys.exit('not a PPM')
        tokens += line.split(b'#')[0].split()
    if tokens[0] != b'P6' or tokens[3] != b'255':
        sys.exit('not an 8-bit binary PPM')
    return int(tokens[1]), int(tokens[2]), f.tell()


def lanes(byte, count):
    return int.from_bytes(bytes([byte]) * count, 'big')


def write_png(src, out, seed):
    with open(src, 'rb') as f:
        w, h, _ = read_ppm_header(f)
        n = 3 * w
        high, low, mask = lanes(0x80, n), lanes(0x07, n), (1 << (8 * n)) - 1
        rng = random.Random(seed) if seed is not None else None
        z = zlib.compressobj(6)
        pending = []

        def chunk(kind, data):
            return (struct.pack('>I', len(data)) + kind + data +
                    struct.pack('>I', zlib.crc32(kind + data)))

        with open(out, 'wb') as o:
            o.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)))
            above = 0
            for _ in range(h):
                row = int.from_bytes(f.read(n), 'big')
                if rng:
                    row = (row & ~low & mask) | (int.from_bytes(rng.randbytes(n), 'big') & low)
                # Up filter: each byte less the one above, modulo 256, in lanes.
                up = (((row | high) - (above & ~high & mask)) ^ ((row ^ (~above & mask)) & high)) & mask
                above = row
                pending.append(z.compress(b'\2' + up.to_bytes(n, 'big')))
                if sum(map(len, pending)) > 8 << 20:
                    o.write(chunk(b'IDAT', b''.join(pending)))
                    pending = []
            pending.append(z.flush())
            o.write(chunk(b'IDAT', b''.join(pending)) + chunk(b'IEND', b''))


def write_tiff(src, out, size):
    rows_per_strip = 16
    with open(src, 'rb') as f:
        sw, sh, start = read_ppm_header(f)
        w, h = size if size else (sw, sh)
        n = 3 * sw

        def source_row(y):
            # Down the picture, back up its mirror image, and so on.
            y %= 2 * sh
            f.seek(start + n * (y if y < sh else 2 * sh - 1 - y))
            return f.read(n)

        def mirrored(row):
            flipped = bytearray(n)
            for c in range(3):
                flipped[c::3] = row[c::3][::-1]
            return bytes(flipped)

        def picture_row(y):
            row = source_row(y)
            pair = row + mirrored(row)
            return (pair * (w // (2 * sw) + 1))[:3 * w]

        strips = (h + rows_per_strip - 1) // rows_per_strip
        with open(out, 'wb') as o:
            data_end = 8 + 3 * w * h
            bps_at = data_end
            off_at = bps_at + 6
            cnt_at = off_at + 4 * strips
            ifd_at = cnt_at + 4 * strips
            o.write(b'II*\0' + struct.pack('<I', ifd_at))
            for y in range(h):
                o.write(picture_row(y))
            o.write(struct.pack('<3H', 8, 8, 8))
            o.write(struct.pack('<%dI' % strips,
                                *[8 + 3 * w * rows_per_strip * s for s in range(strips)]))
            o.write(struct.pack('<%dI' % strips,
                                *[3 * w * min(rows_per_strip, h - rows_per_strip * s)
                                  for s in range(strips)]))
            entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, bps_at), (259, 3, 1, 1),
                       (262, 3, 1, 2), (273, 4, strips, off_at), (277, 3, 1, 3),
                       (278, 4, 1, rows_per_strip), (279, 4, strips, cnt_at), (284, 3, 1, 1)]
            o.write(struct.pack('<H', len(entries)))
            for tag, kind, count, value in entries:
                if kind == 3 and count == 1:
                    o.write(struct.pack('<HHIHH', tag, kind, count, value, 0))
                else:
                    o.write(struct.pack('<HHII', tag, kind, count, value))
            o.write(struct.pack('<I', 0))


if __name__ == '__main__':
    mode, src, out = sys.argv[1:4]
    rest = sys.argv[4:]
    if mode == 'png':
        write_png(src, out, int(rest[0]) if rest else None)
    elif mode == 'tiff':
        write_tiff(src, out, (int(rest[0]), int(rest[1])) if rest else None)
    else:
        sys.exit('usage: bigpictures.py png|tiff IN.ppm OUT [...]')
