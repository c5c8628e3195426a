#!/usr/bin/env python3
"""Links the probe or the shim: NAME.elf (linked at 0), its map and the raw
NAME.bin, and fails when the ELF holds an absolute relocation (it must run
at any address without being adjusted). The EFI test applications link
through link() too (tests/efi/link_app.py).

Every file is written under a name of its own and then renamed into place,
so that two instances of this rule running at once (CMake's Makefile
generator repeats a custom command in every target that depends on its
output) never see each other's half-written files.

usage: link.py LD READELF OBJCOPY LDSCRIPT OUT_PREFIX OBJECT...
"""
import os
import subprocess
import sys

import check_pic


def link(ld, readelf, objcopy, ldscript, prefix, inputs, raw_suffix='.bin', header_end=0):
    """PREFIX.elf, PREFIX.map and the raw PREFIX<raw_suffix>; 1 (and
    nothing written) when an absolute relocation lies at or above
    header_end, else 0. Below header_end a file may hold link-time values
    that its loader reads as offsets (a PE/COFF header)."""
    tmp = f'.{os.getpid()}.tmp'
    elf, raw, map_ = prefix + '.elf', prefix + raw_suffix, prefix + '.map'
    try:
        subprocess.run([ld, '-nostdlib', '--no-undefined', '--emit-relocs', '--gc-sections',
                        '--no-warn-rwx-segments', '-T', ldscript, '-Map', map_ + tmp,
                        '-o', elf + tmp, *inputs], check=True)
        bad = [line for line in check_pic.absolute_relocations(readelf, elf + tmp)
               if int(line.split(': ', 1)[1].split()[0], 16) >= header_end]
        if bad:
            print(f'link: {elf} is not position independent:', *bad, sep='\n  ', file=sys.stderr)
            return 1
        subprocess.run([objcopy, '-O', 'binary', elf + tmp, raw + tmp], check=True)
        for name in (map_, elf, raw):
            os.replace(name + tmp, name)
    finally:
        for name in (map_, elf, raw):
            if os.path.exists(name + tmp):
                os.unlink(name + tmp)
    return 0


def main():
    ld, readelf, objcopy, ldscript, prefix, *objects = sys.argv[1:]
    return link(ld, readelf, objcopy, ldscript, prefix, objects)


if __name__ == '__main__':
    sys.exit(main())
