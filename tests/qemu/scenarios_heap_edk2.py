"""The boot decompressor's heap on real firmware (edk2 AAVMF32, see
edk2.py): it lies in the 64 KiB beyond the image's pages, outside the
image's size, and is written after boot services end, so the stub must keep
everything it hands to the kernel out of it.

initrd-loader.efi starts the image as a boot manager would, with a RAM disk
through LoadFile2, and sets what lies right behind the image ("behind=",
see tests/efi/initrd_loader.cpp): free memory, the highest there is (where
the stub's page allocations land first unless it takes the heap's pages),
another application's code (dead once boot services end: left to it), or
another application's data (where the stub's own pool records could land:
the boot is refused).
"""
import zlib

import edk2

TIMEOUT = 60
PAGE = 0x1000
HEAP = 0x10000
OPTIONS = 'console=ttyAMA0 efi=debug'
PREFIX = 'EFI stub: '
REFUSED = PREFIX + 'ERROR: Failed to reserve the decompressor heap behind the image'
OUT_OF_RESOURCES = 0x80000009
CPSR_MODE = 0x1f
MODE_SVC = 0x13
SCTLR_M = 0x1
# RAM-disk bytes: 15 pages, about what is left of a 64 KiB block once the
# decompressor's working memory (about 30 KB from the heap's start) is
# taken, so that a RAM disk placed at the top of the heap's pages reaches
# into what the decoder writes.
RAM_DISK = bytes(range(256)) * 234


def _loader_line(console, key):
    """The value of `key=` on the loader's console lines."""
    for line in console.splitlines():
        if line.startswith('initrd-loader:') and f' {key}=' in line:
            return int(line.split(f' {key}=')[1].split()[0], 0)
    return None


def _run(ctx, behind):
    volume = {'initrd-loader.efi': ctx.file('initrd-loader.efi'),
              'zorun.efi': ctx.file('zorun.img'), 'rd.img': RAM_DISK}
    result = edk2.run_edk2(files=volume, devices=['virtio-rng-pci'], timeout=TIMEOUT,
                           shell=[f'\\initrd-loader.efi behind={behind} rd.img zorun.efi '
                                  f'{OPTIONS}'])
    problems = []
    base, size = _loader_line(result.console, 'base'), _loader_line(result.console, 'image_size')
    block = _loader_line(result.console, 'behind')
    if base is None or size is None or not block:
        return result, None, ['the loader did not say where the image and the block lie']
    heap = (base + size + PAGE - 1) & ~(PAGE - 1)
    # What the scenario is about: the block lies right behind the image.
    if block != heap:
        problems.append(f'the block lies at {block:#x}, not right behind the image '
                        f'({base:#x} + {size:#x}): the firmware placed them otherwise')
    return result, heap, problems


def _handed_over(result):
    """(name, start, bytes) of everything the kernel received."""
    k = result.probe.keys
    spans = [('device tree', k.get('r2'), k.get('dtb_size')),
             ('kernel reservation', k.get('efi_at_pc_phys'),
              (k.get('efi_at_pc_pages') or 0) * PAGE),
             ('RAM disk', k.get('efi_initrd_base'), k.get('efi_initrd_size')),
             ('boot memory map', k.get('efi_bootmap_addr'),
              24 + (k.get('efi_bootmap_buff_size') or 0))]
    for table, size in (('cpu_state', 16), ('initrd', 16), ('memreserve', 16), ('seed', 32)):
        spans.append((f'{table} table', k.get(f'efi_{table}_addr'), size))
    return spans


