#!/usr/bin/env python3
"""The build's kernel settings, through scripts/build.sh --images in a
build directory of the test's own.

  kernel_choice.py SOURCE_DIR WORK_DIR refusals
      every bad KERNEL or KERNEL_BSS is refused with the build's own line
      naming the setting; the images of the earlier good build are gone;
      the next good build is not held back by the refused value
  kernel_choice.py SOURCE_DIR WORK_DIR not-kept
      without KERNEL the probe is the payload (and KERNEL_BSS 0), after a
      build of the same directory that wrapped a kernel; --images builds
      the shipped images alone

Each good build is checked in its shipped image: the payload decodes to the
kernel asked for and the extension table holds the bss size asked for.
"""
import os
import shutil
import struct
import subprocess
import sys

SOURCE = os.path.abspath(sys.argv[1])
WORK = os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'image'))

from check_layout import payload_problems  # noqa: E402

BUILD = os.path.join(WORK, 'build')
TARGET = os.path.join(BUILD, 'target')
# What a kernel choice leaves in the cross build's directory.
KERNEL_OUTPUTS = ('zorun.img', 'zorun.elf', 'zorun-diag.img', 'zorun-diag.elf', 'kernel.xzp')
HEADER_EXTENSION_TABLE = 0x38
BSS_WHY = 'not a size in bytes (a decimal number, or hex with 0x, of at most 32 bits)'


def u32(data, offset):
    return struct.unpack_from('<I', data, offset)[0]


def build(*settings):
    """scripts/build.sh --images with `settings`: (status, stderr)."""
    env = dict(os.environ, BUILD_DIR=BUILD, JOBS=os.environ.get('JOBS', '2'))
    r = subprocess.run(['bash', os.path.join(SOURCE, 'scripts', 'build.sh'), '--images',
                        *settings], env=env, capture_output=True, text=True)
    return r.returncode, r.stderr


def built_problems(what, kernel, bss):
    """What is wrong with the shipped image of a good build of `kernel`
    (bytes) with bss size `bss`."""
    path = os.path.join(TARGET, 'zorun.img')
    if not os.path.exists(path):
        return [f'{what}: no zorun.img']
    data = open(path, 'rb').read()
    table = u32(data, HEADER_EXTENSION_TABLE)
    _, problems = payload_problems(data, u32(data, table + 8), kernel)
    if u32(data, table + 12) != bss:
        problems.append(f'extension table bss {u32(data, table + 12):#x}, expected {bss:#x}')
    return [f'{what}: {p}' for p in problems]


def good_build(what, kernel_file, bss_text, bss):
    settings = ([f'-DKERNEL={kernel_file}'] if kernel_file else []) + \
        ([f'-DKERNEL_BSS={bss_text}'] if bss_text is not None else [])
    status, err = build(*settings)
    if status != 0:
        return [f'{what}: build.sh {" ".join(settings)} failed ({status}):\n{err[-3000:]}']
    kernel_file = kernel_file or os.path.join(TARGET, 'probe.bin')
    if not os.path.exists(kernel_file):
        return [f'{what}: no {kernel_file}, so the payload cannot be the probe']
    return built_problems(what, open(kernel_file, 'rb').read(), bss)


def fixtures():
    """A kernel of our own (any bytes will do as a payload), an empty file
    and a directory."""
    os.makedirs(WORK, exist_ok=True)
    kernel = os.path.join(WORK, 'kernel.bin')
    with open(kernel, 'wb') as f:
        f.write(bytes((i * 7 + (i >> 9)) & 0xff for i in range(96 * 1024)))
    empty = os.path.join(WORK, 'empty.bin')
    open(empty, 'wb').close()
    directory = os.path.join(WORK, 'a-directory')
    os.makedirs(directory, exist_ok=True)
    return kernel, empty, directory


def refusals():
    kernel, empty, directory = fixtures()
    missing = os.path.join(WORK, 'no-such-kernel.bin')
    # (setting, value, why)
    rows = [
        ('KERNEL', empty, 'the file is empty'),
        ('KERNEL', missing, 'no such file'),
        ('KERNEL', directory, 'a directory, not a kernel image file'),
        ('KERNEL_BSS', 'abc', BSS_WHY),
        ('KERNEL_BSS', '-5', BSS_WHY),
        ('KERNEL_BSS', 'boot_image_end', BSS_WHY),
        ('KERNEL_BSS', '', BSS_WHY),
        ('KERNEL_BSS', '0x100000000', BSS_WHY),
        ('KERNEL_BSS', '4294967296', BSS_WHY),
        ('KERNEL_BSS', '12345678901234567890123', BSS_WHY),
    ]
    # Good builds between the rows, each leaving images a refusal must
    # remove, in turn with the kernel (the accepted forms of KERNEL_BSS) and
    # without it: (KERNEL, KERNEL_BSS text or None, the value it means).
    goods = [
        (kernel, '0x5aea8', 0x5aea8),
        (None, None, 0),
        (kernel, '4096', 4096),
        (None, None, 0),
        (kernel, '010', 10),  # decimal, not octal
        (kernel, '0XFFFFFFFF', 0xffffffff),
        (None, None, 0),
        (kernel, '4294967295', 0xffffffff),
        (kernel, '0', 0),
        (None, None, 0),
        (kernel, '0x0000000000001', 1),
    ]
    problems = good_build('first build', *goods[0])
    for (setting, value, why), good in zip(rows, goods[1:]):
        case = f'{setting}={value!r}'
        status, err = build(f'-D{setting}={value}')
        expected = f'build: {setting}={value}: {why}'
        if status == 0:
            problems.append(f'{case}: accepted')
        elif err.strip().splitlines() != [expected]:
            problems.append(f'{case}: said {err.strip()[-600:]!r}, expected {expected!r}')
        left = [f for f in KERNEL_OUTPUTS if os.path.exists(os.path.join(TARGET, f))]
        if left:
            problems.append(f'{case}: left {", ".join(left)} of the earlier build')
        problems += good_build(f'the good build after {case}', *good)
    return problems


def only_the_images():
    """--images built the shipped images and nothing else of the cross
    build (no test variant, no probe when a kernel is given), and no host
    program."""
    images = sorted(f for f in os.listdir(TARGET) if f.endswith(('.img', '.bin', '.efi')))
    hosts = [os.path.join(top, f) for top, _, files in os.walk(BUILD) if TARGET not in top
             for f in files if os.access(os.path.join(top, f), os.X_OK) and '.' not in f]
    problems = []
    if images != ['zorun-diag.img', 'zorun.img']:
        problems.append(f'--images built {", ".join(images)}')
    if hosts:
        problems.append(f'--images built host programs: {", ".join(sorted(hosts)[:5])}')
    return problems


def not_kept():
    kernel, _, _ = fixtures()
    problems = good_build('a KERNEL build', kernel, '0x1000', 0x1000)
    problems += only_the_images()
    problems += good_build('the build without KERNEL after it', None, None, 0)
    problems += good_build('a KERNEL build again', kernel, '0x2000', 0x2000)
    problems += good_build('KERNEL without KERNEL_BSS after it', kernel, None, 0)
    problems += good_build('KERNEL_BSS without KERNEL after it', None, '0x3000', 0x3000)
    return problems


def main():
    mode = sys.argv[3]
    shutil.rmtree(WORK, ignore_errors=True)
    problems = {'refusals': refusals, 'not-kept': not_kept}[mode]()
    if problems:
        print('\n'.join('FAIL ' + p for p in problems))
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    print(f'kernel choice ({mode}): every case as expected')
    return 0


if __name__ == '__main__':
    sys.exit(main())
