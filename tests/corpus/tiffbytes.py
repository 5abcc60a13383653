# SPDX-License-Identifier: MIT
"""TIFF-style structures (EXIF, MPF indexes, TIFF files) built and read with
the standard library only, for the corpus generator and its harness."""
import struct

SHORT, LONG, UNDEFINED, ASCII = 3, 4, 7, 2
SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 16: 8}


def build(entries, sub=None, little=False):
    """Classic TIFF bytes with one directory. `entries` are (tag, type,
    values-or-bytes); `sub` is a directory the tag 0x8769 points at."""
    order = '<' if little else '>'
    head = (b'II*\0' if little else b'MM\0*') + struct.pack(order + 'I', 8)

    def directory(items, start):
        items = sorted(items)
        data = b''
        table = struct.pack(order + 'H', len(items))
        data_at = start + 2 + 12 * len(items) + 4
        for tag, typ, vals in items:
            raw = vals if isinstance(vals, bytes) else b''.join(
                struct.pack(order + {3: 'H', 4: 'I'}[typ], v) for v in vals)
            count = len(raw) // SIZES[typ]
            if len(raw) <= 4:
                table += struct.pack(order + 'HHI', tag, typ, count) + raw.ljust(4, b'\0')
            else:
                table += struct.pack(order + 'HHII', tag, typ, count, data_at + len(data))
                data += raw + (b'\0' if len(raw) % 2 else b'')
        return table + struct.pack(order + 'I', 0) + data

    if sub is None:
        return head + directory(entries, 8)
    # The sub-directory goes first, right after the header.
    first = directory(sub, 8)
    return head[:4] + struct.pack(order + 'I', 8 + len(first)) + first + \
        directory(entries + [(0x8769, LONG, [8])], 8 + len(first))


class Reader:
    """Reads a classic or Big TIFF structure starting at `base` of `data`."""

    def __init__(self, data, base=0):
        self.data, self.base = data, base
        self.o = '<' if data[base:base + 2] == b'II' else '>'
        self.big = self.u(2, 2) == 43

    def u(self, at, n):
        fmt = {1: 'B', 2: 'H', 4: 'I', 8: 'Q'}[n]
        return struct.unpack_from(self.o + fmt, self.data, self.base + at)[0]

    def directories(self):
        at = self.u(8, 8) if self.big else self.u(4, 4)
        while at:
            yield at
            count = self.u(at, 8) if self.big else self.u(at, 2)
            size = 20 if self.big else 12
            start = at + (8 if self.big else 2)
            at = self.u(start + count * size, 8 if self.big else 4)

    def entries(self, at):
        count = self.u(at, 8) if self.big else self.u(at, 2)
        size, start = (20, at + 8) if self.big else (12, at + 2)
        for i in range(count):
            e = start + i * size
            tag, typ = self.u(e, 2), self.u(e + 2, 2)
            n = self.u(e + 4, 8) if self.big else self.u(e + 4, 4)
            value_at = e + (12 if self.big else 8)
            nbytes = SIZES.get(typ, 1) * n
            if nbytes > (8 if self.big else 4):
                value_at = self.u(value_at, 8) if self.big else self.u(value_at, 4)
            yield tag, typ, n, value_at

    def value(self, at, tag):
        for t, typ, _, value_at in self.entries(at):
            if t == tag:
                return self.u(value_at, SIZES[typ]) if typ in (3, 4) else value_at
        return None


def jpeg_segments(data):
    """(marker, payload offset, payload length) of each segment before SOS."""
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker = data[pos + 1]
        if marker == 0xDA:
            return
        length = struct.unpack_from('>H', data, pos + 2)[0]
        yield marker, pos + 4, length - 2
        pos += 2 + length


def png_chunks(data):
    """(type, data offset, length) of each chunk."""
    pos = 8
    while pos + 12 <= len(data):
        length = struct.unpack_from('>I', data, pos)[0]
        yield data[pos + 4:pos + 8], pos + 8, length
        pos += 12 + length
