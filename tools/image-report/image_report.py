#!/usr/bin/python3
"""Reports the image's overhead: bytes of code and read-only data in front
of the payload (decoder and device-tree library included); the code,
read-only data and read/write data of each part (hand-written routines, the
decompressor's compiled code, the UEFI stub, the XZ decoder, libfdt); and
the payload against `xz -9e --arm` of the same kernel. A benchmark: figures,
no verdict.

  image_report.py IMAGE.elf KERNEL
"""
import argparse
import lzma
import os
import re
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('elf', metavar='IMAGE.elf')
    ap.add_argument('kernel', metavar='KERNEL', help='the kernel image file the payload holds')
    args = ap.parse_args()
    elf, kernel = args.elf, args.kernel
    sym = {}
    out = subprocess.run(['arm-none-eabi-nm', '-S', '--defined-only', elf], check=True,
                         capture_output=True, text=True).stdout
    sizes = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4:
            sym[f[3]] = int(f[0], 16)
            sizes[f[3]] = int(f[1], 16)
        elif len(f) == 3:
            sym[f[2]] = int(f[0], 16)
    payload = sym['boot_payload_end'] - sym['boot_payload_start']
    before = sym['boot_payload_start'] - 0x1000
    img = elf[:-4] + '.img'
    print(f'image file                      {os.path.getsize(img):>10,} bytes')
    print(f'code + read-only data (0x1000 to payload) {before:>10,} bytes')

    # Per-origin breakdown from the link map: code, read-only data and
    # read/write data of each part.
    mp = elf[:-4] + '.map'
    groups = {g: {'code': 0, 'rodata': 0, 'data': 0}
              for g in ('libfdt', 'xz decoder', 'boot (compiled)', 'stub', 'hand-written',
                        'runtime/libgcc')}
    if os.path.exists(mp):
        for m in re.finditer(r'^ (\.text\S*|\.rodata\S*|\.data\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)',
                             open(mp).read().split('Linker script and memory map', 1)[-1],
                             re.M):
            name, size, obj = m.group(1), int(m.group(3), 16), m.group(4)
            kind = 'code' if name.startswith('.text') else \
                'rodata' if name.startswith('.rodata') else 'data'
            if 'libfdt' in obj:
                g = 'libfdt'
            elif '/lib/xz/' in obj or 'xz_' in os.path.basename(obj):
                g = 'xz decoder'
            elif 'zorun_stub' in obj or '/stub/' in obj:
                g = 'stub'
            elif obj.endswith('.S.o') or '.text.boot' in name:
                g = 'hand-written'
            elif 'zorun_boot_c' in obj or 'hook' in obj:
                g = 'boot (compiled)'
            else:
                g = 'runtime/libgcc'
            groups[g][kind] += size
        print(f'  {"":<24} {"code":>8} {"rodata":>8} {"r/w data":>8} {"total":>9}')
        for g, v in groups.items():
            total = v['code'] + v['rodata']
            print(f'  {g:<24} {v["code"]:>8,} {v["rodata"]:>8,} {v["data"]:>8,} {total:>9,}'
                  ' (code + rodata)')

    data = open(kernel, 'rb').read()
    ref = lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32, filters=[
        {'id': lzma.FILTER_ARM}, {'id': lzma.FILTER_LZMA2, 'preset': 9 | lzma.PRESET_EXTREME}])
    print(f'kernel                          {len(data):>10,} bytes')
    print(f'payload (stream + size word)    {payload:>10,} bytes')
    print(f'xz -9e --arm of the kernel      {len(ref) + 4:>10,} bytes (+ size word)')
    print(f'payload / xz -9e --arm          {payload / (len(ref) + 4):>10.4f}')


if __name__ == '__main__':
    main()
