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
import os
import shutil
import sys
import tempfile
import zlib

import edk2
import harness
import uefi_handover
import uefi_run

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, '..', 'cache_table'))
sys.path.insert(0, os.path.join(_HERE, '..', 'dtb'))
import clean_walk  # noqa: E402
import stack_guard_watch as guard  # noqa: E402

TIMEOUT = 60
PAGE = 0x1000
HEAP = 0x10000
OPTIONS = 'console=ttyAMA0 efi=debug'
PREFIX = uefi_run.STUB_PREFIX
REFUSED = PREFIX + 'ERROR: Failed to reserve the decompressor heap behind the image'
LOADER_CODE = 1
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


def _volume(ctx, image=None):
    """The loader's volume: the loader, zorun.img (or `image`) and the RAM disk."""
    return {'initrd-loader.efi': ctx.file('initrd-loader.efi'),
            'zorun.efi': image or ctx.file('zorun.img'), 'rd.img': RAM_DISK}


def _loader_command(behind):
    return f'\\initrd-loader.efi behind={behind} rd.img zorun.efi {OPTIONS}'


def _run(ctx, behind):
    result = edk2.run_edk2(files=_volume(ctx), devices=['virtio-rng-pci'], timeout=TIMEOUT,
                           shell=[_loader_command(behind)])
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


def _check_records(result, where, problems):
    """Every record intact after the hand-over, and none in a heap."""
    k = result.probe.keys
    if not result.probe.entered:
        problems.append('the probe kernel was not entered')
        return
    if result.probe.verdict != 'PASS':
        problems.append(f'probe verdict {result.probe.verdict} {result.probe.why}')
    for name, start, size in uefi_handover.handed_over(k):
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
    if entry is None or exit_ is None or entry & harness.PSR_MODE_MASK != harness.PSR_MODE_SVC or \
            exit_ & harness.PSR_MODE_MASK != harness.PSR_MODE_SVC:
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


def free_behind(ctx):
    result, where, problems = _run(ctx, 'free')
    if where is not None:
        _check_records(result, where, problems)
        _check_in_place(result, where, problems)
    return result.described(problems)


def _moved_behind(ctx, behind):
    result, where, problems = _run(ctx, behind)
    if where is not None:
        _check_records(result, where, problems)
        _check_moved(result, where, problems)
    return result.described(problems)


def loader_code_behind(ctx):
    return _moved_behind(ctx, 'loader-code')


def loader_data_behind(ctx):
    return _moved_behind(ctx, 'loader-data')


def image_behind(ctx):
    return _moved_behind(ctx, 'image')


# ------------------------------------------------------------ under gdb
#
# The same run as edk2_heap_behind_loader_data, twice: once to learn where
# the firmware puts the image and the copy (edk2 places them identically
# in identical runs), once under gdb.

GDB_TIMEOUT = 150
IMAGE_MAGIC_OFFSET, IMAGE_MAGIC = 0x24, 0x016f2818
# Cortex-A15: CTR.DminLine 4, 16 words.
A15_LINE = 64
MAX_STOPS = 5000


def _gdb_run(ctx, behind, watch, image=None):
    """The loader's run of _run under gdb (no keys: the firmware's waits run
    out), of zorun.img or `image`: watch(argv, stem) runs it under gdb and
    returns (records, QemuResult)."""
    root = tempfile.mkdtemp(prefix='zorun-heap-', dir=ctx.scratch_dir)
    try:
        argv = edk2.prepare_run(root, files=_volume(ctx, image), shell=[_loader_command(behind)],
                                devices=['virtio-rng-pci'])
        return watch(argv, os.path.join(root, 'gdb'))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def _moved_placement(ctx, behind):
    """(Placement, problems) of a first, plain run that must have moved."""
    result, where, problems = _run(ctx, behind)
    if where is not None:
        _check_moved(result, where, problems)
    return where, result.described(problems)


