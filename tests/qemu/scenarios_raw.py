"""The raw road: placements at the boundaries of the move decision, entry
states, r2 forms, the image at address 0, the realistic 15 MB payload, and
the halts of the diagnostic build.

Whether the image moved is read from memory: the probe prints the words the
tree's /chosen "probe,peek" property names. A copy that ran leaves the CRC-32
table (entry 1 = 0x77073096) in its own zero-initialised data; the original's
never gets it when the image moved away (it stays zero, or the copy lands on
it).
"""
import os
import struct
import sys

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'hyp'))
import handover_watch  # noqa: E402

VIRT_RAM = 0x40000000
VIRT_RAM_SIZE = 0x20000000
BANNER = ['Uncompressing Zorun...', ' done, booting the kernel.\n']
IMAGE = 'zorun-diag'
CRC_ENTRY_1 = 0x77073096
CRC_ENTRY_1_OFFSET = 16 + 4      # zero data: four words, then the CRC-32 table
SHIM_ADDR = VIRT_RAM + 0x1f000000
TREE_ADDR = VIRT_RAM + 0x1f100000
# The RAM start the placement tree announces (its usable range starts here),
# so the kernel goes to KERNEL; the image is placed around it.
PLACED_RAM = VIRT_RAM + 0x04000000
KERNEL = PLACED_RAM + 0x8000


def tree(peeks=(), ram=VIRT_RAM, ram_size=VIRT_RAM_SIZE, usable=None):
    usable_prop = ''
    if usable is not None:
        usable_prop = f'zorun,usable-memory-range = <{usable[0]:#x} {usable[1]:#x}>;'
    peek_prop = ''
    if peeks:
        peek_prop = 'probe,peek = <' + ' '.join(f'{p:#x}' for p in peeks) + '>;'
    return f'''/dts-v1/;
/ {{
    #address-cells = <1>;
    #size-cells = <1>;
    model = "zorun raw-road test";
    chosen {{ {usable_prop} {peek_prop} }};
    memory@{ram:x} {{ device_type = "memory"; reg = <{ram:#x} {ram_size:#x}>; }};
}};
'''


class Layout:
    """Offsets of the diagnostic image, from its symbols."""

    def __init__(self, ctx):
        s = ctx.symbols(IMAGE)
        self.stack_end = s['boot_stack_end']
        self.image_end = s['boot_image_end']
        self.fixup = s['boot_fixup_and_unpack']
        self.restart = s['boot_check_overlap_and_relocate']
        self.kernel_size = ctx.size('probe.bin')

    def heap_gap_end(self, a):
        """Heap end + 0x4000 for the image at a."""
        return a + self.stack_end + 0x10000 + 0x4000

    def copy_offset(self, a, kernel):
        dest = (kernel + self.kernel_size + 0x900) & ~0xff
        return dest - ((a + self.restart) & ~31)

    def crc_word(self, a):
        return a + self.image_end + CRC_ENTRY_1_OFFSET


def placed(name, doc, place, moves):
    """A scenario with the image at place(layout) and the kernel at KERNEL."""

    def loads(ctx):
        lay = Layout(ctx)
        a = place(lay)
        peeks = [lay.crc_word(a)]
        if moves:
            peeks.append(lay.crc_word(a) + lay.copy_offset(a, KERNEL))
        dtb = ctx.dtb(tree(peeks, usable=(PLACED_RAM, 0x10000000)))
        return [(IMAGE + '.img', a), (dtb, TREE_ADDR)]

    def shim(ctx):
        a = place(Layout(ctx))
        return {'addr': SHIM_ADDR, 'entry': a, 'r1': 0x1234, 'r2': TREE_ADDR}

    def expect(ctx):
        lay = Layout(ctx)
        a = place(lay)
        e = {'pc': KERNEL, 'r0': 0, 'r1': 0x1234, 'r2': TREE_ADDR}
        here = f'peek_{lay.crc_word(a):#x}'
        if moves:
            # The original never ran its unpacking: its word is still zero, or
            # whatever part of the copy landed on it.
            e[here] = lambda v: v != CRC_ENTRY_1
            e[f'peek_{lay.crc_word(a) + lay.copy_offset(a, KERNEL):#x}'] = CRC_ENTRY_1
        else:
            e[here] = CRC_ENTRY_1
        return e

    return {'name': name, 'doc': doc, 'machine': 'virt', 'cpu': 'cortex-a15',
            'memory': '512M', 'loads': loads, 'shim': shim, 'expect': expect,
            'expect_text': BANNER}


