"""HYP mode and the entry from UEFI.

- The hypervisor stub's call protocol, by its own test program
  (tests/hyp/protocol.S), with and without GIC system registers.
- The raw road started in HYP mode, with and without a move: the kernel is
  entered in HYP mode with HSCTLR 0, HVBAR at the running copy's
  boot_hyp_kernel_entry_vectors and the loader's r1 and r2.
- boot_entry_from_uefi's cases, through a stand-in for the UEFI stub's last
  step (tests/hyp/uefi_entry_stand_in.S) entered at the image's PE entry
  point: SVC with the MMU off and on, HYP with the HYP MMU off and on;
  once for what the kernel finds, once watched under gdb for the cleans'
  ranges and the registers handed to boot_fixup_and_unpack; and, in the
  shipped image's layout, that the first clean's range holds every cache
  routine and kernel-entry routine that runs once the caches are off.
"""
import os
import struct
import sys

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'hyp'))
import handover_watch  # noqa: E402

HYP_MACHINE = 'virt,virtualization=on'
VIRT_RAM = 0x40000000
VIRT_RAM_SIZE = 0x20000000
# Without -kernel QEMU's virt puts its device tree (1 MiB) at the RAM start.
LOADER_DTB = VIRT_RAM
LOADER_DTB_SIZE = 0x100000
# With -kernel and 512 MiB: image at RAM + 64 KiB, tree here.
KERNEL_LOADED_IMAGE = VIRT_RAM + 0x10000
KERNEL_LOADED_DTB = 0x48000000
BANNER = ['Uncompressing Zorun...', ' done, booting the kernel.\n']
DIAG = 'zorun-diag'
HSCTLR_M, HSCTLR_C, HSCTLR_I, HSCTLR_TE = 1 << 0, 1 << 2, 1 << 12, 1 << 30
SCTLR_M, SCTLR_C, SCTLR_I = 1 << 0, 1 << 2, 1 << 12
MASKS = harness.PSR_A | harness.PSR_I | harness.PSR_F


def cpsr_low_is(value):
    def check(cpsr):
        return cpsr & (harness.PSR_MODE_MASK | MASKS) == value
    check.__doc__ = f'mode and masks {value:#x}'
    return check


# ------------------------------------------------------ the stub's protocol

PROTOCOL_ADDR = VIRT_RAM + 0x200000


def protocol(gic_version, gic_sysregs):
    return {'name': f'hyp_stub_protocol_gicv{gic_version}',
            'doc': 'the stub test program: setup contract in HYP and SVC mode, set vectors, '
                   f'an unknown call, the jump call; GICv{gic_version} '
                   f"({'with' if gic_sysregs else 'without'} GIC system registers)",
            'machine': f'{HYP_MACHINE},gic-version={gic_version}', 'cpu': 'cortex-a15',
            'memory': '256M', 'loads': [('hyp-protocol.bin', PROTOCOL_ADDR)],
            'start': PROTOCOL_ADDR, 'timeout': 20,
            'expect': {'gic_sysregs': int(gic_sysregs), 'hsctlr': 0}}


# ------------------------------------------------------ raw road in HYP mode

PLACED_RAM = VIRT_RAM + 0x04000000
PLACED_KERNEL = PLACED_RAM + 0x8000
SHIM_ADDR = VIRT_RAM + 0x1f000000
TREE_ADDR = VIRT_RAM + 0x1f100000
MACHINE_NUMBER = 0x8e0


def placement_tree(ctx):
    """A tree whose usable range puts the kernel at PLACED_KERNEL."""
    return ctx.dtb(f'''/dts-v1/;
/ {{
    #address-cells = <1>;
    #size-cells = <1>;
    model = "zorun HYP test";
    chosen {{ zorun,usable-memory-range = <{PLACED_RAM:#x} 0x10000000>; }};
    memory@{VIRT_RAM:x} {{ device_type = "memory"; reg = <{VIRT_RAM:#x} {VIRT_RAM_SIZE:#x}>; }};
}};
''')


def kernel_vectors_after_move(ctx, image, kernel):
    """Where the moved copy's boot_hyp_kernel_entry_vectors lie."""
    sym = ctx.symbols(DIAG)
    source = (image + sym['boot_check_overlap_and_relocate']) & ~31
    dest = (kernel + ctx.size('probe.bin') + 0x900) & ~0xff
    return dest + image + sym['boot_hyp_kernel_entry_vectors'] - source


