"""Cache and MMU control on every processor family QEMU models.

QEMU emulates no caches, so these scenarios check the state the cache
routines leave behind, as the probe kernel reports it:

- SCTLR as the kernel finds it. Each scenario first boots the bare probe on
  the same machine to learn the SCTLR the processor comes out of reset with,
  then boots the image: the kernel must find exactly that value with the
  family's bits set and the MMU, data cache (and write buffer) bits clear.
- On MMU processors, the section table the image left below the kernel: its
  address, attributes, the cacheable window, no malformed entry (execute-never
  and domain bits included), TTBR0 and DACR, and the code sections when the
  image's code runs outside the window.

The clean routines are also driven by hand under gdb (clean_walk.py): each
maintenance operation they issue is recorded with its operand, for ranges at
the edges (empty, one byte, across a line, up to the top of the address
space) and with the caches-off bit set.

Placements that stress the section table: the image's code outside the
cacheable window with the caller's return address one section below the
table builder, and the image's code in the topmost MiB of the address space.
"""
import os
import re
import sys

import harness
import scenario as scn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'cache_table'))
import clean_walk  # noqa: E402

IMAGE = 'zorun-diag.img'
PROBE = 'probe.bin'

SCTLR_M, SCTLR_A, SCTLR_C, SCTLR_W = 1 << 0, 1 << 1, 1 << 2, 1 << 3
SCTLR_P, SCTLR_D, SCTLR_CP15BEN = 1 << 4, 1 << 5, 1 << 5
SCTLR_I, SCTLR_RR, SCTLR_U, SCTLR_TRE = 1 << 12, 1 << 14, 1 << 22, 1 << 28

SECTION_SHIFT = 20
TABLE_SIZE = 0x4000
WINDOW_ALIGN = 0x40000
WINDOW_SIZE = 0x10000000
SECTIONS = 4096
DACR_ALL_MANAGER = 0xffffffff
DEFAULT_RAM_ALIGN_MASK = 0xf8000000
KERNEL_OFFSET = 0x8000
DACR_DOMAIN0_CLIENT = 0xfffffffd

# What each family leaves in SCTLR once the caches are off again:
# (bits set, bits clear, section attributes or None without a table, DACR).
FAMILIES = {
    'mpu_split': (SCTLR_I | SCTLR_D, SCTLR_M | SCTLR_C | SCTLR_W, None, None),
    'v4_mmu': (SCTLR_I | SCTLR_RR | SCTLR_P | SCTLR_D, SCTLR_M | SCTLR_C | SCTLR_W,
               0x1e, DACR_ALL_MANAGER),
    'v6_mmu': (SCTLR_I | SCTLR_RR | SCTLR_U | SCTLR_P | SCTLR_D,
               SCTLR_A | SCTLR_M | SCTLR_C | SCTLR_W, 0x1e, DACR_ALL_MANAGER),
    'v7_mmu': (SCTLR_I | SCTLR_RR | SCTLR_U | SCTLR_CP15BEN | SCTLR_W | SCTLR_P,
               SCTLR_A | SCTLR_TRE | SCTLR_M | SCTLR_C, 0x0e, DACR_DOMAIN0_CLIENT),
    'v7_pmsa': (SCTLR_I | SCTLR_RR | SCTLR_U | SCTLR_CP15BEN | SCTLR_W | SCTLR_P,
                SCTLR_A | SCTLR_TRE | SCTLR_M | SCTLR_C, None, None),
}


def section_of(addr):
    return addr >> SECTION_SHIFT << SECTION_SHIFT


def expected_table_keys(kernel, attr, dacr, code_sections, cpuid_scheme):
    """The probe's tt_* keys for the table the image builds for `kernel`,
    with the image's code in `code_sections` (section bases)."""
    base = (kernel - TABLE_SIZE) & ~(TABLE_SIZE - 1)
    w = base & ~(WINDOW_ALIGN - 1)
    e = w + WINDOW_SIZE
    in_window = e <= 1 << 32
    outside = [c for c in code_sections if not (in_window and w <= c < e)]
    cached = (WINDOW_SIZE >> SECTION_SHIFT if in_window else 0) + len(outside)
    keys = {
        'tt': 1, 'tt_base': base, 'tt_attr': attr, 'tt_cached': cached,
        'tt_other': SECTIONS - cached, 'tt_bad': 0, 'tt_window_full': 1,
        'tt_window': f'{w:#x}-{e - 1:#x}' if in_window else 'none',
        'tt_code': harness.parse_value(','.join(f'{c:#x}' for c in outside) or 'none'),
        'ttbr0': base, 'dacr': dacr,
    }
    if cpuid_scheme:
        keys['ttbcr'] = 0
    return keys