def kernel_at_heap_gap(lay):
    # The kernel address exactly at heap end + 0x4000. The image needs only
    # word alignment on this road, and the layout makes that distance
    # 8 bytes off a multiple of 32.
    return KERNEL - 0x14000 - lay.stack_end


def kernel_end_at_fixup(lay):
    return KERNEL + lay.kernel_size - lay.fixup


SCENARIOS = [
    placed('raw_kernel_at_heap_gap_no_move',
           'kernel address = heap end + 0x4000: no move',
           kernel_at_heap_gap, moves=False),
    placed('raw_kernel_4_below_heap_gap_moves',
           'kernel address 4 bytes lower, kernel overlapping the image: the image moves',
           lambda lay: kernel_at_heap_gap(lay) + 4, moves=True),
    placed('raw_kernel_end_at_fixup_no_move',
           'kernel end = running boot_fixup_and_unpack: no move, although the kernel '
           'overwrites the header and boot_entry',
           kernel_end_at_fixup, moves=False),
    placed('raw_kernel_end_past_fixup_moves',
           'kernel end 4 bytes past boot_fixup_and_unpack: the image moves',
           lambda lay: kernel_end_at_fixup(lay) - 4, moves=True),

    {'name': 'raw_r2_zero',
     'doc': 'r2 = 0: default RAM start (the running 128 MiB boundary); r2 passed on',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'loads': [(IMAGE + '.img', VIRT_RAM + 0x2000000)],
     'shim': {'addr': SHIM_ADDR, 'entry': VIRT_RAM + 0x2000000, 'r1': 0xffffffff, 'r2': 0},
     'expect_text': BANNER,
     'expect': {'pc': VIRT_RAM + 0x8000, 'r0': 0, 'r1': 0xffffffff, 'r2': 0, 'dtb': 0}},

    {'name': 'raw_r2_tag_list',
     'doc': 'r2 = a tag list: default RAM start; the list address passed on unchanged',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'loads': lambda ctx: [(IMAGE + '.img', VIRT_RAM + 0x2000000),
                           (ctx.write('atags.bin', atag_list()), TREE_ADDR)],
     'shim': {'addr': SHIM_ADDR, 'entry': VIRT_RAM + 0x2000000, 'r1': 387, 'r2': TREE_ADDR},
     'expect_text': BANNER,
     'expect': {'pc': VIRT_RAM + 0x8000, 'r0': 0, 'r1': 387, 'r2': TREE_ADDR, 'dtb': 0}},

    {'name': 'raw_svc_interrupts_enabled',
     'doc': 'entered in SVC mode with IRQ and FIQ enabled: the kernel gets them masked',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'loads': [(IMAGE + '.img', VIRT_RAM + 0x2000000)],
     'shim': {'addr': SHIM_ADDR, 'entry': VIRT_RAM + 0x2000000, 'r1': 7, 'r2': 0,
              'cpsr': 0x13},
     'expect_text': BANNER,
     'expect': {'pc': VIRT_RAM + 0x8000, 'r1': 7,
                'cpsr': lambda v: v & 0xdf == 0xd3}},

    {'name': 'raw_at_address_zero_versatilepb',
     'doc': 'the image at 0 on a machine whose RAM starts at 0 (load offset 0: the '
            'fix-up is skipped) with its zero-initialised data pre-filled with 0xaa: '
            'the data is still cleared (the clearing runs 8 bytes past its end)',
     'machine': 'versatilepb', 'cpu': 'arm926', 'memory': '128M',
     'loads': lambda ctx: zero_image_loads(ctx),
     'shim': {'addr': 0x7f00000, 'entry': 0, 'r1': 0x183, 'r2': 0x7e00000},
     'expect_text': BANNER,
     'expect': lambda ctx: zero_image_expect(ctx)},

    {'name': 'raw_virt_padded_payload',
     'doc': 'QEMU loads the image with the 15 MB padded probe; the image moves out of '
            "the kernel's way and the probe verifies every byte of itself",
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'kernel': 'zorun-padded-diag.img', 'timeout': 240,
     'expect_text': BANNER,
     'expect': {'pc': VIRT_RAM + 0x8000, 'r0': 0, 'r1': 0xffffffff, 'pad_ok': 1,
                'pad_bytes': lambda v: v > 14_000_000}},
]

