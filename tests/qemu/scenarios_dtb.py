"""RAM start from the boot loader's device tree, on the raw road: trees that
move the kernel (or keep it at the default), checked by where the probe
kernel runs; trees whose structure the device-tree library would walk in
circles, which must give the default; and the device-tree library's stack
guard, watched under gdb while the image runs away from its link address.
"""
import os
import sys

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'dtb'))
import stack_guard_watch as guard  # noqa: E402

IMAGE = 'zorun-diag'
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'dtb', 'fixtures')
KERNEL_OFFSET = 0x8000
BANNER = ['Uncompressing Zorun...', ' done, booting the kernel.\n']

# virt: RAM at 1 GiB. The image goes 64 MiB in, so its default RAM start
# (its 128 MiB boundary) is the RAM start; the trees lie well above it.
VIRT_RAM = 0x40000000
VIRT_RAM_SIZE = 0x40000000
VIRT_IMAGE = VIRT_RAM + 0x04000000
VIRT_SHIM = VIRT_RAM + 0x0e000000
VIRT_TREE = VIRT_RAM + 0x0f000000
# The usable range starts 256 MiB + 1 MiB into RAM: the kernel goes to the
# next 2 MiB multiple.
VIRT_USABLE = VIRT_RAM + 0x10100000
VIRT_USABLE_RAM = VIRT_RAM + 0x10200000

# none: RAM at 0 (64 MiB) and no devices; the image 16 MiB in (default 0).
NONE_RAM_SIZE = 0x04000000
NONE_IMAGE = 0x01000000
NONE_SHIM = 0x03e00000
NONE_TREE = 0x03f00000

# none with 512 MiB (cortex-a15): the image at 144 MiB, so the default RAM
# start (128 MiB) is neither RAM's start nor anything a tree here describes.
NONE_BIG_RAM_SIZE = '512M'
NONE_BIG_IMAGE = 0x09000000
NONE_BIG_DEFAULT = 0x08000000
NONE_BIG_SHIM = 0x1fe00000
NONE_BIG_TREE = 0x1ff00000


def tree(banks=(), usable_range=None, usable_memory=None):
    """Device-tree source: one memory node holding `banks` (and
    "zorun,usable-memory" when given), /chosen with the usable range."""
    chosen = ''
    if usable_range:
        chosen = f'zorun,usable-memory-range = <{usable_range[0]:#x} {usable_range[1]:#x}>;'
    reg = ', '.join(f'<{a:#x} {s:#x}>' for a, s in banks)
    usable = ''
    if usable_memory:
        usable = 'zorun,usable-memory = ' + ', '.join(
            f'<{a:#x} {s:#x}>' for a, s in usable_memory) + ';'
    return f'''/dts-v1/;
/ {{
    #address-cells = <1>;
    #size-cells = <1>;
    model = "zorun ram-start test";
    chosen {{ {chosen} }};
    memory@{banks[0][0]:x} {{ device_type = "memory"; reg = {reg}; {usable} }};
}};
'''


def fixture(name):
    """A binary tree of tests/dtb/fixtures, loaded as it is."""
    return lambda ctx: os.path.join(FIXTURES, name)


def placed(name, doc, machine, cpu, memory, image_at, shim_at, tree_at, dts, ram_start):
    """The image at image_at entered through the shim with r2 = tree_at;
    the probe must run at ram_start + 0x8000 and see the tree. `dts` is
    device-tree source, or a function of the context giving a tree file."""

    def loads(ctx):
        tree_file = dts(ctx) if callable(dts) else ctx.dtb(dts)
        return [(IMAGE + '.img', image_at), (tree_file, tree_at)]

    return {
        'name': name, 'doc': doc, 'machine': machine, 'cpu': cpu, 'memory': memory,
        'loads': loads,
        'shim': {'addr': shim_at, 'entry': image_at, 'r1': 0xffffffff, 'r2': tree_at},
        'expect_text': BANNER,
        'expect': {'pc': ram_start + KERNEL_OFFSET, 'r0': 0, 'r2': tree_at},
        'timeout': 60,
    }


