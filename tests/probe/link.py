#!/usr/bin/env python3
"""Links the probe or the shim: NAME.elf (linked at 0), its map and the raw
NAME.bin, and fails when the ELF holds an absolute relocation (it must run
at any address without being adjusted).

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


def main():
    ld, readelf, objcopy, ldscript, prefix, *objects = sys.argv[1:]
    tmp = f'.{os.getpid()}.tmp'
    elf, bin_, map_ = prefix + '.elf', prefix + '.bin', prefix + '.map'
    try:
        subprocess.run([ld, '-nostdlib', '--no-undefined', '--emit-relocs', '--gc-sections',
                        '--no-warn-rwx-segments', '-T', ldscript, '-Map', map_ + tmp,
                        '-o', elf + tmp, *objects], check=True)
        bad = check_pic.absolute_relocations(readelf, elf + tmp)
        if bad:
            print(f'link: {elf} is not position independent:', *bad, sep='\n  ', file=sys.stderr)
            return 1
        subprocess.run([objcopy, '-O', 'binary', elf + tmp, bin_ + tmp], check=True)
        for name in (map_, elf, bin_):
            os.replace(name + tmp, name)
    finally:
        for name in (map_, elf, bin_):
            if os.path.exists(name + tmp):
                os.unlink(name + tmp)
    return 0


if __name__ == '__main__':
    sys.exit(main())
