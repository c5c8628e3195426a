#!/usr/bin/python3
"""Boots something in QEMU from the command line, through the harness's one
QEMU command line (harness.qemu_argv) and runner (harness.run_argv): for
scripts and tests that are not scenarios.

  launch.py --kernel IMG [--machine virt] [--cpu cortex-a15] [--memory 512M]
            [--load FILE@ADDR]... [--start ADDR] [--serial] [--timeout S]
            [--pass-text TEXT] [--fail-text TEXT]... [-- QEMU ARGS...]

QEMU's output (semihosting, and the serial port with --serial) is printed
as it arrives, at most --capture-limit bytes. The exit status is QEMU's own
(the guest's semihosting exit), 124 when the launcher had to stop QEMU;
with --pass-text it is 0 only when that text appeared; any --fail-text in
the output makes it 1.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

STOPPED = 124


def load_spec(text):
    path, sep, addr = text.rpartition('@')
    if not sep or not path:
        raise argparse.ArgumentTypeError(f'{text!r}: expected FILE@ADDRESS')
    return path, int(addr, 0)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--machine', default='virt')
    ap.add_argument('--cpu')
    ap.add_argument('--memory')
    ap.add_argument('--smp')
    ap.add_argument('--kernel', help='file booted by QEMU\'s -kernel')
    ap.add_argument('--load', action='append', default=[], type=load_spec,
                    metavar='FILE@ADDR', help='a file placed by the generic loader')
    ap.add_argument('--start', type=lambda t: int(t, 0), help='start address')
    ap.add_argument('--serial', action='store_true', help='the first serial port too')
    ap.add_argument('--no-semihosting', action='store_true')
    ap.add_argument('--timeout', type=float, default=60.0, help='seconds (default 60)')
    ap.add_argument('--capture-limit', type=int, default=harness.DEFAULT_CAPTURE_LIMIT)
    ap.add_argument('--stop-text', help='stop QEMU shortly after this text')
    ap.add_argument('--pass-text', help='the text that makes the run pass')
    ap.add_argument('--fail-text', action='append', default=[],
                    help='a text that makes the run fail')
    ap.add_argument('--show-command', action='store_true', help='print the QEMU command line')
    ap.add_argument('qemu_args', nargs='*', help='further QEMU arguments (after --)')
    args = ap.parse_args(argv)

    cmd = harness.qemu_argv(args.machine, args.cpu, args.memory, kernel=args.kernel,
                            loads=args.load, start=args.start,
                            semihosting=not args.no_semihosting, smp=args.smp,
                            extra=args.qemu_args, serial=args.serial)
    if args.show_command:
        print('launch: ' + ' '.join(cmd), file=sys.stderr, flush=True)
    result = harness.run_argv(cmd, args.timeout, args.capture_limit, args.stop_text,
                              echo=sys.stdout.buffer)
    if result.output and not result.output.endswith('\n'):
        print()
    if result.reason != 'exit':
        print(f'launch: QEMU stopped ({result.reason} after {result.seconds:.1f} s)',
              file=sys.stderr)
    failed = [t for t in args.fail_text if t in result.output]
    if failed:
        print(f'launch: FAIL: {failed[0]!r} in the output', file=sys.stderr)
        return 1
    if args.pass_text is not None:
        if args.pass_text not in result.output:
            print(f'launch: FAIL: no {args.pass_text!r} in the output', file=sys.stderr)
            return 1
        return 0
    if result.reason != 'exit':
        return STOPPED
    return result.status


if __name__ == '__main__':
    sys.exit(main())