def virt(name, doc, dts, ram_start, tree_at=VIRT_TREE):
    return placed(name, doc, 'virt', 'cortex-a15', '1G', VIRT_IMAGE, VIRT_SHIM, tree_at, dts,
                  ram_start)


def on_none(name, doc, dts, ram_start):
    return placed(name, doc, 'none', 'arm926', '64M', NONE_IMAGE, NONE_SHIM, NONE_TREE, dts,
                  ram_start)


def on_none_a15(name, doc, dts, ram_start):
    return placed(name, doc, 'none', 'cortex-a15', NONE_BIG_RAM_SIZE, NONE_BIG_IMAGE,
                  NONE_BIG_SHIM, NONE_BIG_TREE, dts, ram_start)


def virt_kernel_with_tree():
    """QEMU's own loader with our tree (-dtb): QEMU rewrites the memory node
    for its RAM but keeps /chosen's usable range."""
    return {
        'name': 'dtb_virt_kernel_loader_tree',
        'doc': "QEMU's -kernel and -dtb: the tree's usable range moves the kernel",
        'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '1G',
        'kernel': IMAGE + '.img',
        'qemu_args': lambda ctx: ['-dtb', ctx.dtb(tree([(VIRT_RAM, VIRT_RAM_SIZE)],
                                                       (VIRT_USABLE, 0x10000000)))],
        'expect_text': BANNER,
        'expect': {'pc': VIRT_USABLE_RAM + KERNEL_OFFSET, 'r0': 0, 'dtb': 1},
    }


# ------------------------------------------------------------ stack guard

GUARD_TREE = tree([(VIRT_RAM, VIRT_RAM_SIZE)], (VIRT_USABLE, 0x10000000))


def _guard_shim_run(ctx, image_path, boot=True):
    layout = guard.GuardLayout(ctx, IMAGE)
    shim = ctx.shim(VIRT_IMAGE, r1=0xffffffff, r2=VIRT_TREE)
    loads = [(image_path, VIRT_IMAGE), (ctx.dtb(GUARD_TREE), VIRT_TREE), (shim, VIRT_SHIM)]
    events, result = guard.watch(ctx, image_path, layout, VIRT_IMAGE, 'virt', 'cortex-a15', '1G',
                                 loads=loads, start=VIRT_SHIM, boot=boot)
    problems, _ = guard.judge(events, layout, VIRT_IMAGE, expect_unpack=True,
                              kernel=VIRT_USABLE_RAM + KERNEL_OFFSET)
    return layout, problems, result


def _probe_problems(result, pc):
    if result is None:
        return ['QEMU did not run']
    report = result.probe()
    problems = []
    if report.verdict != 'PASS':
        problems.append(f'probe verdict {report.verdict or "none"} {report.why}'.strip())
    if report.keys.get('pc') != pc:
        problems.append(f"probe pc {report.keys.get('pc')}, expected {pc:#x}")
    if problems:
        problems.append('output tail: ' + ' | '.join(result.output.splitlines()[-5:]))
    return problems


def guard_shim(ctx):
    """Image at RAM + 64 MiB with our tree: libfdt reaches the guard only
    through a slot holding its running address, before and after the fix-up;
    then the kernel boots where the tree says."""
    _, problems, result = _guard_shim_run(ctx, ctx.file(IMAGE + '.img'))
    return problems + _probe_problems(result, VIRT_USABLE_RAM + KERNEL_OFFSET)


def guard_kernel(ctx):
    """QEMU's own loader (image at RAM + 64 KiB) and QEMU's own tree in r2."""
    layout = guard.GuardLayout(ctx, IMAGE)
    load = VIRT_RAM + 0x10000
    events, result = guard.watch(ctx, ctx.file(IMAGE + '.img'), layout, load, 'virt',
                                 'cortex-a15', '512M', kernel=True,
                                 ends=[VIRT_RAM + KERNEL_OFFSET])
    # The image may move itself before the fix-up (the watch then ends at
    # the kernel's entry): only the libfdt part is judged here.
    problems, _ = guard.judge(events, layout, load, expect_unpack=False)
    return problems + _probe_problems(result, VIRT_RAM + KERNEL_OFFSET)


