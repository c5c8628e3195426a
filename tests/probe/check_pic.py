#!/usr/bin/env python3
"""Lists the absolute relocations of an ELF file linked with --emit-relocs.
The probe and the shim must have none: they run at any address without
being adjusted.

usage: check_pic.py READELF FILE.elf   (exit status 1 when there are some)
"""
import subprocess
import sys

ABSOLUTE = ('R_ARM_ABS32', 'R_ARM_ABS16', 'R_ARM_ABS12', 'R_ARM_ABS8',
            'R_ARM_MOVW_ABS_NC', 'R_ARM_MOVT_ABS', 'R_ARM_GOT32', 'R_ARM_GOT_BREL',
            'R_ARM_TARGET1', 'R_ARM_RELATIVE')


def absolute_relocations(readelf, elf):
    out = subprocess.run([readelf, '-rW', elf], check=True, capture_output=True, text=True).stdout
    section = '?'
    bad = []
    for line in out.splitlines():
        if line.startswith('Relocation section'):
            section = line.split("'")[1]
            continue
        fields = line.split()
        if len(fields) >= 3 and fields[2] in ABSOLUTE and not section.startswith('.rel.debug'):
            bad.append(f'{section}: {line.strip()}')
    return bad


def main():
    bad = absolute_relocations(*sys.argv[1:3])
    if bad:
        print(f'check_pic: {sys.argv[2]} is not position independent:', *bad, sep='\n  ',
              file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
