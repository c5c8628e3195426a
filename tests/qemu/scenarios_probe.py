"""The test tools themselves: the probe kernel on every processor model it
must run on, its checks catching what they should, the loader shim in each
mode, and the harness's limits. Only probe.bin, probe-padded.bin and
shim.bin of the target build are needed."""
import struct
import uuid

import harness

# Main IDs QEMU 7.2 gives these models; ID_PFR1 tells which have the
# generic timer.
CPU_MODELS = [
    # cpu,         midr,        generic timer
    ('arm926',      0x41069265, False),
    ('arm946',      0x41059461, False),
    ('arm1136',     0x4117b363, False),
    ('arm1176',     0x410fb767, False),
    ('arm11mpcore', 0x410fb022, False),
    ('pxa270',      0x69054110, False),
    ('cortex-a7',   0x410fc075, True),
    ('cortex-a8',   0x410fc080, False),
    ('cortex-a9',   0x410fc090, False),
    ('cortex-a15',  0x414fc0f0, True),
    ('cortex-r5',   0x411fc153, False),
]

# Boards whose QEMU loader starts a -kernel image at RAM + 64 KiB with a
# board number in r1 and a tag list at RAM + 0x100 in r2: the probe must run
# at each of those addresses.
KERNEL_BOARDS = [
    # machine,              cpu,           RAM start,  board number
    ('versatilepb',         'arm926',      0x00000000, 0x183),
    ('realview-eb',         'arm1136',     0x00000000, 0x33b),
    ('realview-eb-mpcore',  'arm11mpcore', 0x00000000, 0x33b),
    ('mainstone',           'pxa270',      0xa0000000, 0x196),
    ('vexpress-a9',         'cortex-a9',   0x60000000, 0x8e0),
    ('vexpress-a15',        'cortex-a15',  0x80000000, 0x8e0),
]

NONE_KERNEL = 0x8000          # -M none: RAM at 0
VIRT_PROBE = 0x40108000       # clear of the device tree QEMU puts at RAM start
VIRT_SHIM = 0x40200000
VIRT_DTB = 0x40000000
ANY = lambda v: True  # noqa: E731


def _none_probe(cpu, midr, timer):
    return {'name': f'probe_none_{cpu}',
            'machine': 'none', 'cpu': cpu, 'memory': '64M',
            'loads': [('probe.bin', NONE_KERNEL)], 'start': NONE_KERNEL, 'timeout': 20,
            'expect': {'pc': NONE_KERNEL, 'r0': 0, 'r2': 0, 'cpsr': lambda v: v & 0xff == 0xd3,
                       'midr': midr, 'cntfrq': ANY if timer else None,
                       'cntvct': ANY if timer else None, 'dtb': 0, 'tt': 0,
                       'pad_bytes': None}}


def _board_probe(machine, cpu, ram, board):
    return {'name': f'probe_kernel_{machine}',
            'machine': machine, 'cpu': cpu, 'memory': '256M', 'kernel': 'probe.bin',
            'timeout': 20,
            'expect': {'pc': ram + 0x10000, 'r0': 0, 'r1': board, 'r2': ram + 0x100, 'dtb': 0}}


def _virt_shim(name, cpsr, machine='virt', expect=None, verdict='PASS', r0=0, **extra):
    s = {'name': name, 'machine': machine, 'cpu': 'cortex-a15', 'memory': '512M',
         'loads': [('probe.bin', VIRT_PROBE)],
         'shim': {'addr': VIRT_SHIM, 'entry': VIRT_PROBE, 'r0': r0, 'r1': 0x8e0,
                  'r2': VIRT_DTB, 'cpsr': cpsr},
         'timeout': 20, 'expect_verdict': verdict,
         'expect': dict({'pc': VIRT_PROBE, 'r0': r0, 'r1': 0x8e0, 'r2': VIRT_DTB, 'cpsr': cpsr,
                         'dtb': 1, 'dtb_size': 0x100000}, **(expect or {}))}
    s.update(extra)
    return s


