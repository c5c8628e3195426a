"""The boot decompressor's heap on real firmware (edk2 AAVMF32, see
edk2.py): it lies in the 64 KiB beyond the image's pages, outside the
image's size, and is written after boot services end, so the stub must keep
everything it hands to the kernel out of it.

initrd-loader.efi starts the image as a boot manager would, with a RAM disk
through LoadFile2, and sets what lies right behind the image ("behind=",
see tests/efi/initrd_loader.cpp): free memory, the highest there is (where
the stub's page allocations land first unless it takes the heap's pages:
it does, and the boot runs in place), another application's data (where
the stub's own pool records could land), a block of loader code, or
another loaded image, whose code edk2 maps read-only (where the decoder's
first writes would fault after boot services end). In the last three the
stub copies the image into a block of its own that holds the heap too and
boots from there: the kernel is entered by the copy's decompressor, whose
stack pointer the probe reports.
"""
import zlib

import edk2

TIMEOUT = 60
PAGE = 0x1000
HEAP = 0x10000
OPTIONS = 'console=ttyAMA0 efi=debug'
PREFIX = 'EFI stub: '
REFUSED = PREFIX + 'ERROR: Failed to reserve the decompressor heap behind the image'
LOADER_CODE = 1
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


class Placement:
    """Where the loader put the image and what it put behind it, and where
    the decompressor ran: the image's stack end lies at a fixed offset of
    its first byte, and the probe reports the stack pointer the
    decompressor left."""

    def __init__(self, ctx, result):
        sym = ctx.symbols('zorun')
        self.stack_end, self.extent = sym['boot_stack_end'], sym['boot_heap_limit']
        console = result.console
        self.base, self.size = _loader_line(console, 'base'), _loader_line(console, 'image_size')
        self.block = _loader_line(console, 'behind')
        self.block_bytes = (_loader_line(console, 'pages') or 0) * PAGE
        # The old heap's pages, right behind the image's.
        self.heap = ((self.base + self.size + PAGE - 1) & ~(PAGE - 1)
                     if self.base is not None and self.size is not None else None)
        sp = result.probe.keys.get('sp')
        self.runner = sp - self.stack_end if sp is not None else None

    def heaps(self):
        """(start, end) of the heap the decompressor used, and of the
        original's heap pages when that was another."""
        spans = [(self.heap, self.heap + HEAP)]
        if self.runner is not None and self.runner != self.base:
            spans.append((self.runner + self.stack_end, self.runner + self.extent))
        return spans


def _run(ctx, behind):
    volume = {'initrd-loader.efi': ctx.file('initrd-loader.efi'),
              'zorun.efi': ctx.file('zorun.img'), 'rd.img': RAM_DISK}
    result = edk2.run_edk2(files=volume, devices=['virtio-rng-pci'], timeout=TIMEOUT,
                           shell=[f'\\initrd-loader.efi behind={behind} rd.img zorun.efi '
                                  f'{OPTIONS}'])
    problems = []
    where = Placement(ctx, result)
    if where.base is None or where.size is None or not where.block:
        return result, None, ['the loader did not say where the image and the block lie']
    # What the scenario is about: the block lies right behind the image.
    if where.block != where.heap:
        problems.append(f'the block lies at {where.block:#x}, not right behind the image '
                        f'({where.base:#x} + {where.size:#x}): the firmware placed them '
                        'otherwise')
    return result, where, problems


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


def _check_records(result, where, problems):
    """Every record intact after the hand-over, and none in a heap."""
    k = result.probe.keys
    if not result.probe.entered:
        problems.append('the probe kernel was not entered')
        return
    if result.probe.verdict != 'PASS':
        problems.append(f'probe verdict {result.probe.verdict} {result.probe.why}')
    for name, start, size in _handed_over(result):
        if start is None or size is None:
            problems.append(f'the kernel got no {name}')
            continue
        for low, high in where.heaps():
            if start < high and low < start + size:
                problems.append(f'the {name} at {start:#x} (+{size:#x}) lies in the heap at '
                                f'{low:#x}')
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