def _check_records(result, heap, problems):
    """Every record intact after the hand-over, and none in the heap."""
    k = result.probe.keys
    if not result.probe.entered:
        problems.append('the probe kernel was not entered')
        return
    if result.probe.verdict != 'PASS':
        problems.append(f'probe verdict {result.probe.verdict} {result.probe.why}')
    for name, start, size in _handed_over(result):
        if start is None or size is None:
            problems.append(f'the kernel got no {name}')
        elif start < heap + HEAP and heap < start + size:
            problems.append(f'the {name} at {start:#x} (+{size:#x}) lies in the heap at '
                            f'{heap:#x}')
    if k.get('efi_mmap_ok') != 1 or not k.get('efi_mmap_runtime'):
        problems.append(f'boot memory map: ok={k.get("efi_mmap_ok")}, '
                        f'{k.get("efi_mmap_runtime")} runtime descriptors')
    entry, exit_ = k.get('efi_cpu_state_entry_cpsr'), k.get('efi_cpu_state_exit_cpsr')
    if entry is None or exit_ is None or entry & CPSR_MODE != MODE_SVC or \
            exit_ & CPSR_MODE != MODE_SVC:
        problems.append(f'processor-state table: CPSR {entry} at entry, {exit_} at the exit')
    for word in ('entry_control', 'exit_control'):
        value = k.get(f'efi_cpu_state_{word}')
        if value is None or not value & SCTLR_M:
            problems.append(f'processor-state table: {word} {value} (edk2 runs with the MMU on)')
    for field in ('size', 'count', 'next'):
        if k.get(f'efi_memreserve_{field}') != 0:
            problems.append(f'memory-reservation table: {field} {k.get(f"efi_memreserve_{field}")}')
    size, crc = k.get('efi_initrd_size'), k.get('efi_initrd_crc32')
    if size != len(RAM_DISK) or crc != zlib.crc32(RAM_DISK):
        problems.append(f'RAM disk of {size} bytes, CRC-32 {crc}; expected {len(RAM_DISK)} '
                        f'bytes, {zlib.crc32(RAM_DISK):#x}')
    if k.get('efi_seed_size') != 32:
        problems.append(f'seed table size {k.get("efi_seed_size")}')


def _fail(problems, result):
    return problems + [result.describe()] if problems else []


def free_behind(ctx):
    result, heap, problems = _run(ctx, 'free')
    if heap is not None:
        _check_records(result, heap, problems)
    return _fail(problems, result)


def loader_code_behind(ctx):
    result, heap, problems = _run(ctx, 'loader-code')
    if heap is not None:
        if REFUSED in result.console:
            problems.append('the boot was refused over another application\'s code')
        _check_records(result, heap, problems)
    return _fail(problems, result)


def loader_data_behind(ctx):
    result, heap, problems = _run(ctx, 'loader-data')
    lines = [l.rstrip() for l in result.console.splitlines() if l.startswith(PREFIX)]
    if lines != [REFUSED]:
        problems.append(f'the stub said {lines}, expected only {REFUSED!r}')
    returned = _loader_line(result.console, 'returned')
    if returned != OUT_OF_RESOURCES:
        problems.append(f'the image returned {returned}, expected {OUT_OF_RESOURCES:#x}')
    if _loader_line(result.console, 'calls') != 0:
        problems.append('the RAM disk was read although the boot was refused at once')
    if result.probe.entered:
        problems.append('the kernel was entered')
    return _fail(problems, result)


SCENARIOS = [
    {'name': 'edk2_heap_free_behind_image', 'timeout': TIMEOUT, 'run': free_behind,
     'doc': 'the highest free memory lies right behind the image: the heap\'s pages are taken '
            'first, and the tree, the RAM disk, the boot memory map and every table reach the '
            'kernel intact, none of them in the heap'},
    {'name': 'edk2_heap_behind_loader_code', 'timeout': TIMEOUT, 'run': loader_code_behind,
     'doc': 'another application\'s code right behind the image is dead once boot services '
            'end: the boot goes on, everything intact'},
    {'name': 'edk2_heap_behind_loader_data', 'timeout': TIMEOUT, 'run': loader_data_behind,
     'doc': 'another application\'s data right behind the image: the boot is refused with '
            'its message and EFI_OUT_OF_RESOURCES before anything else'},
]