def _none_shim(cpu, cpsr=harness.CPSR_SVC_MASKED, machine='none'):
    """The shim on a machine with RAM at 0: registers and mode as asked."""
    mode = {harness.PSR_MODE_SVC: 'svc', harness.PSR_MODE_SYS: 'sys'}[cpsr & 0x1f]
    return {'name': f"shim_{machine}_{cpu}_{mode}", 'machine': machine, 'cpu': cpu,
            'memory': '64M' if machine == 'none' else None,
            'loads': [('probe.bin', NONE_KERNEL)],
            # r2 inside RAM: cores without VBAR cannot survive a read of a hole
            'shim': {'addr': 0x100000, 'entry': NONE_KERNEL, 'r1': 0xa5a5a5a5, 'r2': 0x00a5a5a4,
                     'cpsr': cpsr},
            'timeout': 20,
            'expect': {'pc': NONE_KERNEL, 'r0': 0, 'r1': 0xa5a5a5a5, 'r2': 0x00a5a5a4,
                       'cpsr': lambda v: v & 0xff == cpsr}}


def _why(text):
    def check(ctx, result, report):
        return [] if text in report.why else [f'FAIL reason {report.why!r} lacks {text!r}']
    return check


# ------------------------------------------------------- section-table fixtures

def section_table(pc, attr, code, damage=()):
    """A table as the image builds it for a kernel at `pc`, with the code
    sections at `code`; `damage` lists (index, xor) to spoil entries."""
    base = (pc - 0x4000) & ~0x3fff
    w = base & ~0x3ffff
    e = (w + 0x10000000) & 0xffffffff
    entries = []
    for n in range(4096):
        sec = n << 20
        entries.append(sec | 0xc02 | attr if w < e and w <= sec < e else sec | 0xc12)
    for c in code:
        entries[c >> 20] = c | 0xc00 | attr | 0x4
    for n, x in damage:
        entries[n] ^= x
    return base, struct.pack('<4096I', *entries)


def _tt_scenario(name, damage, expect, verdict='PASS'):
    def loads(ctx):
        base, blob = section_table(NONE_KERNEL, 0x0e, (0x20000000, 0x20100000), damage)
        return [('probe.bin', NONE_KERNEL), (ctx.write('table.bin', blob), base)]
    return {'name': name, 'machine': 'none', 'cpu': 'cortex-a15', 'memory': '64M',
            'loads': loads, 'start': NONE_KERNEL, 'timeout': 20, 'expect_verdict': verdict,
            'expect': expect}


# ------------------------------------------------------- device tree

PEEK_TREE = 0x200000
PEEK_MARK = 0x300000


def _peek_loads(ctx):
    dts = f"""/dts-v1/;
/ {{ #address-cells = <1>; #size-cells = <1>;
    memory@0 {{ device_type = "memory"; reg = <0 0x4000000>; probe,peek = <0x8004>; }};
    chosen {{ bootargs = "console=ttyAMA0 root=/dev/vda";
              zorun,uefi-system-table = /bits/ 64 <0x17f6e5d4c>;
              zorun,uefi-mmap-size = <0xffffffff>;
              probe,peek = <0x8004 {PEEK_MARK:#x} {PEEK_MARK + 6:#x}>; }};
}};
"""
    mark = ctx.write('mark.bin', struct.pack('<II', 0xcafef00d, 0x12345678))
    return [('probe.bin', NONE_KERNEL), (ctx.dtb(dts), PEEK_TREE), (mark, PEEK_MARK)]


def _fault_scenario(name, machine, cpu, cpsr, ram, chosen, expect, verdict='PASS', check=None):
    """The probe on a tree whose /chosen holds `chosen` (peeks into holes,
    or a request to trap)."""
    probe, tree, shim = ram + 0x108000, ram + 0x300000, ram + 0x200000

    def loads(ctx):
        dts = f"""/dts-v1/;
/ {{ #address-cells = <1>; #size-cells = <1>; chosen {{ {chosen} }}; }};
"""
        return [('probe.bin', probe), (ctx.dtb(dts), tree)]
    s = {'name': name, 'machine': machine, 'cpu': cpu, 'memory': '512M', 'loads': loads,
         'shim': {'addr': shim, 'entry': probe, 'r2': tree, 'cpsr': cpsr}, 'timeout': 20,
         'expect_verdict': verdict, 'expect': expect}
    if check:
        s['check'] = check
    return s


