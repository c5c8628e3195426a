#!/usr/bin/python3
"""Checks, in a linked image, that the RAM-start search and the device-tree
structure check reach nothing through the address table.

boot_mem_start_from_dtb runs before the address table (the GOT) is adjusted,
so neither it nor anything it calls may load an address from that table
(R_ARM_GOT_BREL, R_ARM_GOT32) or hold an absolute address (R_ARM_ABS32).
Its own code may not reach data relative to the table's base either
(R_ARM_GOTOFF32: that is how global variables are reached): it has
no global variables, and its string literals are reached relative to the
program counter. The library code it calls may reach its read-only data
relative to the table's base, which is computed relative to the program
counter and so right at any load address.

boot_fdt_structure_ok, which the search calls, is also called by the UEFI
stub, whose code all runs before the fix-up: it is checked as a root of its
own.

The calls are followed from both roots through the relocations
the link kept (--emit-relocs). __stack_chk_fail is not followed: it is the
halt taken when a stack was overrun.

Usage: check_pre_fixup_code.py IMAGE.elf
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'qemu'))
import harness  # noqa: E402

NM = os.environ.get('ZORUN_NM', 'arm-none-eabi-nm')

ROOTS = ['boot_mem_start_from_dtb', 'boot_fdt_structure_ok']
OWN = {'boot_mem_start_from_dtb', 'boot_root_cells', 'boot_read_cells', 'boot_fdt_structure_ok'}
CALLS = {'R_ARM_CALL', 'R_ARM_JUMP24'}
NEVER = {'R_ARM_GOT_BREL', 'R_ARM_GOT32', 'R_ARM_ABS32', 'R_ARM_GOT_PREL'}
NOT_IN_OWN_CODE = {'R_ARM_GOTOFF32', 'R_ARM_GOTPC'}
NOT_FOLLOWED = {'__stack_chk_fail'}
CALLEES_ALLOWED = {'fdt_path_offset', 'fdt_getprop', 'fdt_next_node', 'strcmp'}


def functions(elf):
    """(start, end, name) of every sized function symbol."""
    out = subprocess.run([NM, '-S', '--defined-only', elf], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4 and f[2] in 'Tt':
            start, size = int(f[0], 16), int(f[1], 16)
            found.append((start, start + size, f[3]))
    return found


def main():
    elf = sys.argv[1]
    if not os.path.exists(elf):
        sys.exit(f'{elf} is missing: build the target project first')
    funcs = functions(elf)
    by_name = {name: (lo, hi) for lo, hi, name in funcs}
    relocs = [r[:3] for r in harness.relocations(elf)]
    # Mangled local helpers of the search's own file count as its own code.
    own = set(OWN)

    def inside(name):
        lo, hi = by_name[name]
        return [r for r in relocs if lo <= r[0] < hi]

    problems = []
    seen, todo = set(), list(ROOTS)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        if name not in by_name:
            problems.append(f'{name}: reached but not found in the image')
            continue
        for place, rtype, target in inside(name):
            if rtype in NEVER:
                problems.append(f'{name}+{place - by_name[name][0]:#x}: {rtype} {target}')
            if name in own and rtype in NOT_IN_OWN_CODE:
                problems.append(f'{name}+{place - by_name[name][0]:#x}: {rtype} {target} '
                                '(data reached through the address table base)')
            if rtype in CALLS and target not in NOT_FOLLOWED:
                if name in own and target not in own:
                    if target.startswith('_ZN12_GLOBAL__N_'):
                        own.add(target)
                    elif target not in CALLEES_ALLOWED:
                        problems.append(f'{name} calls {target}, which is not among '
                                        f'{sorted(CALLEES_ALLOWED)}')
                todo.append(target)
    for p in problems:
        print('check_pre_fixup_code:', p)
    print(f'check_pre_fixup_code: {len(seen)} functions reached from {" and ".join(ROOTS)}, '
          f'{len(problems)} problems')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