def _kernel_address(console):
    """The kernel address the stub reserved ("image addr == ..." under
    efi=debug)."""
    for line in console.splitlines():
        if 'image addr == ' in line:
            return int(line.split('image addr == ')[1].split(',')[0], 0)
    return None


def _check_in_place(result, where, problems):
    """The decompressor ran in the image where the firmware loaded it."""
    if where.runner != where.base:
        problems.append(f'the decompressor left sp {result.probe.keys.get("sp")}, not the '
                        f'image\'s stack end {where.base + where.stack_end:#x}')


def _check_moved(result, where, problems):
    """The kernel was entered by the decompressor of a copy of the image in
    a loader-code block of its own, clear of the image and of what lies
    behind it; the kernel still runs at the address the stub reserved."""
    k = result.probe.keys
    copy = where.runner
    if REFUSED in result.console:
        problems.append('the boot was refused')
    if copy is None or copy == where.base:
        problems.append(f'the decompressor ran in place (sp {k.get("sp")}), not in a copy')
        return
    if copy % PAGE:
        problems.append(f'the copy at {copy:#x} (sp {k["sp"]:#x}) is not page-aligned')
    spans = [('the image and its heap pages', where.base, where.heap + HEAP),
             ('the loader\'s block', where.block, where.block + where.block_bytes)]
    for name, low, high in spans:
        if copy < high and low < copy + where.extent:
            problems.append(f'the copy at {copy:#x} (+{where.extent:#x}) overlaps {name} '
                            f'[{low:#x}, {high:#x})')
    if k.get('efi_at_sp_type') != LOADER_CODE:
        problems.append(f'the copy lies in memory of type {k.get("efi_at_sp_type")}, '
                        'not loader code')
    kernel = _kernel_address(result.console)
    if kernel is None or k.get('pc') != kernel:
        problems.append(f'the kernel runs at {k.get("pc")}, the stub reserved {kernel}')


def _fail(problems, result):
    return problems + [result.describe()] if problems else []


def free_behind(ctx):
    result, where, problems = _run(ctx, 'free')
    if where is not None:
        _check_records(result, where, problems)
        _check_in_place(result, where, problems)
    return _fail(problems, result)


def _moved_behind(ctx, behind):
    result, where, problems = _run(ctx, behind)
    if where is not None:
        _check_records(result, where, problems)
        _check_moved(result, where, problems)
    return _fail(problems, result)


def loader_code_behind(ctx):
    return _moved_behind(ctx, 'loader-code')


def loader_data_behind(ctx):
    return _moved_behind(ctx, 'loader-data')


def image_behind(ctx):
    return _moved_behind(ctx, 'image')


SCENARIOS = [
    {'name': 'edk2_heap_free_behind_image', 'timeout': TIMEOUT, 'run': free_behind,
     'doc': 'the highest free memory lies right behind the image: the heap\'s pages are taken '
            'first, and the tree, the RAM disk, the boot memory map and every table reach the '
            'kernel intact, none of them in the heap'},
    {'name': 'edk2_heap_behind_loader_code', 'timeout': TIMEOUT, 'run': loader_code_behind,
     'doc': 'a block of loader code right behind the image (code may be mapped read-only): '
            'the boot goes on in a copy of the image, everything intact'},
    {'name': 'edk2_heap_behind_loader_data', 'timeout': TIMEOUT, 'run': loader_data_behind,
     'doc': 'another application\'s data right behind the image: the boot goes on in a copy '
            'of the image whose block holds the heap, everything intact and outside both '
            'heaps, the kernel at its reserved address'},
    {'name': 'edk2_heap_behind_image', 'timeout': TIMEOUT, 'run': image_behind,
     'doc': 'another loaded image right behind the image, its code mapped read-only by edk2 '
            '(the decoder faulted there when the heap was left in place): the boot goes on '
            'in a copy of the image'},
]