def _trap_scenario(name, machine, cpu, cpsr, ram):
    """An undefined instruction: the trap vectors report it at once."""
    return _fault_scenario(name, machine, cpu, cpsr, ram, 'probe,trap;',
                           {'exception_vector': 0x04,
                            'exception_spsr': lambda v: v & 0x1f == cpsr & 0x1f},
                           verdict='FAIL', check=_why('exception'))


def _hole_scenario(name, machine, cpu, cpsr, ram, hole):
    """A peek into a hole of the machine's memory map: the read aborts and
    the probe reports it and goes on."""
    probe = ram + 0x108000
    return _fault_scenario(name, machine, cpu, cpsr, ram, f'probe,peek = <{probe:#x} {hole:#x}>;',
                           {f'peek_{probe:#x}': 0xea000004,  # the probe's first word
                            f'peek_{hole:#x}': 'fault', 'exception_vector': None})


# ------------------------------------------------------- UEFI hand-over

EFI_BLOB = 0x400000
EFI_SYSTAB, EFI_TABLES, EFI_MMAP = EFI_BLOB, EFI_BLOB + 0x100, EFI_BLOB + 0x200
DTB_GUID = 'b1b621d5-f19c-41a5-830b-d9152c69aae0'
ACPI20_GUID = '8868e871-e4f1-11d3-bc22-0080c73c8881'
EFI_RUNTIME = 1 << 63
DESC_SIZE = 48
# (type, physical, virtual, pages, attribute)
EFI_DESCRIPTORS = [(7, 0x0, 0x0, 0x100, 0xf),
                   (5, 0x3f00000, 0x20000000, 0x10, EFI_RUNTIME | 0xf),
                   (6, 0x3f10000, 0x20010000, 0x20, EFI_RUNTIME | 0xf)]


def _efi_blob(descriptors):
    """A system table (32-bit layout) with two configuration tables and a
    memory map of the descriptors."""
    blob = bytearray(0x400)
    struct.pack_into('<QIIII', blob, 0, 0x5453595320494249, 0x2004a, 0x48, 0, 0)
    struct.pack_into('<IIII', blob, 0x38, 0x401000, 0, 2, EFI_TABLES)
    for i, (guid, ptr) in enumerate(((DTB_GUID, 0x500000), (ACPI20_GUID, 0x600000))):
        struct.pack_into('<16sI', blob, 0x100 + 20 * i, uuid.UUID(guid).bytes_le, ptr)
    for i, d in enumerate(descriptors):
        struct.pack_into('<IIQQQQ', blob, 0x200 + DESC_SIZE * i, d[0], 0, *d[1:])
    return bytes(blob)


def _efi_scenario(name, mmap_start, expect, descriptors=EFI_DESCRIPTORS, verdict='PASS'):
    def loads(ctx):
        dts = f"""/dts-v1/;
/ {{ #address-cells = <2>; #size-cells = <2>;
    chosen {{ zorun,uefi-system-table = /bits/ 64 <{EFI_SYSTAB:#x}>;
              zorun,uefi-mmap-start = /bits/ 64 <{mmap_start:#x}>;
              zorun,uefi-mmap-size = <{DESC_SIZE * len(EFI_DESCRIPTORS):#x}>;
              zorun,uefi-mmap-desc-size = <{DESC_SIZE}>;
              zorun,uefi-mmap-desc-ver = <1>; }};
}};
"""
        return [('probe.bin', NONE_KERNEL), (ctx.dtb(dts), PEEK_TREE),
                (ctx.write('efi.bin', _efi_blob(descriptors)), EFI_BLOB)]
    return {'name': name, 'machine': 'none', 'cpu': 'cortex-a15', 'memory': '64M',
            'loads': loads, 'shim': {'addr': 0x100000, 'entry': NONE_KERNEL, 'r1': 0xffffffff,
                                     'r2': PEEK_TREE},
            'timeout': 20, 'expect': expect, 'expect_verdict': verdict}


# ------------------------------------------------------- harness self-tests

def _a32_writer_loop():
    """A guest that prints the same line forever through semihosting."""
    return struct.pack('<4I', 0xe28f1008,   # add r1, pc, #8 (the text)
                       0xe3a00004,          # mov r0, #4 (SYS_WRITE0)
                       0xef123456,          # svc 0x123456
                       0xeafffffb) + b'x' * 60 + b'\n\0'