def raw_shim(name, doc, image, moves):
    def expect(ctx):
        if moves:
            vectors = kernel_vectors_after_move(ctx, image, PLACED_KERNEL)
        else:
            vectors = image + ctx.symbols(DIAG)['boot_hyp_kernel_entry_vectors']
        return {'pc': PLACED_KERNEL, 'r0': 0, 'r1': MACHINE_NUMBER, 'r2': TREE_ADDR,
                'cpsr': harness.mode_is(harness.PSR_MODE_HYP), 'hsctlr': 0, 'hvbar': vectors}

    return {'name': name, 'doc': doc, 'machine': HYP_MACHINE, 'cpu': 'cortex-a15',
            'memory': '512M',
            'loads': lambda ctx: [(DIAG + '.img', image), (placement_tree(ctx), TREE_ADDR)],
            'shim': {'addr': SHIM_ADDR, 'entry': image, 'r1': MACHINE_NUMBER, 'r2': TREE_ADDR,
                     'cpsr': harness.CPSR_HYP_MASKED},
            'expect_text': BANNER, 'expect': expect}


# ------------------------------------------------------ entry from UEFI

UEFI_IMAGE = VIRT_RAM + 0x01000000
UEFI_VARIANT = 'zorun-uefi-entry'
# The stub's placement: a 2 MiB-aligned base, the kernel 32 KiB above it.
UEFI_BASE = VIRT_RAM + 0x200000
UEFI_KERNEL = UEFI_BASE + 0x8000
UEFI_SHIM = VIRT_RAM + 0x400000
# Case numbers of the stand-in (r0).
CASE_MMU_OFF, CASE_SVC_MMU_ON, CASE_HYP_MMU_ON = 0, 1, 2
# SVC mode as a firmware might leave it: IRQ and FIQ masked, asynchronous
# aborts not, which the kernel must find unchanged.
SVC_FIRMWARE_CPSR = harness.PSR_MODE_SVC | harness.PSR_I | harness.PSR_F
# Masks the image itself never leaves in SVC mode, so that keeping them is
# told apart from masking: IRQ and FIQ open with aborts masked (edk2 starts
# applications so), and IRQ alone open.
SVC_OPEN_CPSR = harness.PSR_MODE_SVC | harness.PSR_A
SVC_IRQ_OPEN_CPSR = harness.PSR_MODE_SVC | harness.PSR_F


def pe_entry(ctx):
    """The image's PE entry point (AddressOfEntryPoint), as firmware reads it."""
    with open(ctx.file(UEFI_VARIANT + '.img'), 'rb') as f:
        head = f.read(0x200)
    pe, = struct.unpack_from('<I', head, 0x3c)
    entry, = struct.unpack_from('<I', head, pe + 4 + 20 + 16)
    return entry


# A tree handed over as the stub's is: its /chosen names a system table (one
# above 4 GiB, which the probe does not walk), so the probe leaves the
# interrupt masks to the scenario, as for any kernel started from UEFI.
UEFI_TREE = VIRT_RAM + 0x02000000
UEFI_TREE_SOURCE = """/dts-v1/;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    model = "zorun UEFI hand-over test";
    chosen { zorun,uefi-system-table = /bits/ 64 <0x100000000>; };
};
"""


def uefi(name, doc, case, cpsr, expect, uefi_tree=False):
    """boot_entry_from_uefi entered through the stand-in; with uefi_tree the
    tree handed over marks a kernel started from UEFI (UEFI_TREE_SOURCE),
    else it is QEMU's own."""
    def tree(ctx):
        if not uefi_tree:
            return None, LOADER_DTB, LOADER_DTB_SIZE
        path = ctx.dtb(UEFI_TREE_SOURCE, name='uefi-handover.dtb')
        return path, UEFI_TREE, os.path.getsize(path)

    def loads(ctx):
        path, addr, _ = tree(ctx)
        extra = [(path, addr)] if path else []
        return [(UEFI_VARIANT + '.img', UEFI_IMAGE)] + extra

    def shim(ctx):
        return {'addr': UEFI_SHIM, 'entry': UEFI_IMAGE + pe_entry(ctx), 'r0': case,
                'r1': tree(ctx)[1], 'r2': UEFI_KERNEL, 'cpsr': cpsr}

    def full_expect(ctx):
        _, addr, size = tree(ctx)
        e = {'pc': UEFI_KERNEL, 'r0': 0, 'r1': 0xffffffff, 'r2': addr,
             'dtb': 1, 'dtb_size': size}
        e.update(expect(ctx))
        return e

    return {'name': name, 'doc': doc, 'machine': HYP_MACHINE, 'cpu': 'cortex-a15',
            'memory': '512M', 'loads': loads, 'shim': shim,
            'expect_text': BANNER, 'expect': full_expect, 'timeout': 30}


