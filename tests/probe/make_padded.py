#!/usr/bin/env python3
"""Writes the padded probe: the probe binary followed by the filler stream
of filler.h, about TOTAL bytes in all, with the filler length patched into
the probe's header so that the probe can check every filler word.

usage: make_padded.py PROBE.bin OUT.bin [TOTAL] [--filler BYTES] [--bss BYTES]

--filler ends the filler after about BYTES and fills the rest up to TOTAL
with zero bytes: a large kernel that packs in seconds (the filler is what
makes the compressor slow). --bss is the zero-initialised size the kernel
claims behind itself, as the boot image's extension table will say. Both
the whole size and the bss go into the header, so that the probe knows
where it ends.
"""
import argparse
import os
import struct
import sys

MAGIC = 0x42525A50
HDR_MAGIC, HDR_PAD_BYTES, HDR_IMAGE_SIZE = 0x04, 0x08, 0x0C
HDR_KERNEL_BYTES, HDR_BSS_BYTES = 0x10, 0x14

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
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument('probe')
    parser.add_argument('out')
    parser.add_argument('total', nargs='?', type=lambda v: int(v, 0), default=15_000_000)
    parser.add_argument('--filler', type=lambda v: int(v, 0), default=None)
    parser.add_argument('--bss', type=lambda v: int(v, 0), default=0)
    args = parser.parse_args()
    probe = bytearray(open(args.probe, 'rb').read())
    magic, = struct.unpack_from('<I', probe, HDR_MAGIC)
    image_size, = struct.unpack_from('<I', probe, HDR_IMAGE_SIZE)
    if magic != MAGIC or image_size != len(probe):
        sys.exit(f'make_padded: {args.probe} is not a probe binary')
    total = max(len(probe), args.total & ~3)
    filler = total - len(probe) if args.filler is None else min(args.filler, total - len(probe))
    pad_bytes = filler & ~3
    struct.pack_into('<I', probe, HDR_PAD_BYTES, pad_bytes)
    struct.pack_into('<I', probe, HDR_KERNEL_BYTES, total)
    struct.pack_into('<I', probe, HDR_BSS_BYTES, args.bss)
    words = filler_words(pad_bytes // 4)
    # Written under a name of its own, then renamed: CMake may run this
    # rule twice at once (once per target that needs the file).
    tmp = f'{args.out}.{os.getpid()}.tmp'
    with open(tmp, 'wb') as f:
        f.write(probe)
        f.write(struct.pack(f'<{len(words)}I', *words))
        f.write(bytes(total - len(probe) - pad_bytes))
    os.replace(tmp, args.out)


if __name__ == '__main__':
    main()
