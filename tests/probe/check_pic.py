#!/usr/bin/env python3
"""Fails when a linked probe or shim (linked with --emit-relocs) holds an
absolute relocation: it must run at any address without being adjusted.

usage: check_pic.py READELF FILE.elf
"""
import subprocess
import sys

ABSOLUTE = ('R_ARM_ABS32', 'R_ARM_ABS16', 'R_ARM_ABS12', 'R_ARM_ABS8',
            'R_ARM_MOVW_ABS_NC', 'R_ARM_MOVT_ABS', 'R_ARM_GOT32', 'R_ARM_GOT_BREL',
            'R_ARM_TARGET1', 'R_ARM_RELATIVE')


def main():
    readelf, elf = sys.argv[1:3]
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
    if bad:
        print(f'check_pic: {elf} is not position independent:', *bad, sep='\n  ', file=sys.stderr)
        sys.exit(1)


if __name__ == '__main__':
    main()