def boot_runs(ctx, machine, cpu, memory, placement, dtb_text=None):
    """Boots the bare probe, then the image, placed the same way.
    Returns (problems, reset SCTLR, image run result, its report)."""
    def run(blob):
        kw = dict(machine=machine, cpu=cpu, memory=memory, timeout=20)
        kind = placement[0]
        if kind == 'kernel':
            return harness.run_qemu(kernel=ctx.file(blob), **kw)
        addr = placement[1]
        if blob == PROBE:
            # The bare probe where the kernel goes by default: the image's
            # running 128 MiB boundary + 32 KiB.
            addr = (addr & DEFAULT_RAM_ALIGN_MASK) + KERNEL_OFFSET
        loads = [(ctx.file(blob), addr)]
        if kind == 'loader':
            return harness.run_qemu(loads=loads, start=addr, **kw)
        # ('shim', image address, shim address, tree address)
        shim_addr, tree_addr = placement[2], placement[3]
        r2 = 0
        if dtb_text is not None:
            loads.append((ctx.dtb(dtb_text), tree_addr))
            r2 = tree_addr
        loads.append((ctx.shim(addr, 0, 0, r2), shim_addr))
        return harness.run_qemu(loads=loads, start=shim_addr, **kw)

    bare = run(PROBE).probe()
    if 'sctlr' not in bare.keys:
        return ['the bare probe did not report SCTLR'], None, None, None
    result = run(IMAGE)
    report = result.probe()
    problems = []
    if report.verdict != 'PASS':
        problems.append(f'probe verdict: {report.verdict or "none"} {report.why}'.rstrip())
    return problems, bare.keys['sctlr'], result, report


def cache_scenario(name, family, machine, cpu, memory=None, placement=('kernel',),
                   dtb_text=None, cpuid_scheme=None, doc=None):
    """A scenario for one processor model of a family.

    placement: ('kernel',) for QEMU's own loader, ('loader', address) for the
    generic loader, ('shim', image, shim, tree) through the loader shim (with
    dtb_text placed at `tree`); or a function of the context giving one.
    The code that runs once the MMU is on starts at the enable call's return
    address in boot_entry, the restart point: the two code sections are its
    section and the next one (none past the topmost MiB).
    """
    sets, clears, attr, dacr = FAMILIES[family]
    if cpuid_scheme is None:
        cpuid_scheme = family.startswith('v7')

    def run(ctx):
        where = placement(ctx) if callable(placement) else placement
        problems, reset_sctlr, result, report = boot_runs(ctx, machine, cpu, memory,
                                                          where, dtb_text)
        if report is None:
            return problems
        keys = report.keys
        want_sctlr = (reset_sctlr | sets) & ~clears
        if keys.get('sctlr') != want_sctlr:
            problems.append(f"sctlr: expected {want_sctlr:#x} (reset {reset_sctlr:#x} with "
                            f"{sets:#x} set, {clears:#x} clear), got {keys.get('sctlr')}")
        if attr is None:
            problems += scn.compare_keys({'tt': 0}, keys)
        elif 'pc' in keys:
            syms = ctx.symbols('zorun-diag')
            image_addr = where[1] if where[0] != 'kernel' else None
            if image_addr is None:
                # QEMU's own loader: the code lies inside the window anyway
                # (the image sits just above the RAM start).
                code = []
            else:
                c = section_of(image_addr + syms['boot_check_overlap_and_relocate'])
                code = [c] + ([c + (1 << SECTION_SHIFT)] if c < 0xfff00000 else [])
            problems += scn.compare_keys(
                expected_table_keys(keys['pc'], attr, dacr, code, cpuid_scheme), keys)
        if problems and result is not None:
            tail = result.output.splitlines()[-8:]
            problems.append(f'qemu: {result.command} ({result.reason})')
            problems += ['  | ' + line for line in tail]
        return problems

    s = {'name': name, 'run': run, 'timeout': 45}
    if doc:
        s['doc'] = doc
    return s


