"""The raw road: placements at the boundaries of the move decision, entry
states, r2 forms, the image at address 0, the realistic 15 MB payload, and
the halts of the diagnostic build.

Whether the image moved is read from memory: the probe prints the words the
tree's /chosen "probe,peek" property names. A copy that ran leaves the CRC-32
table (entry 1 = 0x77073096) in its own zero-initialised data; the original's
never gets it when the image moved away (it stays zero, or the copy lands on
it).
"""
import harness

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
    import struct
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
