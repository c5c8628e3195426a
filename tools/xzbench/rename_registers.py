#!/usr/bin/python3
"""Writes a variant of A32 code as another register allocation would give it.

Usage: rename_registers.py IN OUT

The benchmark needs more distinct code than the toolchain's libraries hold;
a copy whose every data-processing and load/store word names other
registers compresses like new code (instead of one long match) while
keeping the instruction mix, and leaves BL words alone for the ARM filter.
"""
import sys

# A fixed permutation of r0-r12; sp, lr and pc keep their roles.
PERM = [5, 9, 2, 11, 0, 7, 12, 3, 10, 1, 8, 4, 6, 13, 14, 15]


def main():
    data = bytearray(open(sys.argv[1], 'rb').read())
    words = memoryview(data)[: len(data) // 4 * 4].cast('I')
    for i, w in enumerate(words):
        if (w >> 24) & 0x0f in (0x0a, 0x0b):  # branches: offsets, no registers
            continue
        rd = PERM[(w >> 12) & 15]
        rn = PERM[(w >> 16) & 15]
        words[i] = (w & 0xfff00fff) | (rn << 16) | (rd << 12)
    words.release()
    open(sys.argv[2], 'wb').write(data)


main()
