#!/usr/bin/env python3
"""Links an EFI test application: NAME.elf (linked at 0), NAME.map and the
file the firmware loads, NAME.efi, as the probe is linked
(tests/probe/link.py). Fails when the code or data hold an absolute
relocation: only the PE/COFF header below the first section may hold
link-time values (the loader reads them as offsets).

usage: link_app.py LD READELF OBJCOPY LDSCRIPT OUT_PREFIX INPUT...
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'probe'))
import link  # noqa: E402

HEADER_END = 0x1000


def main():
    ld, readelf, objcopy, ldscript, prefix, *inputs = sys.argv[1:]
    return link.link(ld, readelf, objcopy, ldscript, prefix, inputs, raw_suffix='.efi',
                     header_end=HEADER_END)


if __name__ == '__main__':
    sys.exit(main())
