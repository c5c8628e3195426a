#!/usr/bin/env python3
"""Links an EFI test application: NAME.elf (linked at 0), NAME.map and the
file the firmware loads, NAME.efi. Fails when the code or data hold an
absolute relocation: only the PE/COFF header below the first section may
hold link-time values (the loader reads them as offsets).

Files are written under names of their own and renamed into place, so two
instances of the rule running at once never see half-written files.

usage: link_app.py LD READELF OBJCOPY LDSCRIPT OUT_PREFIX INPUT...
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'probe'))
import check_pic  # noqa: E402

HEADER_END = 0x1000


def main():
    ld, readelf, objcopy, ldscript, prefix, *inputs = sys.argv[1:]
    tmp = f'.{os.getpid()}.tmp'
    elf, efi, map_ = prefix + '.elf', prefix + '.efi', prefix + '.map'
    try:
        subprocess.run([ld, '-nostdlib', '--no-undefined', '--emit-relocs', '--gc-sections',
                        '--no-warn-rwx-segments', '-T', ldscript, '-Map', map_ + tmp,
                        '-o', elf + tmp, *inputs], check=True)
        bad = []
        for line in check_pic.absolute_relocations(readelf, elf + tmp):
            place = int(line.split(': ', 1)[1].split()[0], 16)
            if place >= HEADER_END:
                bad.append(line)
        if bad:
            print(f'link: {elf} is not position independent:', *bad, sep='\n  ', file=sys.stderr)
            return 1
        subprocess.run([objcopy, '-O', 'binary', elf + tmp, efi + tmp], check=True)
        for name in (map_, elf, efi):
            os.replace(name + tmp, name)
    finally:
        for name in (map_, elf, efi):
            if os.path.exists(name + tmp):
                os.unlink(name + tmp)
    return 0


if __name__ == '__main__':
    sys.exit(main())
