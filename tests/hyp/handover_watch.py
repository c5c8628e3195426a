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
    return harness.watch_stops(harness.qemu_argv(**argv_kwargs),
                               os.path.join(ctx.scratch_dir, 'handover'), stops, last, REGS,
                               timeout, MAX_STOPS, armed_by)