def kernel_vectors(ctx):
    return UEFI_IMAGE + ctx.symbols(UEFI_VARIANT)['boot_hyp_kernel_entry_vectors']


def table_built(built):
    def expect(v):
        return v == int(built)
    expect.__doc__ = 'a section table below the kernel' if built else 'no section table'
    return expect


def hsctlr_after_path_2(v):
    """the firmware's HSCTLR with M, C and TE cleared (I kept)"""
    return v & (HSCTLR_M | HSCTLR_C | HSCTLR_TE) == 0 and v & HSCTLR_I


def handover(name, doc, case, cpsr, caches_off, unpack_cpsr):
    """The watched hand-over: `unpack_cpsr` is the mode and masks the
    unpacking runs with (at the second clean)."""
    def run(ctx):
        elf = ctx.file(UEFI_VARIANT + '.elf')
        sized = handover_watch.symbol_ends(elf)
        sym = ctx.symbols(UEFI_VARIANT)
        at = lambda n: UEFI_IMAGE + sym[n]  # noqa: E731
        span = (at('boot_cpu_cache_dispatch'),
                at('boot_entry_from_uefi') + sized['boot_entry_from_uefi'][1])
        tree = (LOADER_DTB, LOADER_DTB + LOADER_DTB_SIZE)
        r4 = UEFI_KERNEL | int(caches_off)
        shim = ctx.shim(UEFI_IMAGE + pe_entry(ctx), case, LOADER_DTB, UEFI_KERNEL, cpsr)
        seen, result = handover_watch.watch(
            ctx, {'machine': HYP_MACHINE, 'cpu': 'cortex-a15', 'memory': '512M',
                  'loads': [(ctx.file(UEFI_VARIANT + '.img'), UEFI_IMAGE), (shim, UEFI_SHIM)],
                  'start': UEFI_SHIM},
            {'clean': at('boot_caches_clean_range'), 'fixup': at('boot_fixup_and_unpack')},
            last='fixup')
        problems = [f"watch: {s.get('text', s['at'])}" for s in seen
                    if s['at'] not in ('clean', 'fixup')]
        cleans = [s for s in seen if s['at'] == 'clean']
        fixup = [s for s in seen if s['at'] == 'fixup']
        if len(cleans) != 2:
            problems.append(f'{len(cleans)} cleans before the fix-up, expected 2')
        else:
            first, second = cleans
            if (first['r0'], first['r1']) != span:
                problems.append(f"first clean [{first['r0']:#x}, {first['r1']:#x}), expected "
                                f'[{span[0]:#x}, {span[1]:#x})')
            if first['r4'] != UEFI_KERNEL:
                problems.append(f"first clean with r4 {first['r4']:#x}, expected {UEFI_KERNEL:#x}")
            if (second['r0'], second['r1']) != tree:
                problems.append(f"second clean [{second['r0']:#x}, {second['r1']:#x}), expected "
                                f'the tree [{tree[0]:#x}, {tree[1]:#x})')
            if second['r4'] != r4:
                problems.append(f"second clean with r4 {second['r4']:#x}, expected {r4:#x}")
            if second['cpsr'] & (harness.PSR_MODE_MASK | MASKS) != unpack_cpsr:
                problems.append(f"mode and masks {second['cpsr'] & 0x1ff:#x} after the mode "
                                f'handling, expected {unpack_cpsr:#x}')
        if len(fixup) != 1:
            problems.append('boot_fixup_and_unpack not reached')
        else:
            f = fixup[0]
            want = {'r4': r4, 'r5': 0, 'r7': 0xffffffff, 'r8': LOADER_DTB,
                    'sp': at('boot_stack_end')}
            for reg, value in want.items():
                if f[reg] != value:
                    problems.append(f'at the fix-up {reg} = {f[reg]:#x}, expected {value:#x}')
        report = result.probe() if result else None
        if report is None or report.verdict != 'PASS':
            problems.append('the kernel did not report PASS: ' +
                            (result.output[-400:] if result else 'no QEMU result'))
        return problems

    return {'name': name, 'doc': doc, 'run': run, 'timeout': 40}