def _output_bound(ctx):
    blob = ctx.write('writer.bin', _a32_writer_loop())
    limit = 64 * 1024
    r = harness.run_qemu('none', 'cortex-a15', '64M', loads=[(blob, 0x8000)], start=0x8000,
                         timeout=30, capture_limit=limit)
    problems = []
    if r.reason != 'output-limit':
        problems.append(f'a guest printing forever ended by {r.reason}, expected output-limit')
    if len(r.output.encode()) > limit:
        problems.append(f'captured {len(r.output)} bytes, more than the limit {limit}')
    if r.seconds > 20:
        problems.append(f'took {r.seconds:.1f} s to stop')
    return problems


def _a32_bytewise_halt():
    """A guest that writes a halt text a byte at a time (SYS_WRITEC), as the
    image's output hook does, then spins."""
    words = (0xe28f4020,  # add r4, pc, #32 (the text)
             0xe5d45000,  # 1: ldrb r5, [r4]
             0xe3550000,  # cmp r5, #0
             0x0a000004,  # beq 2f
             0xe1a01004,  # mov r1, r4
             0xe3a00003,  # mov r0, #3 (SYS_WRITEC)
             0xef123456,  # svc 0x123456
             0xe2844001,  # add r4, r4, #1
             0xeafffff7,  # b 1b
             0xeafffffe)  # 2: b 2b
    return struct.pack(f'<{len(words)}I', *words) + b'\n\nhalt\n\n -- System halted\0'


def _stop_text_bytewise(ctx):
    blob = ctx.write('halt.bin', _a32_bytewise_halt())
    r = harness.run_qemu('none', 'cortex-a15', '64M', loads=[(blob, 0x8000)], start=0x8000,
                         timeout=20, stop_text=' -- System halted')
    problems = []
    if r.reason != 'stop-text':
        problems.append(f'a halt written byte by byte ended by {r.reason}, expected stop-text')
    if not r.output.endswith('halt\n\n -- System halted'):
        problems.append(f'output {r.output!r}')
    if r.seconds > 10:
        problems.append(f'took {r.seconds:.1f} s to stop')
    return problems


def _timeout(ctx):
    blob = ctx.write('spin.bin', struct.pack('<I', 0xeafffffe))  # b .
    r = harness.run_qemu('none', 'cortex-a15', '64M', loads=[(blob, 0x8000)], start=0x8000,
                         timeout=2)
    problems = []
    if r.reason != 'timeout' or r.status is not None:
        problems.append(f'a spinning guest ended by {r.reason} (status {r.status}), expected timeout')
    if not 1.5 < r.seconds < 10:
        problems.append(f'timeout of 2 s took {r.seconds:.1f} s')
    return problems


def _user_switch_blob(ctx):
    """From user mode: the semihosting switch to SVC mode, then exit with
    ApplicationExit when the mode is SVC, RunTimeErrorUnknown otherwise."""
    words = (0xe3a00017,  # mov r0, #0x17
             0xef123456,  # svc 0x123456
             0xe10f4000,  # mrs r4, cpsr
             0xe204401f,  # and r4, r4, #0x1f
             0xe3540013,  # cmp r4, #0x13
             0x059f100c,  # ldreq r1, =0x20026
             0x159f100c,  # ldrne r1, =0x20023
             0xe3a00018,  # mov r0, #0x18 (SYS_EXIT)
             0xef123456,  # svc 0x123456
             0xeafffffe,  # b .
             0x00020026, 0x00020023)
    return [(ctx.write('user-switch.bin', struct.pack(f'<{len(words)}I', *words)), VIRT_PROBE)]


def _damaged_padding(ctx):
    data = bytearray(open(ctx.file('probe-padded.bin'), 'rb').read())
    image_size, = struct.unpack_from('<I', data, 0x0c)
    spoil = image_size + 0x123454
    data[spoil] ^= 0x40
    return [(ctx.write('padded-damaged.bin', bytes(data)), VIRT_PROBE)]


