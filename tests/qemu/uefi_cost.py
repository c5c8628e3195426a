#!/usr/bin/python3
"""The UEFI road's cost in instructions, on edk2 (AAVMF32) under
`-icount shift=0,sleep=off` (one instruction is one nanosecond of virtual
time): from the stub's entry (stub_image_entry) to the decompressor's
(boot_entry_from_uefi), and from there to the kernel's entry. A benchmark:
it reports figures, it judges none.

  uefi_cost.py --target-dir DIR            zorun.img and zorun-padded.img
  uefi_cost.py --target-dir DIR VARIANT... other image variants

How it measures: a first run finds where edk2 loads the image (its debug
image table, as the probe kernel reports it) and where the kernel runs.
A second, identical run goes under gdb with breakpoints at the image's two
entries and at the kernel's; at each stop gdb reads the generic timer's
virtual count (CNTVCT, 62.5 MHz on virt: 16 instructions a tick) by
putting one MRRC in place of the instruction there, stepping it, and
putting everything back. That adds one instruction a stop. The kernel's
own reading at its entry (the probe's cntvct) is printed beside it as a
cross-check.
"""
import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import edk2  # noqa: E402
import harness  # noqa: E402
import scenarios_handover as handover  # noqa: E402

ICOUNT = ['-icount', 'shift=0,sleep=off']
DEFAULT = ['zorun', 'zorun-padded']

_GDB_SCRIPT = harness.GDB_CONNECT + r'''
import struct
names = {}
for name, addr in P['points']:
    names[gdb.Breakpoint('*%#x' % addr, gdb.BP_HARDWARE_BREAKPOINT).number] = name
hit = []
done = []
def on_stop(ev):
    if isinstance(ev, gdb.BreakpointEvent):
        hit.extend(names.get(b.number, '?') for b in ev.breakpoints)
        done.extend(ev.breakpoints)
gdb.events.stop.connect(on_stop)
def reg(n):
    return int(gdb.parse_and_eval('$' + n)) & 0xffffffff
MRRC_CNTVCT_R0_R1 = 0xec510f1e
def cntvct():
    inf = gdb.selected_inferior()
    pc, r0, r1, cpsr = reg('pc'), reg('r0'), reg('r1'), reg('cpsr')
    saved = bytes(inf.read_memory(pc, 4))
    inf.write_memory(pc, struct.pack('<I', MRRC_CNTVCT_R0_R1))
    gdb.execute('stepi', to_string=True)
    value = reg('r1') << 32 | reg('r0')
    inf.write_memory(pc, saved)
    for n, v in (('r0', r0), ('r1', r1), ('pc', pc), ('cpsr', cpsr)):
        gdb.execute('set $%s = %d' % (n, v), to_string=True)
    return value
for _ in range(len(P['points'])):
    del hit[:]
    try:
        gdb.execute('continue', to_string=True)
    except gdb.error as e:
        out.write(json.dumps({'error': str(e)}) + '\n')
        break
    out.write(json.dumps({'point': ','.join(hit), 'pc': reg('pc'), 'cntvct': cntvct()}) + '\n')
    out.flush()
    # Each point is passed once: its breakpoint goes, so that going on
    # from it needs no stepping over.
    for b in done:
        b.delete()
    del done[:]
    if 'kernel' in hit:
        break
for b in gdb.breakpoints():
    b.delete()
gdb.execute('detach', to_string=True)
'''


def measure(ctx, variant):
    image = ctx.file(variant + '.img')
    sym = ctx.symbols(variant)
    base, kernel = handover._load_address(ctx, image)
    root = tempfile.mkdtemp(prefix='zorun-cost-', dir=ctx.scratch_dir)
    argv = edk2.prepare_run(root, image, extra=ICOUNT)
    points = [('stub', base + sym['stub_image_entry']),
              ('decompressor', base + sym['boot_entry_from_uefi']), ('kernel', kernel)]
    records, result, gdb_out = harness.run_under_gdb(
        argv, os.path.join(root, 'cost'), _GDB_SCRIPT, {'points': points}, 600)
    at = {r['point']: r['cntvct'] for r in records if 'point' in r}
    if set(at) != {'stub', 'decompressor', 'kernel'}:
        raise RuntimeError(f'{variant}: stops {records}; gdb: {gdb_out[-500:]}')
    freq = result.probe().keys.get('cntfrq') if result else None
    probe_ticks = result.probe().keys.get('cntvct') if result else None
    if not freq:
        raise RuntimeError(f'{variant}: the probe reported no timer frequency')
    per_tick = 1e9 / freq
    return {'stub': (at['decompressor'] - at['stub']) * per_tick,
            'decompressor': (at['kernel'] - at['decompressor']) * per_tick,
            'to_stub': at['stub'] * per_tick,
            'kernel_reading': probe_ticks * per_tick if probe_ticks else None,
            'kernel_stop': at['kernel'] * per_tick}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--target-dir', required=True)
    ap.add_argument('variants', nargs='*')
    args = ap.parse_args()
    print(f"{'image':16} {'firmware':>13} {'stub':>11} {'decompressor':>13} {'stub+decomp':>12}"
          f" {'kernel reads':>13}")
    ok = True
    for variant in args.variants or DEFAULT:
        with tempfile.TemporaryDirectory(prefix='zorun-uefi-cost-') as scratch:
            try:
                f = measure(harness.Context(args.target_dir, scratch), variant)
            except (OSError, KeyError, RuntimeError) as e:
                print(f'{variant}: {e}', file=sys.stderr)
                ok = False
                continue
        reading = f"{f['kernel_reading']:13.0f}" if f['kernel_reading'] else f"{'-':>13}"
        print(f"{variant:16} {f['to_stub']:13.0f} {f['stub']:11.0f} {f['decompressor']:13.0f} "
              f"{f['stub'] + f['decompressor']:12.0f} {reading}")
    print('instructions (from the virtual count: 16 a tick); firmware = from reset to the '
          "stub's entry; kernel reads = the probe's own count at its entry")
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
