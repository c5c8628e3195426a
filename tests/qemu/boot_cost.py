#!/usr/bin/python3
"""Boot cost in virtual time: runs scenarios with `-icount shift=0,sleep=off`
(one instruction = one nanosecond of virtual time; without sleep=off the
virtual clock also follows the host's while QEMU starts, and the figures
vary from run to run) and prints the
generic timer the probe kernel read at its entry, that is the virtual time
from reset to the kernel. A benchmark: it reports figures, it judges none.

  boot_cost.py --target-dir DIR                 the default set below
  boot_cost.py --target-dir DIR NAME...         any scenarios (see run.py --list)

The default set boots the image around the 15 MB padded probe with and
without a move, and the image around the plain probe.
"""
import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import run  # noqa: E402
import scenario as scn  # noqa: E402

VIRT_RAM = 0x40000000
PADDED = 'zorun-padded-diag.img'

# The image far above the kernel's end (r2 = 0: default RAM start): no move.
NOT_MOVED_AT = VIRT_RAM + 0x2000000

BENCH_SCENARIOS = [
    {'name': 'cost_padded_moved',
     'doc': 'QEMU loads the image at RAM + 64 KiB: it moves above the 15 MB kernel',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M', 'kernel': PADDED,
     'timeout': 600, 'expect': {'pad_ok': 1}},
    {'name': 'cost_padded_not_moved',
     'doc': 'the image at RAM + 32 MiB, above the kernel: no move',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'loads': [(PADDED, NOT_MOVED_AT)],
     'shim': {'addr': VIRT_RAM + 0x1f000000, 'entry': NOT_MOVED_AT, 'r1': 0xffffffff, 'r2': 0},
     'timeout': 600, 'expect': {'pad_ok': 1}},
    {'name': 'cost_plain_kernel',
     'doc': 'the image around the plain probe, loaded by QEMU (no move: the small '
            'kernel ends below the running code)',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M', 'kernel': 'zorun.img',
     'timeout': 120},
]
DEFAULT = [s['name'] for s in BENCH_SCENARIOS]


def measure(target_dir, s):
    s = dict(s)
    s['qemu_args'] = list(s.get('qemu_args', [])) + ['-icount', 'shift=0,sleep=off']
    s['timeout'] = max(scn.timeout_of(s), 600)
    with tempfile.TemporaryDirectory(prefix='zorun-cost-') as scratch:
        try:
            problems, result = scn.run_scenario(s, harness.Context(target_dir, scratch))
        except (OSError, KeyError) as e:
            return None, f"{s['name']}: {e}"
    if problems:
        return None, scn.describe_failure(s['name'], problems, result)
    keys = result.probe().keys
    if 'cntvct' not in keys or 'cntfrq' not in keys:
        return None, f"{s['name']}: the probe reported no generic timer"
    return (keys['cntvct'], keys['cntfrq'], result.seconds), None


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--target-dir', required=True)
    ap.add_argument('names', nargs='*')
    args = ap.parse_args()
    known = dict(run.load_scenarios())
    known.update({s['name']: s for s in BENCH_SCENARIOS})
    names = args.names or DEFAULT
    print(f"{'scenario':32} {'cntvct':>12} {'virtual ms':>11} {'~instructions':>14} {'wall s':>7}")
    ok = True
    for name in names:
        if name not in known:
            print(f'{name}: unknown scenario', file=sys.stderr)
            ok = False
            continue
        figures, error = measure(args.target_dir, known[name])
        if error:
            print(error, file=sys.stderr)
            ok = False
            continue
        ticks, freq, wall = figures
        ns = ticks * 1e9 / freq
        # shift=0: one instruction per virtual nanosecond; the timer ticks
        # at cntfrq (62.5 MHz on virt: 16 instructions a tick).
        print(f'{name:32} {ticks:12d} {ns / 1e6:11.3f} {ns:14.0f} {wall:7.1f}')
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