def guard_catches(fault, make_image, expected):
    """The watch must notice a faulty copy of the image."""

    def run(ctx):
        layout = guard.GuardLayout(ctx, IMAGE)
        path = ctx.write(f'{IMAGE}-{fault}.img', make_image(layout))
        _, problems, _ = _guard_shim_run(ctx, path, boot=False)
        if not any(expected in p for p in problems):
            return [f'the watch missed a {fault}: expected a problem with {expected!r}, '
                    f'got {problems or "none"}']
        return []

    run.__doc__ = f'a copy of the image with a {fault} fails the watch'
    return run


SCENARIOS = [
    virt('dtb_virt_usable_range',
         'usable range at RAM + 257 MiB in /chosen: the kernel runs at the next '
         '2 MiB multiple + 0x8000', GUARD_TREE, VIRT_USABLE_RAM),
    virt('dtb_virt_bank_elsewhere',
         'one bank starting 1 MiB past a 2 MiB multiple, away from the default: '
         'its start raised to 2 MiB', tree([(VIRT_RAM + 0x20100000, 0x10000000)]),
         VIRT_RAM + 0x20200000),
    virt('dtb_virt_usable_memory',
         'the memory node\'s "zorun,usable-memory" replaces its "reg"',
         tree([(VIRT_RAM, VIRT_RAM_SIZE)], usable_memory=[(VIRT_RAM + 0x18300000, 0x1000000)]),
         VIRT_RAM + 0x18400000),
    virt('dtb_virt_bank_holds_default',
         'a bank holding the default RAM start keeps it',
         tree([(VIRT_RAM, VIRT_RAM_SIZE)]), VIRT_RAM),
    virt('dtb_virt_unaligned_tree',
         'a tree at an address 4 mod 8 is refused by the library: default start',
         tree([(VIRT_RAM + 0x20100000, 0x10000000)]), VIRT_RAM, tree_at=VIRT_TREE + 4),
    virt_kernel_with_tree(),
    on_none('dtb_none_usable_range',
            'RAM at 0 (-M none, arm926): the usable range at 3 MiB puts the kernel at 4 MiB',
            tree([(0, NONE_RAM_SIZE)], (0x00300000, 0x00800000)), 0x00400000),
    on_none('dtb_none_bank_at_zero',
            'RAM at 0 (-M none, arm926): a bank at 0 holding the default: kernel at 0x8000',
            tree([(0, NONE_RAM_SIZE)]), 0),
    # A property length that wraps the library's walk back onto the
    # property: the tree is unusable and the kernel goes to the default.
    # The first tree shows that this placement does read the tree.
    on_none_a15('dtb_none_a15_bank_elsewhere',
                '-M none, cortex-a15: a bank at 256 MiB + 1 MiB moves the kernel to 258 MiB',
                tree([(0x10100000, 0x01000000)]), 0x10200000),
    on_none_a15('dtb_none_a15_prop_len_wraps_1',
                '-M none, cortex-a15: the fuzzer\'s first hostile tree gives the default',
                fixture('prop-len-wraps-1.dtb'), NONE_BIG_DEFAULT),
    on_none_a15('dtb_none_a15_prop_len_wraps_2',
                '-M none, cortex-a15: the fuzzer\'s second hostile tree gives the default',
                fixture('prop-len-wraps-2.dtb'), NONE_BIG_DEFAULT),
    {'name': 'dtb_stack_guard_shim', 'doc': guard_shim.__doc__, 'run': guard_shim,
     'timeout': 90},
    {'name': 'dtb_stack_guard_kernel', 'doc': guard_kernel.__doc__, 'run': guard_kernel,
     'timeout': 90},
    {'name': 'dtb_stack_guard_catches_unset_slot',
     'run': guard_catches('slot never set', guard.image_without_slot_setting,
                          'libfdt read the guard'),
     'timeout': 90},
    {'name': 'dtb_stack_guard_catches_fixed_up_slot',
     'run': guard_catches('slot adjusted by the fix-up', guard.image_fixing_up_slot,
                          'after the fix-up the slot holds'),
     'timeout': 90},
]
