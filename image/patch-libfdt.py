#!/usr/bin/env python3
"""Makes Debian's armel libfdt.a safe to run before the address table is
adjusted.

The archive is built with the stack protector and -fPIC: every instrumented
function loads the address of __stack_chk_guard from an address-table (GOT)
slot, then the guard through it. libfdt runs before the decompressor's
fix-up on both roads (the RAM-start search; the whole UEFI stub), so such a
slot would still hold a link-time address near 0, and the linker would put
it among the decompressor's ten address-table words in an order of its own
choosing, where the fix-up would adjust it a second time.

So the slot is taken out of the address table: every GOT-relative reference
to __stack_chk_guard (R_ARM_GOT_BREL) becomes a GOT-base-relative reference
(R_ARM_GOTOFF32, reached relative to the program counter like all other
data) to rt_fdt_stack_guard_ref, an ordinary word of the image's data that
holds the guard's address. The code's two loads are unchanged: the first
now reads rt_fdt_stack_guard_ref, the second the guard. Whoever runs libfdt
first stores the guard's running address there (lib/rt/fdt_stack_guard.S);
the fix-up never touches it.

Usage: patch-libfdt.py AR OBJCOPY IN.a OUT.a
"""
import os
import struct
import subprocess
import sys
import tempfile

R_ARM_GOTOFF32 = 24
R_ARM_GOT_BREL = 26
SHT_SYMTAB = 2
SHT_REL = 9
GUARD = b"__stack_chk_guard"
GUARD_REF = "rt_fdt_stack_guard_ref"


def patch_object(path):
    data = bytearray(open(path, "rb").read())
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        sys.exit(f"{path}: not a 32-bit little-endian ELF object")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
    guard_index = {}
    for i, (name, stype, flags, addr, off, size, link, info, align, entsize) in enumerate(sections):
        if stype != SHT_SYMTAB:
            continue
        strtab = sections[link]
        for n in range(size // 16):
            st_name, = struct.unpack_from("<I", data, off + n * 16)
            start = strtab[4] + st_name
            end = data.index(b"\0", start)
            if bytes(data[start:end]) == GUARD:
                guard_index[i] = n
    patched = 0
    for name, stype, flags, addr, off, size, link, info, align, entsize in sections:
        if stype != SHT_REL or link not in guard_index:
            continue
        for n in range(size // 8):
            r_offset, r_info = struct.unpack_from("<II", data, off + n * 8)
            if r_info >> 8 != guard_index[link]:
                continue
            if r_info & 0xFF != R_ARM_GOT_BREL:
                sys.exit(f"{path}: unexpected relocation type {r_info & 0xff} against the guard")
            struct.pack_into("<I", data, off + n * 8 + 4, (r_info & ~0xFF) | R_ARM_GOTOFF32)
            patched += 1
    open(path, "wb").write(data)
    return patched


def main():
    ar, objcopy, src, dst = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        members = subprocess.run([ar, "t", os.path.abspath(src)], check=True,
                                 capture_output=True, text=True).stdout.split()
        subprocess.run([ar, "x", os.path.abspath(src)], check=True, cwd=tmp)
        total = 0
        for m in members:
            path = os.path.join(tmp, m)
            count = patch_object(path)
            if count:
                subprocess.run([objcopy, f"--redefine-sym={GUARD.decode()}={GUARD_REF}", path],
                               check=True)
            total += count
        if total == 0:
            sys.exit(f"{src}: no stack-guard references found; is this the expected archive?")
        out = os.path.abspath(dst) + ".tmp"
        if os.path.exists(out):
            os.remove(out)
        subprocess.run([ar, "rcs", out] + members, check=True, cwd=tmp)
        os.replace(out, dst)
    print(f"patch-libfdt: {total} stack-guard references now reach {GUARD_REF}")


if __name__ == "__main__":
    main()