HALTS = [
    ('plain', 'Input is not in the XZ format (wrong magic bytes)'),
    ('crc64', 'Input was encoded with settings that are not supported by this XZ decoder'),
    ('truncated', 'XZ-compressed data is corrupt'),
    ('flipped', 'XZ-compressed data is corrupt'),
]
for variant, message in HALTS:
    SCENARIOS.append({
        'name': f'raw_halt_{variant}',
        'doc': f'a {variant} payload halts with its message and never enters the kernel',
        'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
        'kernel': f'zorun-halt-{variant}.img', 'timeout': 60,
        'stop_text': ' -- System halted',
        'expect_verdict': None, 'expect_status': 'killed',
        'expect_text': ['Uncompressing Zorun...', f'\n\n{message}\n\n -- System halted'],
        'expect_absent': [' done, booting the kernel.']})


def atag_list():
    ATAG_CORE, ATAG_MEM, ATAG_NONE = 0x54410001, 0x54410002, 0
    return struct.pack('<IIIII IIII II', 5, ATAG_CORE, 1, 4096, 0,
                       4, ATAG_MEM, VIRT_RAM_SIZE, VIRT_RAM, 0, ATAG_NONE)


def zero_image_loads(ctx):
    s = ctx.symbols(IMAGE)
    zero_end = s['boot_zero_end']
    marker = ctx.write('marker.bin', b'\xaa' * (zero_end + 16 - s['boot_image_end']))
    peeks = [zero_end, zero_end + 4, s['boot_image_end'] + CRC_ENTRY_1_OFFSET]
    dtb = ctx.dtb(tree(peeks, ram=0x800000, ram_size=0x7000000))
    return [(IMAGE + '.img', 0), (marker, s['boot_image_end']), (dtb, 0x7e00000)]


def zero_image_expect(ctx):
    s = ctx.symbols(IMAGE)
    zero_end = s['boot_zero_end']
    return {'pc': 0x808000, 'r0': 0, 'r1': 0x183, 'r2': 0x7e00000,
            f'peek_{zero_end:#x}': 0, f'peek_{zero_end + 4:#x}': 0,
            f'peek_{s["boot_image_end"] + CRC_ENTRY_1_OFFSET:#x}': CRC_ENTRY_1}


# ------------------------------------------------------ the cache decision
#
# When the kernel address lies above the decision's own code and below the
# cache-delay limit (end of the zero-initialised data + 1 MiB + 16 KiB - 8),
# the caches are turned on only after the fix-up; otherwise at once. QEMU
# models no caches, so the decision is watched under gdb: the order of
# boot_caches_enable and the restart point, and the caches-off bit (r4 bit
# 0) at the restart point.

CACHE_DELAY_SPAN = 0x103ff8
A32_ADR_HERE = 0xe24f0008     # sub r0, pc, #8: adr r0, <this instruction>
A32_CMP_R0_R4 = 0xe1500004


def cache_decision_offset(ctx):
    """Image offset of the cache decision: the instruction in boot_entry
    that takes its own address and compares it with the kernel address."""
    s = ctx.symbols(IMAGE)
    data = open(ctx.file(IMAGE + '.img'), 'rb').read()
    found = [off for off in range(s['boot_entry'], s['boot_check_overlap_and_relocate'], 4)
             if struct.unpack_from('<II', data, off) == (A32_ADR_HERE, A32_CMP_R0_R4)]
    if len(found) != 1:
        raise ValueError(f'found {len(found)} cache decisions in boot_entry')
    return found[0]


def moves_for(lay, a):
    """Whether the overlap test moves the image at a (kernel at KERNEL)."""
    return not (KERNEL >= lay.heap_gap_end(a) or KERNEL + lay.kernel_size <= a + lay.fixup)


