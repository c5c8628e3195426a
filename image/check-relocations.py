#!/usr/bin/env python3
"""Fails the build when the linked image holds an absolute address outside
the places that are meant to hold link-time addresses.

The image is linked at 0 and runs anywhere: only the decompressor's address
table (boot_got, adjusted at run time) may hold addresses that need the load
offset. Two other places hold link-time values on purpose: the headers
(0x0-0xfff, read by loaders as offsets) and the first five words of
boot_entry_constants (from which the entry code derives the load offset).
Tests that happen to run near the link address would not catch a stray
absolute address, so the check reads the relocations the linker kept
(--emit-relocs).

Usage: check-relocations.py IMAGE.elf
"""
import re
import subprocess
import sys

ABSOLUTE = {
    "R_ARM_ABS32", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8", "R_ARM_TARGET1",
    "R_ARM_ABS32_NOI", "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS",
    "R_ARM_THM_MOVW_ABS_NC", "R_ARM_THM_MOVT_ABS", "R_ARM_GLOB_DAT",
    "R_ARM_JUMP_SLOT", "R_ARM_RELATIVE", "R_ARM_TLS_DTPMOD32", "R_ARM_COPY",
}
READELF = "arm-none-eabi-readelf"


def symbols(elf):
    out = subprocess.run([READELF, "-sW", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].endswith(":") and f[0][:-1].isdigit():
            table[f[7]] = int(f[1], 16)
    return table


def relocations(elf):
    out = subprocess.run([READELF, "-rW", elf], check=True, capture_output=True, text=True).stdout
    section = None
    for line in out.splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        f = line.split()
        if len(f) >= 3 and re.fullmatch(r"[0-9a-f]{8}", f[0]):
            yield section, int(f[0], 16), f[2], (f[4] if len(f) > 4 else "")


def main():
    elf = sys.argv[1]
    sym = symbols(elf)
    allowed = [
        (0, 0x1000, "headers"),
        (sym["boot_image_extension_table"], sym["boot_image_extension_table"] + 28, "extension table"),
        (sym["boot_got"], sym["boot_got_end"], "boot_got"),
        (sym["boot_entry_constants"], sym["boot_entry_constants"] + 20, "boot_entry_constants words 0-4"),
    ]
    bad = []
    for section, offset, rtype, name in relocations(elf):
        if section.startswith(".rel.debug") or rtype not in ABSOLUTE:
            continue
        if not any(lo <= offset < hi for lo, hi, _ in allowed):
            bad.append(f"  {offset:#010x} {rtype} {name} (in {section})")
    if bad:
        print(f"{elf}: absolute relocations outside the address table:", file=sys.stderr)
        print("\n".join(bad), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