# The processor table's rows: id, mask, then the enable, disable and clean
# slots, each a branch to the family routine or a return (mov pc, lr).
CACHE_ROW_SIZE = 20
CACHE_SLOTS_RUN_CACHES_OFF = (12, 16)  # disable, clean
A32_B_AL = 0xea000000
A32_RETURN = 0xe1a0f00e
# What runs once the caches are off, after the entry from UEFI's first
# clean, in the order it lies in: the dispatcher and its table, the family
# routines the table's disable and clean slots reach, then these.
CACHES_OFF_TAIL = ('boot_hyp_kernel_entry_vectors', 'boot_jump_to_kernel',
                   'boot_hyp_mmu_off_and_jump', 'boot_entry_from_uefi')


def clean_span_layout(ctx):
    """The stretch that boot_entry_from_uefi cleans, from the cache
    dispatcher to its own end, holds everything of the cache and
    kernel-entry code that runs with the caches off, in the shipped image:
    QEMU models no caches, so only the layout can show it."""
    variant = 'zorun'
    sized = handover_watch.symbol_ends(ctx.file(variant + '.elf'))
    image = open(ctx.file(variant + '.img'), 'rb').read()
    start = sized['boot_cpu_cache_dispatch'][0]
    end = sum(sized['boot_entry_from_uefi'])
    problems = []

    def inside(name, addr, size):
        if not (start <= addr and addr + size <= end):
            problems.append(f'{name} [{addr:#x}, {addr + size:#x}) outside the cleaned '
                            f'[{start:#x}, {end:#x})')

    by_address = {a: (n, size) for n, (a, size) in sized.items()}
    table, table_size = sized['boot_cpu_cache_table']
    inside('boot_cpu_cache_table', table, table_size)
    reached = set()
    for row in range(table, table + table_size, CACHE_ROW_SIZE):
        for slot in CACHE_SLOTS_RUN_CACHES_OFF:
            at = row + slot
            word, = struct.unpack_from('<I', image, at)
            if word == A32_RETURN:
                continue
            if word & 0xff000000 != A32_B_AL:
                problems.append(f'slot at {at:#x} holds {word:#010x}, not a branch or a return')
                continue
            offset = (word & 0xffffff) - ((word & 0x800000) << 1)
            target = at + 8 + 4 * offset
            if target not in by_address:
                problems.append(f'slot at {at:#x} branches to {target:#x}, no routine')
                continue
            reached.add(by_address[target][0])
            inside(by_address[target][0], target, by_address[target][1])
    if not {'boot_v7_mmu_disable', 'boot_v7_clean'} <= reached:
        problems.append(f'the table reaches {sorted(reached)}, not the ARMv7 routines')
    for name in ('boot_caches_disable', 'boot_caches_clean_range') + CACHES_OFF_TAIL:
        inside(name, *sized[name])
    order = [sized[n][0] for n in ('boot_cpu_cache_dispatch',) + CACHES_OFF_TAIL]
    if order != sorted(order):
        problems.append('dispatcher, kernel-entry vectors, kernel jump, HYP MMU-off jump and '
                        'the entry from UEFI are not laid out in this order')
    return problems