# One bank of 256 MiB at 0x40000000: it does not hold the image's running
# 128 MiB boundary, so the RAM start comes from the tree.
LOW_BANK_TREE = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
};
"""


def straddle_placement(ctx):
    """The image placed so that the restart point (the return address of the
    enable call in boot_entry) lies one section below the table builder,
    both outside the cacheable window; the loader shim passes a tree that
    puts RAM at 0x40000000."""
    syms = ctx.symbols('zorun-diag')
    restart = syms['boot_check_overlap_and_relocate']
    assert restart + 32 < syms['boot_build_section_table']
    return ('shim', 0x60000000 - (restart + 32), 0x47000000, 0x48000000)


# ------------------------------------------------------------ clean walks

# Coprocessor operations by (CRn, CRm, opc2) of an MCR to p15, opc1 0.
MAINTENANCE = {
    ('cr7', 'cr14', '1'): 'dccimvac', ('cr7', 'cr14', '0'): 'clean_inv_dcache',
    ('cr7', 'cr14', '2'): 'clean_inv_index', ('cr7', 'cr15', '0'): 'clean_inv_unified',
    ('cr7', 'cr10', '4'): 'dsb', ('cr7', 'cr5', '0'): 'iciallu', ('cr7', 'cr5', '4'): 'isb',
    ('cr7', 'cr6', '0'): 'inv_dcache', ('cr7', 'cr0', '0'): 'inv_unified',
    ('cr1', 'cr0', '0'): 'sctlr_write',
}
_MCR = re.compile(r'mcr\s+15, 0, (r\d+|sl|fp|ip), (cr\d+), (cr\d+), \{(\d)\}')
_TEST_CLEAN = re.compile(r'mrc\s+15, 0, APSR_nzcv, cr7, cr14, \{3\}')
WALK_ADDR = 0x40100000
V7_LINE = 64          # QEMU's Cortex-A15 reports CTR.DminLine = 4 words
TOP = 1 << 32


def maintenance_stops(elf, base, routine):
    """Every MCR (and the test-and-clean MRC) of `routine`, as gdb stops
    recording the operand register."""
    out = clean_walk.subprocess.run([clean_walk.OBJDUMP, '-d', f'--disassemble={routine}', elf],
                                    check=True, capture_output=True, text=True).stdout
    stops = {}
    for line in out.splitlines():
        m = re.match(r'\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(.*)$', line)
        if not m:
            continue
        addr, text = int(m.group(1), 16), m.group(2)
        op = _MCR.search(text)
        if op:
            name = MAINTENANCE.get(op.group(2, 3, 4), 'mcr_' + '_'.join(op.group(2, 3, 4)))
            reg = {'sl': 'r10', 'fp': 'r11', 'ip': 'r12'}.get(op.group(1), op.group(1))
            stops[f'{name}@{addr:x}'] = (base + addr, [reg])
        elif _TEST_CLEAN.search(text):
            stops[f'test_clean_inv@{addr:x}'] = (base + addr, [])
    return stops


def lines(first, count, step=V7_LINE):
    return [['dccimvac', first + i * step] for i in range(count)]


V7_TAIL = [['dsb'], ['iciallu'], ['dsb'], ['isb']]
# (start, end, caches-off bit, the operations expected: [name, operand...])
V7_CASES = [
    (WALK_ADDR, WALK_ADDR, 0, V7_TAIL),
    (WALK_ADDR + 0x10, WALK_ADDR + 0x11, 0, lines(WALK_ADDR, 1) + V7_TAIL),
    (WALK_ADDR + 0x3f, WALK_ADDR + 0x41, 0, lines(WALK_ADDR, 2) + V7_TAIL),
    (WALK_ADDR, WALK_ADDR + 0x100, 0, lines(WALK_ADDR, 4) + V7_TAIL),
    (TOP - 0x7f, 0, 0, lines(TOP - 0x80, 2) + V7_TAIL),   # up to the top: end 0
    (0, 0, 0, V7_TAIL),                                    # empty at 0: no 4 GiB walk
    (WALK_ADDR, WALK_ADDR + 0x100, 1, V7_TAIL),            # caches off: barriers only
    # CP15BEN found clear: set first, also with the caches off.
    (WALK_ADDR, WALK_ADDR + 0x100, 1, [['sctlr_write']] + V7_TAIL, 'clear_cp15ben'),
    (WALK_ADDR, WALK_ADDR + 0x40, 0,
     [['sctlr_write']] + lines(WALK_ADDR, 1) + V7_TAIL, 'clear_cp15ben'),
]
MPU_SPLIT_ALL = [['clean_inv_index', (index << 26) | (segment << 5)]
                 for segment in range(7, -1, -1) for index in range(63, -1, -1)]


def walk_scenario(name, machine, cpu, memory, placement, routine, cases, doc, extra_stops=None,
                  check_extra=None):
    """Runs `routine`'s family clean for each case under gdb and compares
    the maintenance operations (name and operand; operands of operations
    without an address or index are not compared)."""

    def run(ctx):
        elf = ctx.file('zorun-diag.elf')
        syms = ctx.symbols('zorun-diag')
        base = placement[1] if placement[0] == 'loader' else QEMU_KERNEL_LOAD[machine]
        stops = maintenance_stops(elf, base, routine)
        if extra_stops:
            stops.update(extra_stops(elf, base))
        kw = dict(machine=machine, cpu=cpu, memory=memory)
        if placement[0] == 'loader':
            kw.update(loads=[(ctx.file(IMAGE), base)], start=base)
        else:
            kw.update(kernel=ctx.file(IMAGE))
        clean = base + syms['boot_caches_clean_range']
        hows = {'clear_cp15ben': lambda: {'prelude': clean_walk.clear_cp15ben_prelude(
                    PRELUDE_ADDR[machine], clean)},
                # CTR read as MIDR: a processor without a cache type register.
                'no_cache_type': lambda: {'copy_at': ['ctr', 'r3', 'r9']}}
        records, result = clean_walk.run(
            ctx, kw, clean, stops,
            [list(c[:3]) + [hows[c[4]]() if len(c) > 4 else None] for c in cases])
        problems = [f"gdb: {r['text']}" for r in records if r['at'] == 'error']
        first = [r for r in records if r['at'] == 'first_call']
        done = [r for r in records if r['at'] == 'case']
        if len(done) != len(cases):
            problems.append(f'{len(done)} of {len(cases)} cases ran')
        for rec, (start, end, off, want, *how) in zip(done, cases):
            ops = [[op[0].split('@')[0]] + op[1:] for op in rec['ops']]
            if any(o[0] == 'sctlr_write' and not o[1] & SCTLR_CP15BEN for o in ops):
                problems.append(f'[{start:#x}, {end:#x}): SCTLR written without CP15BEN')
            extra = [o for o in ops if o[0] in ('ctr', 'load')]
            ops = [o for o in ops if o[0] not in ('ctr', 'load')]
            got = [o if o[0] in ('dccimvac', 'clean_inv_index') else o[:1] for o in ops]
            case = f"[{start:#x}, {end:#x}) caches-off={off}{' ' + how[0] if how else ''}"
            if rec['runaway']:
                problems.append(f'{case}: more than {clean_walk.MAX_OPS} operations')
            elif got != want:
                problems.append(f'{case}: operations {_short(got)}, expected {_short(want)}')
            if check_extra:
                problems += [f'{case}: {p}' for p in check_extra(extra, off, how)]
            if first:
                want_kept = {r: first[0][r] for r in ('r5', 'r6', 'r7', 'r8', 'sp')}
                want_kept['r4'] = (first[0]['r4'] & ~1) | off
                changed = [r for r, v in want_kept.items() if rec['kept'][r] != v]
                if changed:
                    problems.append(f"{case}: {', '.join(changed)} not kept")
        report = result.probe() if result else None
        if report is None or report.verdict != 'PASS':
            problems.append('the boot did not go on to a passing kernel after the walks')
        return problems

    return {'name': name, 'doc': doc, 'run': run, 'timeout': 60}


def _short(ops):
    text = ' '.join(o[0] + (f'({o[1]:#x})' if len(o) > 1 else '') for o in ops)
    return text if len(text) < 400 else text[:400] + f'... ({len(ops)} operations)'


def eviction_stops(elf, base):
    """The CTR comparison (r3 = CTR, r9 = MIDR) and the eviction load
    (r10 = address, r2 = step) of boot_v4_mmu_clean."""
    cmp = clean_walk.instruction_addresses(elf, 'boot_v4_mmu_clean', r'cmp\s+r3, r9')
    load = clean_walk.instruction_addresses(elf, 'boot_v4_mmu_clean', r'ldr\s+r3, \[sl\], r2')
    return {f'ctr@{cmp[0]:x}': (base + cmp[0], ['r3', 'r9']),
            f'load@{load[0]:x}': (base + load[0], ['r10', 'r2'])}


def eviction_check(base_of_start):
    """The reads of the eviction: twice the data cache size (from CTR, or
    64 KiB when CTR reads as MIDR), one per line, from the running code's
    64-byte block up."""
    def check(extra, off, how):
        if off:
            return [f'{len(extra)} eviction steps with the caches off'] if extra else []
        if not extra or extra[0][0] != 'ctr':
            return ['CTR never compared with MIDR']
        _, ctr, midr = extra[0]
        loads = extra[1:]
        if how == ['no_cache_type'] and ctr != midr:
            return ['the stand-in for a missing cache type register did not take']
        if ctr == midr:
            size, step = 0x10000, 32
        else:
            size = 0x400 << ((ctr >> 18) & 7)
            if ctr & (1 << 14):
                size += size // 2
            step = 8 << ((ctr >> 12) & 3)
        start = base_of_start()
        want = [start + i * step for i in range(-(-size // step))]
        got = [a for _, a, _ in loads]
        if got != want:
            return [f'{len(got)} reads from {got[0] if got else 0:#x}, expected {len(want)} '
                    f'from {start:#x} every {step} bytes (CTR {ctr:#x})']
        return []
    return check


def _eviction_scenario():
    at = {}

    def stops(elf, base):
        mov = clean_walk.instruction_addresses(elf, 'boot_v4_mmu_clean', r'mov\s+sl, pc')
        at['start'] = (base + mov[0] + 8) & ~63
        return eviction_stops(elf, base)
    return walk_scenario(
        'caches_clean_walk_eviction_pxa270', 'none', 'pxa270', '64M', ('loader', 0x100000),
        'boot_v4_mmu_clean',
        [(0x8000, 0x9000, 0, [['iciallu'], ['inv_dcache'], ['dsb']]),
         (0x8000, 0x9000, 0, [['iciallu'], ['inv_dcache'], ['dsb']], 'no_cache_type'),
         (0x8000, 0x9000, 1, [])],
        'XScale (ARMv5TE): the data cache evicted by reads sized from CTR, or over 64 KiB '
        'in 32-byte steps when CTR reads as MIDR (stood in for under gdb); nothing with the '
        'caches off', extra_stops=stops, check_extra=eviction_check(lambda: at['start']))


WALKS = [
    walk_scenario('caches_clean_walk_v7_by_line', 'virt', 'cortex-a15', '512M', ('kernel',),
                  'boot_v7_clean', V7_CASES,
                  'ARMv7 without whole-cache operations: every line of the range by address, '
                  'none for an empty range (also at 0), no wrap at the top of the address '
                  'space, only the barriers with the caches off'),
    walk_scenario('caches_clean_walk_v7_whole_cache', 'none', 'arm1176', '64M',
                  ('loader', 0x100000), 'boot_v7_clean',
                  [(0x8000, 0x9000, 0, [['clean_inv_dcache']] + V7_TAIL),
                   (0x8000, 0x9000, 1, V7_TAIL)],
                  'ARM1176 (CPUID scheme, whole-cache operations): one clean of the whole '
                  'data cache, whatever the range'),
    walk_scenario('caches_clean_walk_v6', 'none', 'arm1136', '64M', ('loader', 0x100000),
                  'boot_v6_clean',
                  [(0x8000, 0x9000, 0, [['clean_inv_dcache'], ['iciallu'],
                                        ['clean_inv_unified'], ['dsb']]),
                   (0x8000, 0x9000, 1, [['iciallu'], ['dsb']])],
                  'ARM1136 (ARMv6): whole-cache clean; with the caches off the instruction '
                  'cache and the barrier only'),
    walk_scenario('caches_clean_walk_v5tej', 'none', 'arm926', '64M', ('loader', 0x100000),
                  'boot_v5tej_clean',
                  [(0x8000, 0x9000, 0, [['test_clean_inv'], ['iciallu'], ['dsb']]),
                   (0x8000, 0x9000, 1, [])],
                  'ARM926EJ-S: test, clean and invalidate until clean; nothing with the '
                  'caches off'),
    walk_scenario('caches_clean_walk_mpu_split', 'none', 'arm946', '64M', ('loader', 0x100000),
                  'boot_mpu_split_clean',
                  [(0x8000, 0x9000, 0, MPU_SPLIT_ALL + [['iciallu'], ['dsb']]),
                   (0x8000, 0x9000, 1, [])],
                  'ARM946E-S: all 512 lines by segment and index, from the last down; '
                  'nothing with the caches off'),
    _eviction_scenario(),
]


# Where QEMU's own loader puts the image (-kernel).
QEMU_KERNEL_LOAD = {'virt': 0x40010000}
# Free RAM, mapped executable, for a case's prelude.
PRELUDE_ADDR = {'virt': WALK_ADDR + 0x1000}


SCENARIOS = [
    # Row 17: the CPUID scheme.
    cache_scenario('caches_virt_cortex_a15', 'v7_mmu', 'virt', 'cortex-a15', '512M'),
    cache_scenario('caches_virt_cortex_a7', 'v7_mmu', 'virt', 'cortex-a7', '512M'),
    cache_scenario('caches_vexpress_a9', 'v7_mmu', 'vexpress-a9', 'cortex-a9', '256M'),
    cache_scenario('caches_cortex_a8', 'v7_mmu', 'none', 'cortex-a8', '64M',
                   placement=('loader', 0x100000)),
    cache_scenario('caches_realview_mpcore_arm11mpcore', 'v7_mmu', 'realview-eb-mpcore',
                   'arm11mpcore', '128M'),
    cache_scenario('caches_arm1176', 'v7_mmu', 'none', 'arm1176', '64M',
                   placement=('loader', 0x100000)),
    cache_scenario('caches_cortex_r5_no_vmsa', 'v7_pmsa', 'none', 'cortex-r5', '64M',
                   placement=('loader', 0x100000)),
    # Row 16: ARM11 reporting ARMv6.
    cache_scenario('caches_arm1136', 'v6_mmu', 'none', 'arm1136', '64M',
                   placement=('loader', 0x100000)),
    cache_scenario('caches_arm1136_r2', 'v6_mmu', 'none', 'arm1136-r2', '64M',
                   placement=('loader', 0x100000)),
    # Row 5: ARM926EJ-S; row 15: other ARMv5TEJ; row 14: ARMv5TE (XScale).
    cache_scenario('caches_versatilepb_arm926', 'v4_mmu', 'versatilepb', 'arm926', '128M'),
    cache_scenario('caches_arm1026', 'v4_mmu', 'none', 'arm1026', '64M',
                   placement=('loader', 0x100000)),
    cache_scenario('caches_pxa270', 'v4_mmu', 'none', 'pxa270', '64M',
                   placement=('loader', 0x100000)),
    cache_scenario('caches_pxa250', 'v4_mmu', 'none', 'pxa250', '64M',
                   placement=('loader', 0x100000)),
    # Row 4: protection unit with separate caches.
    cache_scenario('caches_arm946', 'mpu_split', 'none', 'arm946', '64M',
                   placement=('loader', 0x100000)),
    # The enable postponed until after the fix-up: the image at a 128 MiB
    # boundary (the RAM start it assumes without a tree), so the kernel
    # address lies just above its code; it moves with the caches still off
    # and turns them on from the copy.
    cache_scenario('caches_virt_enable_after_fixup', 'v7_mmu', 'virt', 'cortex-a15', '512M',
                   placement=('loader', 0x48000000)),
    cache_scenario('caches_versatilepb_enable_after_fixup', 'v4_mmu', 'versatilepb', 'arm926',
                   '128M', placement=('shim', 0, 0x7f00000, None)),
    # The section table at the edges of the address space.
    cache_scenario('caches_code_in_topmost_mib', 'v7_mmu', 'virt', 'cortex-a15', '3G',
                   placement=('loader', 0xfff80000),
                   doc='the image runs in the last MiB: one code section only (none after '
                       'it), and the window (from 0xf8000000) wraps, so nothing else is '
                       'cacheable'),
    cache_scenario('caches_code_straddles_sections_outside_window', 'v7_mmu', 'virt',
                   'cortex-a15', '1G', placement=straddle_placement, dtb_text=LOW_BANK_TREE,
                   doc='the code runs outside the cacheable window and the return from the '
                       'enable lies in the section below the table builder: on ARMv7 every '
                       'section but the two code sections is execute-never, so they must be '
                       'the ones the code runs in from that return on'),
] + WALKS
