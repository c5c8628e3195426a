#!/usr/bin/env python3
"""Builds payload blobs (XZ stream + little-endian unpacked-size word) for
the image's test variants, good and deliberately broken.

  make_payload.py MODE KERNEL OUT

MODE:
  plain      the kernel itself, not compressed (not XZ: wrong magic)
  crc64      a valid stream whose check type is CRC64 (unsupported)
  truncated  the good stream cut short before its index
  flipped    the good stream with one byte of compressed data flipped
  grown      not a payload: KERNEL followed by 64 KiB of incompressible
             bytes, raw (a second kernel whose payload has another size,
             for the layout comparison)
"""
import hashlib
import os
import struct
import subprocess
import sys

XZ_GOOD = ["xz", "--format=xz", "--check=crc32", "--threads=1", "--arm",
           "--lzma2=preset=9e,pb=2", "-c"]


def xz(data, args):
    return subprocess.run(args, input=data, check=True, capture_output=True).stdout


def main():
    mode, kernel, out = sys.argv[1:4]
    data = open(kernel, "rb").read()
    size = len(data)
    if mode == "grown":
        noise = b"".join(hashlib.sha256(i.to_bytes(4, "little")).digest() for i in range(2048))
        with open(out, "wb") as f:
            f.write(data + noise)
        return
    if mode == "plain":
        stream = data + b"\0" * (-len(data) % 4)
    elif mode == "crc64":
        stream = xz(data, ["xz", "--format=xz", "--check=crc64", "--threads=1", "--arm",
                           "--lzma2=preset=6", "-c"])
    elif mode == "truncated":
        good = xz(data, XZ_GOOD)
        stream = good[: (len(good) // 2) & ~3]
    elif mode == "flipped":
        good = xz(data, XZ_GOOD)
        stream = bytearray(good)
        stream[len(good) // 2] ^= 0x10
        stream = bytes(stream)
    else:
        sys.exit(f"unknown mode {mode}")
    tmp = f"{out}.{os.getpid()}.tmp"
    with open(tmp, "wb") as f:
        f.write(stream + struct.pack("<I", size))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