def cache_decision(name, doc, place, delayed):
    """The image at place(ctx) with the kernel at KERNEL: the caches are
    turned on after the fix-up when `delayed`, at once otherwise."""
    def run(ctx):
        lay = Layout(ctx)
        sym = ctx.symbols(IMAGE)
        a = place(ctx)
        moves = moves_for(lay, a)
        # After a move the enable (when delayed) and the unpacking run in the copy.
        later = a + (lay.copy_offset(a, KERNEL) if moves else 0)
        stops = {'enable': a + sym['boot_caches_enable'], 'restart': a + lay.restart,
                 'unpack': later + sym['boot_unpack_kernel']}
        # The copy overlaps the original, whose code runs at those addresses
        # before the move: they count only after the original's restart.
        armed_by = {'unpack': 'restart'}
        if moves:
            stops['enable in the copy'] = later + sym['boot_caches_enable']
            armed_by['enable in the copy'] = 'restart'
        dtb = ctx.dtb(tree(usable=(PLACED_RAM, 0x10000000)))
        shim = ctx.shim(a, 0, 0x1234, TREE_ADDR)
        seen, result = handover_watch.watch(
            ctx, {'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
                  'loads': [(ctx.file(IMAGE + '.img'), a), (dtb, TREE_ADDR), (shim, SHIM_ADDR)],
                  'start': SHIM_ADDR}, stops, last='unpack', armed_by=armed_by)
        order = [s['at'].replace(' in the copy', '') for s in seen]
        problems = [f"watch: {s.get('text', s['at'])}" for s in seen if s['at'] not in stops]
        want = ['restart', 'enable', 'unpack'] if delayed else ['enable', 'restart', 'unpack']
        if order != want:
            problems.append(f'stops {order}, expected {want} (image at {a:#x}, '
                            f'{"moving" if moves else "not moving"})')
        else:
            restart = seen[order.index('restart')]
            if restart['r4'] != KERNEL | int(delayed):
                problems.append(f"r4 at the restart point {restart['r4']:#x}, expected "
                                f'{KERNEL | int(delayed):#x}')
            enable = seen[order.index('enable')]
            if enable['r4'] != KERNEL:
                problems.append(f"r4 at boot_caches_enable {enable['r4']:#x}, expected {KERNEL:#x}")
            if seen[-1]['r0'] != KERNEL:
                problems.append(f"unpacking to {seen[-1]['r0']:#x}, expected {KERNEL:#x}")
        report = result.probe() if result else None
        if report is None or report.verdict != 'PASS' or report.keys.get('pc') != KERNEL:
            problems.append('the kernel did not report PASS at the kernel address: ' +
                            (result.output[-400:] if result else 'no QEMU result'))
        return problems

    return {'name': name, 'doc': doc, 'run': run, 'timeout': 40}


def decision_at_kernel(ctx):
    return KERNEL - cache_decision_offset(ctx)


def limit_at_kernel(ctx):
    return KERNEL - ctx.symbols(IMAGE)['boot_zero_end'] - CACHE_DELAY_SPAN


SCENARIOS += [
    cache_decision('raw_cache_decision_at_kernel',
                   'kernel address = the running address of the cache decision: caches at once',
                   decision_at_kernel, delayed=False),
    cache_decision('raw_cache_decision_below_kernel',
                   'kernel address 4 bytes above the cache decision: caches after the fix-up',
                   lambda ctx: decision_at_kernel(ctx) - 4, delayed=True),
    cache_decision('raw_cache_delay_limit_above_kernel',
                   'kernel address 4 bytes below the cache-delay limit: caches after the fix-up',
                   lambda ctx: limit_at_kernel(ctx) + 4, delayed=True),
    cache_decision('raw_cache_delay_limit_at_kernel',
                   'kernel address = the cache-delay limit (1 MiB + 16 KiB - 8 above the end '
                   'of the zero-initialised data): caches at once',
                   limit_at_kernel, delayed=False),
]


# ------------------------------------------------ the decoder's other results
#
# Results that a well-formed image cannot make the decoder give are
# injected under gdb: at xz_dec_run's first instruction the call returns at
# once with the result in r0. The halt text is the diagnostic build's own.

XZ_RESULTS = [
    # (name, xz_ret, halt message)
    ('mem_error', 3, 'XZ decompressor ran out of memory'),
    ('buf_error', 8, 'XZ-compressed data is corrupt'),
    ('ok', 0, 'Bug in the XZ decompressor'),
    ('unsupported_check', 2, 'Bug in the XZ decompressor'),
    ('memlimit_error', 4, 'Bug in the XZ decompressor'),
    ('unknown_result', 9, 'Bug in the XZ decompressor'),
]
HALT_IMAGE_AT = VIRT_RAM + 0x2000000

_INJECT_GDB = harness.GDB_CONNECT + r'''
gdb.Breakpoint('*%#x' % P['run'], gdb.BP_HARDWARE_BREAKPOINT)
try:
    gdb.execute('continue', to_string=True)
    pc = int(gdb.parse_and_eval('$pc')) & 0xffffffff
    gdb.execute('set var $r0 = %d' % P['result'], to_string=True)
    gdb.execute('set var $pc = $lr', to_string=True)
    out.write(json.dumps({'at': 'xz_dec_run' if pc == P['run'] else 'elsewhere', 'pc': pc}) + '\n')
except gdb.error as e:
    out.write(json.dumps({'at': 'error', 'text': str(e)}) + '\n')
out.flush()
for b in gdb.breakpoints():
    b.delete()
gdb.execute('detach', to_string=True)
'''


