"""Watches boot_entry_from_uefi under QEMU's gdb stub.

QEMU models no caches, so a clean over the wrong range, or a caches-off
bit set wrongly, would not show in what the kernel finds. The watch stops
at every call of boot_caches_clean_range and at the first instruction of
boot_fixup_and_unpack, and records the registers there:

  clean 1:  r0, r1 = the span from boot_cpu_cache_dispatch to the end of
            boot_entry_from_uefi; r4 = the kernel address, bit 0 clear
  clean 2:  r0, r1 = the tree and its end; r4 with the caches-off bit as
            the case needs; the mode the unpacking will run in
  fix-up:   r4 as at clean 2, r5 = 0, r7 = 0xffffffff, r8 = the tree,
            sp = the image's stack end
"""
import os
import subprocess

import harness

NM = os.environ.get('ZORUN_NM', 'arm-none-eabi-nm')
MAX_STOPS = 8
REGS = ('r0', 'r1', 'r4', 'r5', 'r7', 'r8', 'sp', 'cpsr')

_GDB_SCRIPT = harness.GDB_CONNECT + r'''
names = {}
def arm(name):
    names[gdb.Breakpoint('*%#x' % P['stops'][name], gdb.BP_HARDWARE_BREAKPOINT).number] = name
for name in P['stops']:
    if name not in P['armed_by']:
        arm(name)
hit = []
def on_stop(ev):
    if isinstance(ev, gdb.BreakpointEvent):
        hit.extend(names.get(b.number, '?') for b in ev.breakpoints)
gdb.events.stop.connect(on_stop)
for _ in range(P['max_stops']):
    del hit[:]
    try:
        gdb.execute('continue', to_string=True)
    except gdb.error as e:
        out.write(json.dumps({'at': 'error', 'text': str(e)}) + '\n')
        break
    rec = {'at': ','.join(hit) or 'none'}
    for r in P['regs']:
        rec[r] = int(gdb.parse_and_eval('$' + r)) & 0xffffffff
    out.write(json.dumps(rec) + '\n')
    out.flush()
    if P['last'] in hit:
        break
    for name, by in P['armed_by'].items():
        if by in hit:
            arm(name)
for b in gdb.breakpoints():
    b.delete()
gdb.execute('detach', to_string=True)
'''


def symbol_ends(elf):
    """name -> (address, size) of the sized symbols of a linked image."""
    out = subprocess.run([NM, '-S', '--defined-only', elf], check=True, capture_output=True,
                         text=True).stdout
    found = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4:
            found[f[3]] = (int(f[0], 16), int(f[1], 16))
    return found


def watch(ctx, argv_kwargs, stops, last, timeout=30.0, armed_by=None):
    """Runs QEMU (harness.qemu_argv keywords) under gdb, stopping at the
    addresses of `stops` (name -> address) until `last` is hit; the guest
    then runs on. armed_by (name -> name): a stop that counts only once
    another one has been hit (an address in a copy of the image that the
    original's own code may occupy before the copy exists). Returns (stops
    seen, QemuResult)."""
    params = {'stops': stops, 'last': last, 'max_stops': MAX_STOPS, 'regs': REGS,
              'armed_by': armed_by or {}}
    seen, result, gdb_out = harness.run_under_gdb(
        harness.qemu_argv(**argv_kwargs), os.path.join(ctx.scratch_dir, 'handover'),
        _GDB_SCRIPT, params, timeout)
    if not seen:
        seen = [{'at': 'error', 'text': 'gdb recorded nothing: ' + gdb_out[-300:]}]
    return seen, result
