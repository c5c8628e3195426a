"""Drives boot_caches_clean_range by hand under QEMU's gdb stub.

QEMU models no caches: a line walk that misses a line, runs past the top
of the address space or ignores the caches-off bit does not show in what
the kernel finds. So the image is booted under gdb; at the first call of
boot_caches_clean_range the registers are saved and the routine is run
again for each case of a table (r0, r1 and the caches-off bit of r4 set
by hand, returning to the real return address). Breakpoints on the
family's maintenance instructions record every operation with the
registers that carry its operand. Then the saved registers are restored,
the real call runs, and the boot goes on to the kernel.
"""
import os
import re
import subprocess

import harness

OBJDUMP = os.environ.get('ZORUN_OBJDUMP', 'arm-none-eabi-objdump')
# Beyond this many operations in one case the walk is taken as runaway.
MAX_OPS = 4096
# The registers put back before each case and before the real call, pc
# first (the flags are the routines' to change; the mode and sp they never
# change, and sp is checked instead).
SAVED = ['pc'] + ['r%d' % i for i in range(13)] + ['lr']
KEPT = ['r4', 'r5', 'r6', 'r7', 'r8', 'sp']

_GDB_SCRIPT = harness.GDB_CONNECT + r'''
def emit(rec):
    out.write(json.dumps(rec) + '\n')
    out.flush()
def reg(name):
    return int(gdb.parse_and_eval('$' + name)) & 0xffffffff
def setreg(name, value):
    try:
        gdb.execute('set $%s = %d' % (name, value), to_string=True)
    except gdb.error as e:
        raise gdb.error('setting %s: %s' % (name, e))
hit = []
def on_stop(ev):
    if isinstance(ev, gdb.BreakpointEvent):
        hit.extend(b.number for b in ev.breakpoints)
gdb.events.stop.connect(on_stop)
def go():
    del hit[:]
    gdb.execute('continue', to_string=True)
    return list(hit)
try:
    entry = gdb.Breakpoint('*%#x' % P['clean'], gdb.BP_HARDWARE_BREAKPOINT)
    if entry.number not in go():
        raise gdb.error('did not stop at boot_caches_clean_range')
    entry.delete()
    saved = dict((r, reg(r)) for r in P['saved'])
    emit(dict([('at', 'first_call')] + [(r, saved[r]) for r in P['saved']] +
              [('sp', reg('sp'))]))
    back = gdb.Breakpoint('*%#x' % saved['lr'], gdb.BP_HARDWARE_BREAKPOINT)
    stops = {}
    for name, (addr, regs) in P['stops'].items():
        stops[gdb.Breakpoint('*%#x' % addr, gdb.BP_HARDWARE_BREAKPOINT).number] = (name, regs)
    for n, (start, end, off, how) in enumerate(P['cases']):
        how = how or {}
        prelude = how.get('prelude')
        if prelude:
            # A few instructions of the test's own, run first, that end in
            # a branch to the clean (e.g. to clear a control bit).
            for i, word in enumerate(prelude['words']):
                gdb.execute('set {unsigned int}%#x = %d' % (prelude['at'] + 4 * i, word),
                            to_string=True)
            setreg('pc', prelude['at'])
        else:
            setreg('pc', P['clean'])
        for r in P['saved'][1:]:
            setreg(r, saved[r])
        setreg('r0', start)
        setreg('r1', end)
        setreg('r4', (saved['r4'] & ~1) | off)
        ops = []
        while True:
            got = go()
            if back.number in got:
                break
            for b in got:
                if b in stops:
                    name, regs = stops[b]
                    copy = how.get('copy_at')
                    if copy and name.startswith(copy[0] + '@'):
                        # Stand in for a processor that reads differently.
                        setreg(copy[1], reg(copy[2]))
                    ops.append([name] + [reg(r) for r in regs])
            if len(ops) > P['max_ops']:
                break
        emit({'at': 'case', 'n': n, 'ops': ops, 'runaway': len(ops) > P['max_ops'],
              'kept': dict((r, reg(r)) for r in P['kept'])})
    for b in gdb.breakpoints():
        b.delete()
    setreg('pc', P['clean'])
    for r in P['saved'][1:]:
        setreg(r, saved[r])
except gdb.error as e:
    emit({'at': 'error', 'text': str(e)})
gdb.execute('detach', to_string=True)
'''


def instruction_addresses(elf, routine, pattern):
    """Link addresses of the instructions of `routine` whose disassembly
    matches the regular expression `pattern`."""
    out = subprocess.run([OBJDUMP, '-d', f'--disassemble={routine}', elf], check=True,
                         capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r'\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(.*)$', line)
        if m and re.search(pattern, m.group(2)):
            found.append(int(m.group(1), 16))
    return found


def branch(at, target):
    """The A32 instruction at `at` that branches to `target`."""
    return 0xea000000 | (((target - (at + 8)) >> 2) & 0xffffff)


# Prelude: clear SCTLR.CP15BEN, then go on into the clean (uses r12 only,
# which the clean may change anyway).
READ_SCTLR_R12 = 0xee11cf10     # mrc p15, 0, r12, c1, c0, 0
CLEAR_BIT5_R12 = 0xe3ccc020     # bic r12, r12, #0x20
WRITE_SCTLR_R12 = 0xee01cf10    # mcr p15, 0, r12, c1, c0, 0


def clear_cp15ben_prelude(at, clean):
    words = [READ_SCTLR_R12, CLEAR_BIT5_R12, WRITE_SCTLR_R12]
    return {'at': at, 'words': words + [branch(at + 4 * len(words), clean)]}



def run(ctx, qemu_kwargs, clean, stops, cases, timeout=60.0):
    """Boots under gdb and runs the clean for each (start, end, caches_off,
    how) case; `how` is None or {'prelude': clear_cp15ben_prelude(...)} to
    run instructions of the test's own first, and/or {'copy_at': [stop,
    dst, src]} to copy register src into dst each time `stop` is reached.
    clean: running address of boot_caches_clean_range; stops:
    name -> (running address, [registers to record]).
    Returns (records, QemuResult): the first call, one record per case with
    its operations [[name, reg values...], ...], or an error record."""
    kw = dict(qemu_kwargs)
    params = {'clean': clean, 'stops': stops, 'cases': cases, 'saved': SAVED, 'kept': KEPT,
              'max_ops': MAX_OPS}
    records, result, gdb_out = harness.run_under_gdb(
        harness.qemu_argv(**kw), os.path.join(ctx.scratch_dir, 'clean'), _GDB_SCRIPT, params,
        timeout)
    if not records:
        records = [{'at': 'error', 'text': 'gdb recorded nothing: ' + gdb_out[-300:]}]
    return records, result