SCENARIOS = [
    {'name': 'uefi_entry_clean_span_layout', 'timeout': 10, 'run': clean_span_layout,
     'doc': clean_span_layout.__doc__},
    protocol(2, gic_sysregs=False),
    protocol(3, gic_sysregs=True),

    {'name': 'hyp_raw_kernel',
     'doc': "QEMU's own loader starts the image in HYP mode; the kernel is entered in HYP "
            'mode through the kernel-entry vectors',
     'machine': HYP_MACHINE, 'cpu': 'cortex-a15', 'memory': '512M', 'kernel': DIAG + '.img',
     'expect_text': BANNER,
     'expect': lambda ctx: {
         'pc': VIRT_RAM + 0x8000, 'r0': 0, 'r1': 0xffffffff, 'r2': KERNEL_LOADED_DTB,
         'cpsr': harness.mode_is(harness.PSR_MODE_HYP), 'hsctlr': 0,
         'hvbar': KERNEL_LOADED_IMAGE + ctx.symbols(DIAG)['boot_hyp_kernel_entry_vectors']}},
    raw_shim('hyp_raw_shim_no_move',
             'HYP entry through the shim, image clear of the kernel: no move',
             PLACED_RAM + 0x01000000, moves=False),
    raw_shim('hyp_raw_shim_moves',
             'HYP entry through the shim, image on top of the kernel: the image moves, '
             "HVBAR follows it, and the copy's kernel-entry vectors enter the kernel",
             PLACED_KERNEL + 0x1000, moves=True),

    uefi('uefi_entry_svc_mmu_off',
         'SVC mode, MMU off: the caches-off bit is set, a section table is built after the '
         "fix-up, and the kernel gets SVC mode with the firmware's masks",
         CASE_MMU_OFF, SVC_FIRMWARE_CPSR,
         lambda ctx: {'cpsr': cpsr_low_is(SVC_FIRMWARE_CPSR), 'tt': table_built(True),
                      'sctlr': lambda v: v & (SCTLR_M | SCTLR_C) == 0}),
    uefi('uefi_entry_svc_mmu_on',
         "SVC mode, MMU on: the firmware's mapping serves the unpacking (no section table), "
         "and the kernel gets SVC mode with the firmware's masks and the MMU off",
         CASE_SVC_MMU_ON, SVC_FIRMWARE_CPSR,
         lambda ctx: {'cpsr': cpsr_low_is(SVC_FIRMWARE_CPSR), 'tt': table_built(False),
                      'sctlr': lambda v: v & (SCTLR_M | SCTLR_C) == 0 and v & SCTLR_I}),
    uefi('uefi_entry_svc_mmu_on_interrupts_open',
         "SVC mode, MMU on, IRQ and FIQ unmasked (as edk2 starts applications): the kernel "
         "gets them unmasked, the firmware's masks unchanged",
         CASE_SVC_MMU_ON, SVC_OPEN_CPSR,
         lambda ctx: {'cpsr': cpsr_low_is(SVC_OPEN_CPSR), 'tt': table_built(False)},
         uefi_tree=True),
    uefi('uefi_entry_svc_mmu_off_irq_open',
         'SVC mode, MMU off, IRQ unmasked: the image turns its caches on and off and the '
         "kernel still gets the firmware's masks",
         CASE_MMU_OFF, SVC_IRQ_OPEN_CPSR,
         lambda ctx: {'cpsr': cpsr_low_is(SVC_IRQ_OPEN_CPSR), 'tt': table_built(True)},
         uefi_tree=True),
    uefi('uefi_entry_hyp_mmu_off',
         'HYP mode, HYP MMU off: the stub is installed, the unpacking runs in SVC mode, and '
         'the kernel is entered in HYP mode through offset 0x14 with HSCTLR 0',
         CASE_MMU_OFF, harness.CPSR_HYP_MASKED,
         lambda ctx: {'cpsr': harness.mode_is(harness.PSR_MODE_HYP), 'hsctlr': 0,
                      'hvbar': kernel_vectors(ctx), 'tt': table_built(True)}),
    uefi('uefi_entry_hyp_mmu_on',
         "HYP mode, HYP MMU on (and exceptions set to Thumb): no stub, the firmware's "
         'translation serves the unpacking, and the kernel is entered through offset 0x08 '
         'with the HYP MMU, data cache and TE off',
         CASE_HYP_MMU_ON, harness.CPSR_HYP_MASKED,
         lambda ctx: {'cpsr': harness.mode_is(harness.PSR_MODE_HYP), 'hsctlr': hsctlr_after_path_2,
                      'hvbar': kernel_vectors(ctx), 'tt': table_built(False)}),

    handover('uefi_handover_svc_mmu_off', 'watched: SVC mode, MMU off',
             CASE_MMU_OFF, SVC_FIRMWARE_CPSR, caches_off=True, unpack_cpsr=SVC_FIRMWARE_CPSR),
    handover('uefi_handover_svc_mmu_on', 'watched: SVC mode, MMU on',
             CASE_SVC_MMU_ON, SVC_FIRMWARE_CPSR, caches_off=False,
             unpack_cpsr=SVC_FIRMWARE_CPSR),
    handover('uefi_handover_hyp_mmu_off', 'watched: HYP mode, HYP MMU off (unpacking in SVC '
             'mode with every asynchronous exception masked)',
             CASE_MMU_OFF, harness.CPSR_HYP_MASKED, caches_off=True,
             unpack_cpsr=harness.PSR_MODE_SVC | MASKS),
    handover('uefi_handover_hyp_mmu_on', 'watched: HYP mode, HYP MMU on (unpacking in HYP mode)',
             CASE_HYP_MMU_ON, harness.CPSR_HYP_MASKED, caches_off=False,
             unpack_cpsr=harness.CPSR_HYP_MASKED),
]
