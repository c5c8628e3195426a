#!/usr/bin/python3
"""Decodes boot_cpu_cache_table from a linked image and checks it.

  decode_table.py IMAGE.elf

The table is read from the ELF file itself (its own small ELF32 reader, no
binutils): each row's id and mask, and each slot's instruction decoded as
either the return (mov pc, lr) or a branch, whose target is resolved through
the symbol table. The decoded table must equal the expected one row for
row; then a list of real main-ID values is run through the first-match rule
over the decoded table, and each must pick its row. This covers the rows and
processors no QEMU model offers (ARMv3/v4/v4T parts, StrongARM, Marvell,
Faraday, the protection-unit ARM740T and ARM940T).

It also checks that what ARMv4 and ARMv5 processors execute uses ARMv4
instructions only (no BX, CLZ, LDRD, barriers), and the layout the callers
depend on: the cache routines in one
section in their fixed order, the two-instruction enable entry right before
them, the control-register write of the common enable tail opening a
32-byte block that also holds its read-back and return, and the
kernel-entry code at the next 32-byte boundary after the last clean routine.
"""
import os
import re
import struct
import subprocess
import sys

RETURN = 'return'

# (id, mask, enable, disable, clean) in table order.
EXPECTED_ROWS = [
    (0x41000000, 0xff00f000, RETURN, RETURN, RETURN),
    (0x41007000, 0xfff8fe00, RETURN, RETURN, RETURN),
    (0x41807200, 0xffffff00, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', RETURN),
    (0x41007400, 0xff00ff00, 'boot_mpu_unified_enable', 'boot_mpu_unified_disable',
     'boot_mpu_unified_clean'),
    (0x41009400, 0xff00ff00, 'boot_mpu_split_enable', 'boot_mpu_split_disable',
     'boot_mpu_split_clean'),
    (0x41069260, 0xff0ffff0, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', 'boot_v5tej_clean'),
    (0x00007000, 0x0000f000, RETURN, RETURN, RETURN),
    (0x4401a100, 0xffffffe0, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', 'boot_v4_mmu_clean'),
    (0x6901b110, 0xfffffff0, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', 'boot_v4_mmu_clean'),
    (0x56056900, 0xffffff00, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', 'boot_v4_mmu_clean'),
    (0x56158000, 0xfffff000, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', 'boot_v5tej_clean'),
    (0x56050000, 0xff0f0000, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', 'boot_v5tej_clean'),
    (0x66015261, 0xff01fff1, 'boot_fa526_mmu_enable', 'boot_v4_mmu_disable', 'boot_fa526_clean'),
    (0x00020000, 0x000f0000, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', 'boot_v4_mmu_clean'),
    (0x00050000, 0x000f0000, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', 'boot_v4_mmu_clean'),
    (0x00060000, 0x000f0000, 'boot_v4_mmu_enable', 'boot_v4_mmu_disable', 'boot_v5tej_clean'),
    (0x0007b000, 0x000ff000, 'boot_v6_mmu_enable', 'boot_v4_mmu_disable', 'boot_v6_clean'),
    (0x000f0000, 0x000f0000, 'boot_v7_mmu_enable', 'boot_v7_mmu_disable', 'boot_v7_clean'),
    (0x00000000, 0x00000000, RETURN, RETURN, RETURN),
]

# Real main-ID values and the row each must pick. (A few synthetic IDs,
# marked so, reach rows whose processors report no fixed value.)
MAIN_IDS = [
    ('ARM610', 0x41560610, 0),
    ('ARM60 (synthetic: part 0x060)', 0x41560600, 0),
    ('ARM700', 0x41007000, 1),
    ('ARM710', 0x41007100, 1),
    ('ARM720T', 0x41807204, 2),
    ('ARM740T', 0x41807400, 3),
    ('ARM940T', 0x41129400, 4),
    ('ARM946E-S', 0x41059461, 4),
    ('ARM926EJ-S', 0x41069265, 5),          # row 5, not the generic ARMv5TEJ row 15
    ('ARM926EJ-S r0p0', 0x41069260, 5),
    ('ARM7TDMI', 0x41807700, 6),
    ('ARM710T', 0x41807100, 6),
    ('ARM710a (ARMv3, variant 4)', 0x41047100, 1),
    ('SA-110', 0x4401a102, 7),
    ('SA-1100 (DEC ID, part 0xa11)', 0x4401a11b, 7),
    ('SA-1110', 0x6901b119, 8),
    ('Marvell PXA9xx, part 0x69x', 0x56056930, 9),   # row 9: eviction clean
    ('Marvell 88SV331x (Mohawk, PXA168)', 0x56158400, 10),
    ('Marvell Feroceon 88FR131 (Kirkwood)', 0x56251311, 11),
    ('Marvell Feroceon 88FR531 (Orion)', 0x56055311, 11),
    ('Faraday FA526', 0x66015261, 12),
    ('Faraday FA526 (no bit 0: synthetic)', 0x66015260, 18),
    ('ARM920T', 0x41129200, 13),
    ('ARM922T', 0x41029220, 13),
    ('TI925T', 0x54029252, 13),
    ('ARM1020E', 0x4105a200, 14),
    ('Intel PXA250', 0x69052100, 14),
    ('Intel PXA270', 0x69054110, 14),
    ('Intel IXP425', 0x690541c0, 14),
    ('ARM1026EJ-S', 0x4106a262, 15),
    ('ARM1136J-S r0', 0x4107b362, 16),
    ('ARM1136J-S r1', 0x4117b363, 16),
    ('ARM1156T2-S (synthetic: ARMv6 ID, part 0xb56)', 0x4107b560, 16),
    ('ARM1176JZ-S', 0x410fb767, 17),
    ('ARM11 MPCore', 0x410fb022, 17),
    ('Cortex-A7', 0x410fc075, 17),
    ('Cortex-A8', 0x410fc080, 17),
    ('Cortex-A9', 0x410fc090, 17),
    ('Cortex-A15', 0x414fc0f0, 17),
    ('Cortex-R5', 0x411fc153, 17),
    ('Cortex-A53 (AArch32)', 0x410fd034, 17),
    ('ARMv5T (synthetic: architecture 4)', 0x41048000, 18),
    ('ARMv6 not ARM11 (synthetic: part 0x9xx)', 0x41079000, 18),
]

# The fixed order of the cache stretch.
STRETCH_ORDER = [
    'boot_caches_enable', 'boot_mpu_split_enable', 'boot_mpu_unified_enable',
    'boot_build_section_table', 'boot_v6_mmu_enable', 'boot_v4_mmu_enable',
    'boot_v7_mmu_enable', 'boot_fa526_mmu_enable', 'boot_mmu_enable_common',
    'boot_cpu_cache_dispatch', 'boot_cpu_cache_table', 'boot_caches_disable',
]
DISABLE_ROUTINES = {'boot_mpu_split_disable', 'boot_mpu_unified_disable',
                    'boot_v4_mmu_disable', 'boot_v7_mmu_disable'}
CLEAN_ROUTINES = {'boot_mpu_split_clean', 'boot_mpu_unified_clean', 'boot_fa526_clean',
                  'boot_v6_clean', 'boot_v7_clean', 'boot_v5tej_clean', 'boot_v4_mmu_clean'}

# Everything an ARMv4 or ARMv5 processor can execute here: the entry
# operations, the dispatcher, the table, and the family routines of the
# rows of those architectures (2-15). None may use an instruction that
# ARMv4 lacks.
ARMV4_REACHABLE = ['boot_caches_enable', 'boot_caches_disable', 'boot_caches_clean_range',
                   'boot_cpu_cache_dispatch', 'boot_build_section_table',
                   'boot_mmu_enable_common']
ARMV4_ROWS = range(2, 16)
# Mnemonics of ARMv5 and later (and the ARMv6/v7 barriers and wide moves).
NOT_ARMV4 = re.compile(r'^(bx|blx|clz|ldrd|strd|pld|qadd|qsub|smul|smla|'
                       r'isb|dsb|dmb|movw|movt|rev|ldrex|strex|cps|srs|rfe|ubfx|sbfx|bfi|bfc)')
OBJDUMP = os.environ.get('ZORUN_OBJDUMP', 'arm-none-eabi-objdump')

ROW_WORDS = 5
INSN_RETURN = 0xe1a0f00e            # mov pc, lr
INSN_SCTLR_WRITE = 0xee010f10       # mcr p15, 0, r0, c1, c0, 0
INSN_SCTLR_READ = 0xee110f10        # mrc p15, 0, r0, c1, c0, 0
COND_AL = 0xe
BLOCK = 32


class Elf:
    """Just enough of ELF32 little-endian: sections and the symbol table."""

    def __init__(self, path):
        self.data = open(path, 'rb').read()
        d = self.data
        if d[:4] != b'\x7fELF' or d[4] != 1 or d[5] != 1:
            raise ValueError(f'{path}: not a little-endian ELF32 file')
        shoff, = struct.unpack_from('<I', d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from('<HHH', d, 0x2e)
        self.sections = []
        for i in range(shnum):
            name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from(
                '<10I', d, shoff + i * shentsize)
            self.sections.append(dict(name_off=name, type=typ, addr=addr, off=off, size=size,
                                      link=link, entsize=entsize))
        strtab = self.sections[shstrndx]
        for s in self.sections:
            s['name'] = self._str(strtab, s['name_off'])
        self.symbols = []
        for s in self.sections:
            if s['type'] != 2:  # SHT_SYMTAB
                continue
            names = self.sections[s['link']]
            for off in range(s['off'], s['off'] + s['size'], s['entsize']):
                name, value, size, info, other, shndx = struct.unpack_from('<IIIBBH', d, off)
                self.symbols.append(dict(name=self._str(names, name), value=value, size=size,
                                         type=info & 0xf, bind=info >> 4, shndx=shndx))

    def _str(self, sec, off):
        start = sec['off'] + off
        return self.data[start:self.data.index(b'\0', start)].decode()

    def symbol(self, name):
        found = [s for s in self.symbols if s['name'] == name]
        if len(found) != 1:
            raise KeyError(f'symbol {name}: {len(found)} definitions')
        return found[0]

    def functions_at(self, addr):
        return sorted(s['name'] for s in self.symbols
                      if s['type'] == 2 and s['value'] == addr)  # STT_FUNC

    def word(self, addr):
        for s in self.sections:
            if s['type'] == 1 and s['addr'] <= addr < s['addr'] + s['size']:  # PROGBITS
                return struct.unpack_from('<I', self.data, s['off'] + addr - s['addr'])[0]
        raise ValueError(f'{addr:#x} lies in no loaded section')


def decode_slot(elf, addr):
    insn = elf.word(addr)
    if insn == INSN_RETURN:
        return RETURN
    if insn >> 28 == COND_AL and (insn >> 24) & 0xf == 0xa:  # B (not BL)
        offset = insn & 0xffffff
        if offset & 0x800000:
            offset -= 1 << 24
        target = (addr + 8 + (offset << 2)) & 0xffffffff
        names = [n for n in elf.functions_at(target) if n.startswith('boot_')]
        if len(names) != 1:
            return f'branch to {target:#x} ({names or "no routine"})'
        return names[0]
    return f'instruction {insn:#010x}'


def decode_table(elf):
    table = elf.symbol('boot_cpu_cache_table')
    rows = []
    for n in range(table['size'] // (4 * ROW_WORDS)):
        base = table['value'] + n * 4 * ROW_WORDS
        rows.append((elf.word(base), elf.word(base + 4),
                     decode_slot(elf, base + 8), decode_slot(elf, base + 12),
                     decode_slot(elf, base + 16)))
    return table, rows


def first_match(rows, midr):
    for n, (ident, mask, *_slots) in enumerate(rows):
        if (midr ^ ident) & mask == 0:
            return n
    return None


def check_table(rows, table):
    problems = []
    if table['size'] != len(EXPECTED_ROWS) * 4 * ROW_WORDS:
        problems.append(f"table size {table['size']}, expected {len(EXPECTED_ROWS) * 20}")
    for n, (want, got) in enumerate(zip(EXPECTED_ROWS, rows)):
        for field, w, g in zip(('id', 'mask', 'enable', 'disable', 'clean'), want, got):
            if w != g:
                fmt = (lambda v: f'{v:#010x}') if isinstance(w, int) else str
                problems.append(f'row {n} {field}: expected {fmt(w)}, got {fmt(g)}')
    return problems


def check_main_ids(rows):
    problems = []
    for name, midr, want in MAIN_IDS:
        got = first_match(rows, midr)
        if got != want:
            problems.append(f'{name} ({midr:#010x}) picks row {got}, expected {want}')
    return problems


def check_layout(elf):
    problems = []
    sym = {s['name']: s for s in elf.symbols if s['name'].startswith('boot_')}
    names = STRETCH_ORDER + sorted(DISABLE_ROUTINES) + ['boot_caches_clean_range'] + \
        sorted(CLEAN_ROUTINES)
    missing = [n for n in names if n not in sym]
    if missing:
        return [f'missing routines: {missing}']
    if len({sym[n]['shndx'] for n in names}) != 1:
        problems.append('the cache routines do not share one section')
    addrs = [sym[n]['value'] for n in STRETCH_ORDER]
    if addrs != sorted(addrs):
        problems.append('cache stretch out of order: ' +
                        ', '.join(f'{n}@{a:#x}' for n, a in zip(STRETCH_ORDER, addrs)))
    if sym['boot_caches_enable']['size'] != 8 or \
            sym['boot_caches_enable']['value'] + 8 != sym['boot_mpu_split_enable']['value']:
        problems.append('boot_caches_enable is not a two-instruction entry directly before '
                        'boot_mpu_split_enable')
    if sym['boot_v6_mmu_enable']['value'] + sym['boot_v6_mmu_enable']['size'] != \
            sym['boot_v4_mmu_enable']['value']:
        problems.append('boot_v6_mmu_enable does not run on into boot_v4_mmu_enable')
    disable_end = sym['boot_caches_clean_range']['value']
    for n in DISABLE_ROUTINES:
        if not sym['boot_caches_disable']['value'] < sym[n]['value'] < disable_end:
            problems.append(f'{n} is not between boot_caches_disable and the clean routines')
    clean_start = sym['boot_caches_clean_range']['value']
    last_end = max(sym[n]['value'] + sym[n]['size'] for n in CLEAN_ROUTINES)
    for n in CLEAN_ROUTINES:
        if sym[n]['value'] <= clean_start:
            problems.append(f'{n} lies before boot_caches_clean_range')
    # The control-register write of the common tail opens a 32-byte block
    # holding the read-back and the return.
    common = sym['boot_mmu_enable_common']
    writes = [a for a in range(common['value'], common['value'] + common['size'], 4)
              if elf.word(a) == INSN_SCTLR_WRITE]
    if len(writes) != 1:
        problems.append(f'boot_mmu_enable_common: {len(writes)} control-register writes')
    else:
        w = writes[0]
        if w % BLOCK:
            problems.append(f'control-register write at {w:#x}: not 32-byte aligned')
        if elf.word(w + 4) != INSN_SCTLR_READ:
            problems.append('no control-register read-back right after the write')
        ret = elf.word(w + 8)
        if (ret & 0x0ffff000) != 0x004ef000 or (ret >> 28) != COND_AL:  # sub pc, lr, ...
            problems.append(f'return after the read-back is {ret:#010x}, not a sub pc, lr')
        if common['value'] + common['size'] > w + BLOCK:
            problems.append('the common tail runs past its 32-byte block')
    # Part of the range the UEFI entry cleans: the kernel-entry code at the
    # next 32-byte boundary after the last clean routine.
    entry = sym.get('boot_hyp_kernel_entry_vectors')
    if entry is None:
        problems.append('boot_hyp_kernel_entry_vectors is missing')
    elif entry['value'] != (last_end + BLOCK - 1) // BLOCK * BLOCK:
        problems.append(f"boot_hyp_kernel_entry_vectors at {entry['value']:#x}, expected the "
                        f"32-byte boundary after the clean routines ({last_end:#x})")
    return problems


def check_armv4(elf_path, rows):
    """No instruction beyond ARMv4 in what ARMv4 and ARMv5 processors run
    (the table's data words are skipped: objdump shows them as .word)."""
    routines = set(ARMV4_REACHABLE)
    for n in ARMV4_ROWS:
        routines.update(slot for slot in rows[n][2:] if slot.startswith('boot_'))
    problems = []
    for name in sorted(routines | {'boot_cpu_cache_table'}):
        out = subprocess.run([OBJDUMP, '-d', f'--disassemble={name}', elf_path], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r'\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(\S+)', line)
            if m and NOT_ARMV4.match(m.group(2)):
                problems.append(f'{name}: {m.group(2)} at {m.group(1)} does not run on ARMv4')
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.split('\n')[2].strip())
        return 2
    elf = Elf(sys.argv[1])
    table, rows = decode_table(elf)
    print(f"boot_cpu_cache_table at {table['value']:#x}, {len(rows)} rows:")
    for n, (ident, mask, en, dis, cl) in enumerate(rows):
        print(f'  {n:2} {ident:#010x} {mask:#010x}  {en:24} {dis:26} {cl}')
    problems = check_table(rows, table) + check_main_ids(rows) + check_layout(elf) + \
        check_armv4(sys.argv[1], rows)
    for p in problems:
        print('FAIL', p)
    if not problems:
        print(f'PASS: {len(rows)} rows as expected, {len(MAIN_IDS)} main IDs pick their rows, '
              'layout as required, ARMv4 instructions only where ARMv4 runs')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