def copy_made_visible(ctx):
    """Driven under gdb: before the image goes on in its copy, the step
    cleans every data-cache line of the copy's code (from its .text to the
    extension table, by the smallest line CTR gives) to the point of
    unification, then invalidates the instruction cache and the branch
    predictor, and only then calls the copy's continuation, at its running
    address plus the copy's offset. QEMU models no cache: the operations
    are what is checked."""
    where, problems = _moved_placement(ctx, 'loader-data')
    if problems:
        return problems
    elf = ctx.file('zorun.elf')
    sym = ctx.symbols('zorun')
    step = sym['stub_call_in_copy']

    def one(pattern):
        found = clean_walk.instruction_addresses(elf, 'stub_call_in_copy', pattern)
        if len(found) != 1:
            raise ValueError(f'stub_call_in_copy holds {len(found)} of {pattern!r}')
        return where.base + found[0]
    base, copy = where.base, where.runner
    points = {'step': base + step,
              'clean': one(r'mcr\s+15, 0, r0, cr7, cr11, \{1\}'),
              'icache': one(r'mcr\s+15, 0, r0, cr7, cr5, \{0\}'),
              'predictor': one(r'mcr\s+15, 0, r0, cr7, cr5, \{6\}'),
              'jump': one(r'blx\s+r2'),
              'continuation': copy + sym['stub_boot_in_copy']}
    # The image's own addresses are hit by the firmware's code before the
    # image is there: stops count only once its magic word is in place.
    stops, result = _gdb_run(ctx, 'loader-data', lambda argv, stem: harness.watch_stops(
        argv, stem, points, 'continuation', ('pc', 'r0', 'r1', 'r2', 'r3'), GDB_TIMEOUT - 30,
        MAX_STOPS, gate=(base + IMAGE_MAGIC_OFFSET, IMAGE_MAGIC)))
    # The firmware runs with interrupts open: one taken at a breakpoint
    # returns to the same instruction, which stops there a second time
    # with the same registers before it has run once.
    records = [r for i, r in enumerate(stops) if i == 0 or r != stops[i - 1]]
    events = [r['at'] for r in records]
    for r in records:
        if r['at'] in ('error', 'too-many-stops', 'none'):
            return [f'gdb: {r}']
    offset = (copy - base) & 0xffffffff
    steps = [r for r in records if r['at'] == 'step']
    if len(steps) != 1 or steps[0]['r0'] != offset:
        problems.append(f'the step was called {len(steps)} times, first with offset '
                        f'{steps[0]["r0"]:#x} (expected {offset:#x})' if steps else
                        'the step was not called')
    first, end = copy + sym['boot_text_start'], copy + sym['boot_image_extension_table']
    expected = list(range(first & ~(A15_LINE - 1), end, A15_LINE))
    cleans = [r['r0'] for r in records if r['at'] == 'clean']
    if cleans != expected:
        problems.append(f'{len(cleans)} lines cleaned from {cleans[0] if cleans else 0:#x} to '
                        f'{cleans[-1] if cleans else 0:#x}; expected {len(expected)} lines of '
                        f'{A15_LINE} bytes over the copy\'s code [{first:#x}, {end:#x})')
    tail = [e for e in events if e not in ('step', 'clean')]
    if tail != ['icache', 'predictor', 'jump', 'continuation']:
        problems.append(f'after the cleans: {tail}, expected the instruction cache, the '
                        'branch predictor, the jump and the continuation')
    if events and events.index('icache') < len(events) - 1 - events[::-1].index('clean'):
        problems.append('the instruction cache was invalidated before the last clean')
    jumps = [r for r in records if r['at'] == 'jump']
    target = copy + sym['stub_boot_in_copy']
    if jumps and jumps[0]['r2'] != target:
        problems.append(f'the step jumps to {jumps[0]["r2"]:#x}, not the copy\'s continuation '
                        f'{target:#x}')
    print(f'image at {base:#x}, copy at {copy:#x}: {len(cleans)} lines cleaned')
    if result is None or result.probe().verdict != 'PASS':
        problems.append('the probe kernel did not pass after the walk')
    return problems


def _watch_copy(ctx, image=None):
    """The guard watch over the moved boot of zorun.img (or a faulty copy of
    it, placed the same): problems and the counts of libfdt's reads."""
    where, problems = _moved_placement(ctx, 'loader-data')
    if problems:
        return problems, None
    layout = guard.GuardLayout(ctx, 'zorun')
    base, copy, size = where.base, where.runner, where.extent
    # The stale guard is the original's, at its running address.
    events, result = _gdb_run(ctx, 'loader-data', lambda argv, stem: guard.watch_argv(
        argv, stem, layout, copy, GDB_TIMEOUT - 30, stop_text=None, boot=image is None,
        link_guard=base + layout.guard), image)

    def reads_the_original(pc):
        # The original reads its guard only as the bytes it copies.
        return copy <= pc < copy + size or (base <= pc < base + size and
                                            layout.in_libfdt(pc - base))
    problems, counts = guard.judge(events, layout, copy, stale=base + layout.guard,
                                   reads_stale=reads_the_original)
    if image is None and (result is None or result.probe().verdict != 'PASS'):
        problems.append('the probe kernel did not pass after the watch')
    return problems, dict(counts, base=base, copy=copy)


def guard_in_copy(ctx):
    """The guard watch (stack_guard_watch.py) over the moved boot: libfdt,
    which runs only in the copy, reads its canary through the copy's slot,
    which holds the copy's guard on every read (set again in the copy: the
    copied slot names the original's); the original's guard is never read
    by the copy, nor by libfdt anywhere."""
    problems, counts = _watch_copy(ctx)
    if counts is not None:
        print(f"image at {counts['base']:#x}, copy at {counts['copy']:#x}: libfdt read the "
              f"slot {counts['slot_reads']} times and the guard {counts['guard_reads']} times")
    return problems


def guard_in_copy_catches_stale_slot(ctx):
    """A copy of the image whose continuation does not set the slot again
    (the copied slot still names the original's guard) fails the watch."""
    calls = clean_walk.instruction_addresses(ctx.file('zorun.elf'), 'stub_boot_in_copy',
                                             r'\bbl\s.*<rt_fdt_stack_guard_set>')
    if len(calls) != 1:
        return [f'stub_boot_in_copy calls the slot setter {len(calls)} times']
    data = bytearray(open(ctx.file('zorun.img'), 'rb').read())
    data[calls[0]:calls[0] + 4] = guard.A32_NOP.to_bytes(4, 'little')
    faulty = ctx.write('zorun-stale-slot.img', bytes(data))
    problems, _ = _watch_copy(ctx, faulty)
    if not any('libfdt read the guard' in p for p in problems):
        return [f'the watch missed the stale slot: {problems or "no problem"}']
    return []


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
    {'name': 'edk2_heap_copy_made_visible', 'timeout': GDB_TIMEOUT, 'run': copy_made_visible,
     'doc': copy_made_visible.__doc__},
    {'name': 'edk2_heap_stack_guard_in_copy', 'timeout': GDB_TIMEOUT, 'run': guard_in_copy,
     'doc': guard_in_copy.__doc__},
    {'name': 'edk2_heap_stack_guard_in_copy_catches_stale_slot', 'timeout': GDB_TIMEOUT,
     'run': guard_in_copy_catches_stale_slot, 'doc': guard_in_copy_catches_stale_slot.__doc__},
]
