#!/usr/bin/env python3
"""Writes the padded probe: the probe binary followed by the filler stream
of filler.h, about TOTAL bytes in all, with the filler length patched into
the probe's header so that the probe can check every filler word.

usage: make_padded.py PROBE.bin OUT.bin [TOTAL]
"""
import os
import struct
import sys

MAGIC = 0x42525A50
HDR_MAGIC, HDR_PAD_BYTES, HDR_IMAGE_SIZE = 0x04, 0x08, 0x0C

SEED = 0x2545F491
BLOCKS = 4096
ONE_OFF_WORDS = 4
CALL = 0xEB000000
SHAPES = (0xE5900000, 0xE5800000, 0xE1A00000, 0xE2800000,
          0xE3500000, 0x1A000000, 0xE92D4000, 0xE0800000)
M32 = 0xFFFFFFFF


def mix(x):
    x = (x * 0x9E3779B1) & M32
    x ^= x >> 15
    x = (x * 0x85EBCA77) & M32
    x ^= x >> 13
    return x


def shape(r):
    return SHAPES[r & 7] | ((r >> 3) & 15) << 12 | ((r >> 7) & 15) << 16 | ((r >> 11) & 0xFF)


def filler_words(count):
    """The first COUNT words of the filler stream (see filler.h)."""
    library = [[shape(mix(b << 8 | j)) for j in range(4 + (mix(b ^ 0x5555) & 31))]
               for b in range(BLOCKS)]
    out = []
    s = SEED
    while len(out) < count:
        s = (s * 1664525 + 1013904223) & M32
        r = s >> 8
        out.extend(library[r & (BLOCKS - 1)])
        out.append(CALL | ((r >> 12) & 0xFFF))
        for _ in range(ONE_OFF_WORDS):
            s = (s * 1664525 + 1013904223) & M32
            out.append(SHAPES[s >> 29] | ((s >> 12) & 0xFFF))
    del out[count:]
    return out


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    total = int(sys.argv[3], 0) if len(sys.argv) == 4 else 15_000_000
    probe = bytearray(open(sys.argv[1], 'rb').read())
    magic, = struct.unpack_from('<I', probe, HDR_MAGIC)
    image_size, = struct.unpack_from('<I', probe, HDR_IMAGE_SIZE)
    if magic != MAGIC or image_size != len(probe):
        sys.exit(f'make_padded: {sys.argv[1]} is not a probe binary')
    pad_bytes = max(0, (total - len(probe)) & ~3)
    struct.pack_into('<I', probe, HDR_PAD_BYTES, pad_bytes)
    words = filler_words(pad_bytes // 4)
    # Written under a name of its own, then renamed: CMake may run this
    # rule twice at once (once per target that needs the file).
    tmp = f'{sys.argv[2]}.{os.getpid()}.tmp'
    with open(tmp, 'wb') as f:
        f.write(probe)
        f.write(struct.pack(f'<{len(words)}I', *words))
    os.replace(tmp, sys.argv[2])


if __name__ == '__main__':
    main()