SCENARIOS = [_none_probe(*m) for m in CPU_MODELS] + [_board_probe(*b) for b in KERNEL_BOARDS] + [
    {'name': 'probe_versatilepb_arm926',
     'machine': 'versatilepb', 'cpu': 'arm926',
     'loads': [('probe.bin', NONE_KERNEL)], 'start': NONE_KERNEL, 'timeout': 20,
     'expect': {'pc': NONE_KERNEL, 'midr': 0x41069265, 'tt': 0}},

    # The shim on processors of every generation, and in each mode; r1 and
    # r2 arrive as given.
    _none_shim('arm926'), _none_shim('arm946'), _none_shim('arm1136'), _none_shim('pxa270'),
    _none_shim('cortex-r5'), _none_shim('arm926', machine='versatilepb'),
    _none_shim('cortex-a8', harness.PSR_MODE_SYS | harness.PSR_I | harness.PSR_F),
    _virt_shim('shim_svc', harness.CPSR_SVC_MASKED, expect={'cntvct': ANY, 'hsctlr': None}),
    _virt_shim('shim_hyp_stay', harness.CPSR_HYP_MASKED, machine='virt,virtualization=on',
               expect={'hsctlr': 0, 'hvbar': 0}),
    _virt_shim('shim_hyp_to_svc', harness.CPSR_SVC_MASKED | harness.PSR_A,
               machine='virt,virtualization=on', expect={'hsctlr': None}),
    _virt_shim('shim_user', harness.PSR_MODE_USR, semihosting_userspace=True,
               expect={'midr': None, 'sctlr': None}),

    {'name': 'shim_user_monitor',
     'doc': "the shim's monitor stand-in serves the user-mode switch to SVC mode",
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M', 'loads': _user_switch_blob,
     'shim': {'addr': VIRT_SHIM, 'entry': VIRT_PROBE, 'cpsr': harness.PSR_MODE_USR,
              'monitor': True},
     'timeout': 20, 'expect_verdict': None, 'expect_status': 0},

    # The probe's own checks must catch a wrong entry.
    _virt_shim('probe_catches_r0', harness.CPSR_SVC_MASKED, verdict='FAIL', r0=1,
               check=_why('r0')),
    _virt_shim('probe_catches_irq_unmasked', harness.PSR_MODE_SVC, verdict='FAIL',
               check=_why('masked')),

    {'name': 'probe_padded',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'loads': [('probe-padded.bin', VIRT_PROBE)], 'start': VIRT_PROBE, 'timeout': 60,
     'expect': {'pad_ok': 1, 'pad_bytes': lambda v: 14_900_000 < v <= 15_000_000}},
    {'name': 'probe_padded_catches_damage',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'loads': _damaged_padding, 'start': VIRT_PROBE, 'timeout': 60,
     'expect_verdict': 'FAIL', 'check': _why('filler'),
     'expect': {'pad_ok': 0, 'pad_bad_words': 1, 'pad_first_bad': 0x123454}},

    {'name': 'probe_dt_chosen',
     'doc': 'the probe reports /chosen: 4- and 8-byte values, lengths, the command line; '
            'it reads the words "probe,peek" names there (the same property elsewhere '
            'is ignored; an unaligned address reads its word)',
     'machine': 'none', 'cpu': 'cortex-a9', 'memory': '64M', 'loads': _peek_loads,
     'shim': {'addr': 0x100000, 'entry': NONE_KERNEL, 'r2': PEEK_TREE}, 'timeout': 20,
     'expect': {'dtb': 1, 'dtb_ok': 1, 'dtb_peeks': 3, 'peek_0x8004': harness.PROBE_MAGIC,
                f'peek_{PEEK_MARK:#x}': 0xcafef00d, f'peek_{PEEK_MARK + 6:#x}': 0x12345678,
                'chosen_zorun_uefi_system_table': 0x17f6e5d4c,
                'chosen_zorun_uefi_mmap_size': 0xffffffff,
                'chosen_bootargs_len': 30, 'chosen_probe_peek_len': 12,
                # the '=' inside the command line makes no key of its own
                'console': None, 'root': None},
     'expect_text': ['probe-text: bootargs=console=ttyAMA0 root=/dev/vda\n']},

    _trap_scenario('probe_traps_svc', 'none', 'cortex-a9', harness.CPSR_SVC_MASKED, 0),
    _trap_scenario('probe_traps_hyp', 'virt,virtualization=on', 'cortex-a15',
                   harness.CPSR_HYP_MASKED, 0x40000000),
    _hole_scenario('probe_peek_hole_svc', 'none', 'cortex-a9', harness.CPSR_SVC_MASKED,
                   0, 0x20000000),
    _hole_scenario('probe_peek_hole_hyp', 'virt,virtualization=on', 'cortex-a15',
                   harness.CPSR_HYP_MASKED, 0x40000000, 0x0b000000),
    {'name': 'probe_r2_hole',
     'doc': 'r2 holds no address (the raw road passes on whatever it held): dtb=0',
     'machine': 'none', 'cpu': 'cortex-a15', 'memory': '64M',
     'loads': [('probe.bin', NONE_KERNEL)],
     'shim': {'addr': 0x100000, 'entry': NONE_KERNEL, 'r2': 0x5a5a5a5a}, 'timeout': 20,
     'expect': {'r2': 0x5a5a5a5a, 'dtb': 0, 'dtb_fault': 1}},

    _efi_scenario('probe_uefi_handover', EFI_MMAP, {
        'efi_systab': EFI_SYSTAB, 'efi_systab_sig': 1, 'efi_revision': 0x2004a,
        'efi_runtime': 0x401000, 'efi_boot': 0, 'efi_tables': 2,
        'efi_table0': DTB_GUID, 'efi_table0_addr': 0x500000,
        'efi_table1': ACPI20_GUID, 'efi_table1_addr': 0x600000,
        'efi_mmap': EFI_MMAP, 'efi_mmap_ok': 1, 'efi_mmap_entries': 3, 'efi_mmap_runtime': 2,
        'efi_rt0_type': 5, 'efi_rt0_phys': 0x3f00000, 'efi_rt0_virt': 0x20000000,
        'efi_rt0_pages': 0x10, 'efi_rt0_attr': EFI_RUNTIME | 0xf,
        'efi_rt1_type': 6, 'efi_rt1_virt': 0x20010000, 'efi_rt2_type': None,
        'efi_at_pc_phys': 0x0, 'efi_at_pc_pages': 0x100, 'efi_kernel_bss': 0,
        'efi_kernel_in_block': 1}),
    # The whole probe (it claims no bss) must lie in the block that holds
    # its entry: here one that ends a page past its entry, so the probe's
    # own bytes run beyond.
    _efi_scenario('probe_uefi_kernel_past_its_block', EFI_MMAP, {
        'efi_at_pc_phys': 0x0, 'efi_at_pc_pages': 0x9, 'efi_kernel_bss': 0,
        'efi_kernel_bytes': lambda v: v > 0x1000, 'efi_kernel_end': lambda v: v > 0x9000,
        'efi_kernel_in_block': 0},
        descriptors=[(7, 0x0, 0x0, 0x9, 0xf)] + EFI_DESCRIPTORS[1:], verdict='FAIL'),
    _efi_scenario('probe_uefi_handover_placeholder_map', 0xffffffffffffffff, {
        'efi_systab_sig': 1, 'efi_tables': 2, 'efi_mmap': None,
        'chosen_zorun_uefi_mmap_start': 0xffffffffffffffff}),

    _tt_scenario('probe_tt_classifies',
                 (), {'tt': 1, 'tt_base': 0x4000, 'tt_attr': 0x0e, 'tt_cached': 258,
                      'tt_window': '0x0-0xfffffff', 'tt_window_full': 1, 'tt_runs': 2,
                      'tt_code': '0x20000000,0x20100000', 'tt_other': 4096 - 258,
                      'tt_bad': 0}),
    _tt_scenario('probe_tt_finds_bad_entry',
                 ((0x300, 0x20), (0x301, 0x10)),  # a domain bit; a lost execute-never bit
                 {'tt': 1, 'tt_bad': 2, 'tt_bad_first': 0x300, 'tt_bad_value': 0x30000c32,
                  'tt_cached': 258}),

    {'name': 'harness_output_bound', 'run': _output_bound},
    {'name': 'harness_timeout', 'run': _timeout},
    {'name': 'harness_stop_text_bytewise', 'run': _stop_text_bytewise},
]