def decoder_result(name, value, message):
    def run(ctx):
        sym = ctx.symbols(IMAGE)
        shim = ctx.shim(HALT_IMAGE_AT, 0, 0x1234, 0)
        argv = harness.qemu_argv('virt', 'cortex-a15', '512M',
                                 loads=[(ctx.file(IMAGE + '.img'), HALT_IMAGE_AT),
                                        (shim, SHIM_ADDR)], start=SHIM_ADDR)
        seen, result, gdb_out = harness.run_under_gdb(
            argv, os.path.join(ctx.scratch_dir, 'inject'), _INJECT_GDB,
            {'run': HALT_IMAGE_AT + sym['xz_dec_run'], 'result': value}, timeout=30,
            stop_text=' -- System halted')
        if [s['at'] for s in seen] != ['xz_dec_run']:
            return [f'xz_dec_run not reached in place: {seen or gdb_out[-300:]}']
        out = result.output if result else ''
        want = f'Uncompressing Zorun...\n\n{message}\n\n -- System halted'
        problems = []
        if want not in out:
            problems.append(f'expected {want!r}, got {out[-300:]!r}')
        if 'probe:' in out or 'done, booting' in out:
            problems.append('the kernel was entered')
        return problems

    return {'name': f'raw_halt_decoder_{name}',
            'doc': f'the decoder returns {value}: the image halts with "{message}"',
            'run': run, 'timeout': 40}


SCENARIOS += [decoder_result(*r) for r in XZ_RESULTS]


# Two of those results for real. A kernel address 32 KiB above the last
# 2 MiB below 4 GiB leaves less room than the padded kernel needs: the
# decoder refuses to write past the top of the address space (XZ_BUF_ERROR).
TOP_RAM_START = 0xffe00000
# The heap's bound (heap end = stack end + 64 KiB, in boot_fixup_and_unpack)
# cut to 4 KiB, less than the decoder's state: xz_dec_init gets no memory.
A32_ADD_R2_SP_64K = 0xe28d2801
A32_ADD_R2_SP_4K = 0xe28d2a01


def small_heap_image(ctx):
    s = ctx.symbols(IMAGE)
    data = bytearray(open(ctx.file(IMAGE + '.img'), 'rb').read())
    places = [off for off in range(s['boot_fixup_and_unpack'], s['boot_entry_constants'], 4)
              if struct.unpack_from('<I', data, off)[0] == A32_ADD_R2_SP_64K]
    if len(places) != 1:
        raise ValueError(f'found {len(places)} heap-end instructions in boot_fixup_and_unpack')
    struct.pack_into('<I', data, places[0], A32_ADD_R2_SP_4K)
    return ctx.write('zorun-diag-4k-heap.img', bytes(data))


SCENARIOS += [
    {'name': 'raw_halt_output_past_top',
     'doc': 'the RAM start 2 MiB below 4 GiB and the 15 MB padded kernel: the output would '
            'pass the top of the address space, so the image halts as on corrupt data',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '3G',
     'loads': lambda ctx: [('zorun-padded-diag.img', VIRT_RAM + 0x40000000),
                           (ctx.dtb(tree(ram_size=0xc0000000,
                                         usable=(TOP_RAM_START, 0x200000))), TREE_ADDR)],
     'shim': {'addr': SHIM_ADDR, 'entry': VIRT_RAM + 0x40000000, 'r1': 0x1234, 'r2': TREE_ADDR},
     'timeout': 60, 'stop_text': ' -- System halted',
     'expect_verdict': None, 'expect_status': 'killed',
     'expect_text': ['Uncompressing Zorun...',
                     '\n\nXZ-compressed data is corrupt\n\n -- System halted'],
     'expect_absent': [' done, booting the kernel.']},
    {'name': 'raw_halt_heap_too_small',
     'doc': 'an image whose heap is cut to 4 KiB: the decoder gets no state and the image '
            'halts with "XZ decompressor ran out of memory"',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'kernel': small_heap_image, 'timeout': 30, 'stop_text': ' -- System halted',
     'expect_verdict': None, 'expect_status': 'killed',
     'expect_text': ['Uncompressing Zorun...',
                     '\n\nXZ decompressor ran out of memory\n\n -- System halted'],
     'expect_absent': [' done, booting the kernel.']},
]
