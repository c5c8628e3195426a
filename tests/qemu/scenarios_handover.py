"""The whole UEFI road on real firmware (edk2 AAVMF32, see edk2.py): the
image started as \\EFI\\BOOT\\BOOTARM.EFI and from the UEFI shell with load
options reaches the probe kernel, and the probe's report shows what a kernel
started from UEFI relies on, as uefi_handover.judge_handover judges it
(edk2 has IRQ and FIQ masked by the hand-over, though it started the image
with them unmasked); the kernel's reservation is one block of exactly 32
MiB, or for a kernel larger than that (zorun-large.img) of what it and its
bss need, rounded up to 2 MiB; the firmware's device tree arrives with its
nodes (those of QEMU's own tree for the machine), or a "dtb=" file's; with
a software TPM, the event-log table's log holds the load options' tagged
event in PCR 9.

Every scenario named edk2_* carries the CTest label edk2 as well as qemu.
"""
import os
import shutil
import struct
import sys
import tempfile

import edk2
import uefi_handover
import uefi_run

TIMEOUT = 90
VARIANT = 'zorun'

SHELL_OPTIONS = 'console=ttyAMA0 root=/dev/vda rw init=/sbin/init'


def _run(label, ctx, **kw):
    result = edk2.run_edk2(ctx.file('zorun.img'), timeout=TIMEOUT - 20, **kw)
    print(f'{label}: {result.seconds:.1f} s, ended by {result.qemu.reason}')
    return result


def qemu_tree(devices=()):
    """The root's subnodes and the properties of /chosen in QEMU's own
    device tree for the machine the edk2 runs use (edk2 installs that tree
    as EFI_DTB_TABLE)."""
    root = tempfile.mkdtemp(prefix='zorun-dumpdtb-')
    try:
        dtb = os.path.join(root, 'virt.dtb')
        edk2.dump_tree(dtb, devices)
        return uefi_run.tree_outline(dtb)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def judge_handover(ctx, result, **kw):
    """uefi_handover.judge_handover for the shipped image on edk2."""
    return uefi_handover.judge_handover(result, ctx.symbols(VARIANT), edk2.DESCRIPTOR_SIZE, **kw)


def default_boot(ctx):
    nodes, chosen = qemu_tree()
    result = _run('BOOTARM.EFI', ctx)
    return result.described(judge_handover(ctx, result, bootargs=None, nodes=nodes,
                                           chosen=chosen))


LARGE_KERNEL_BYTES = 37_000_000
LARGE_KERNEL_BSS = 0x100000
MIB = uefi_handover.MIB
KERNEL_OFFSET = uefi_handover.KERNEL_OFFSET
RESERVE_OFFSET = uefi_handover.RESERVE_OFFSET


def _reserve_for(kernel_bytes):
    """The reservation for that much kernel: from 0x5000 below the kernel,
    rounded up to 2 MiB, and never less than 32 MiB."""
    return max(uefi_handover.RESERVE_SIZE,
               (KERNEL_OFFSET - RESERVE_OFFSET + kernel_bytes + 2 * MIB - 1)
               // (2 * MIB) * 2 * MIB)


# 38 MiB, where the image alone would need 36.
LARGE_RESERVE = _reserve_for(LARGE_KERNEL_BYTES + LARGE_KERNEL_BSS)


def large_kernel(ctx):
    """A kernel larger than 32 MiB that claims a bss of 1 MiB: its
    reservation holds both, and the kernel runs past where the ordinary
    32 MiB would have ended."""
    result = edk2.run_edk2(ctx.file('zorun-large.img'), timeout=TIMEOUT - 20)
    print(f'large kernel: {result.seconds:.1f} s, ended by {result.qemu.reason}')
    problems = uefi_handover.judge_handover(result, ctx.symbols('zorun-large'),
                                            edk2.DESCRIPTOR_SIZE, reserve_size=LARGE_RESERVE)
    k = result.probe.keys
    for key, want in (('efi_kernel_bytes', LARGE_KERNEL_BYTES),
                      ('efi_kernel_bss', LARGE_KERNEL_BSS)):
        if k.get(key) != want:
            problems.append(f'{key} {k.get(key)}, expected {want}')
    base = k.get('pc', 0) - KERNEL_OFFSET
    end = k.get('efi_kernel_end', 0)
    if end != k.get('pc', 0) + LARGE_KERNEL_BYTES + LARGE_KERNEL_BSS:
        problems.append(f'the kernel ends at {end:#x}')
    # The bss must count: without it the kernel would fit a smaller one.
    if end <= base + RESERVE_OFFSET + _reserve_for(LARGE_KERNEL_BYTES):
        problems.append(f'the kernel ends at {end:#x}, inside the reservation its image '
                        'alone would get')
    return result.described(problems)


def shell_options(ctx):
    nodes, chosen = qemu_tree()
    result = _run('shell with options', ctx, boot='shell', options=SHELL_OPTIONS)
    want = '\\' + edk2.DEFAULT_IMAGE_NAME + ' ' + SHELL_OPTIONS
    problems = judge_handover(ctx, result, bootargs=want, nodes=nodes, chosen=chosen)
    if 'Exiting boot services...' not in result.console:
        problems.append('"Exiting boot services..." not printed')
    return result.described(problems)


def novamap(ctx):
    options = 'efi=novamap'
    result = _run('shell, efi=novamap', ctx, boot='shell', options=options)
    want = '\\' + edk2.DEFAULT_IMAGE_NAME + ' ' + options
    return result.described(judge_handover(ctx, result, bootargs=want, novamap=True))


DTB_FILE_SOURCE = '''/dts-v1/;
/memreserve/ 0x48000000 0x1000;
/memreserve/ 0x4f000000 0x10000;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    compatible = "zorun,dtb-file";
    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x20000000>; };
    from-file { value = <1>; };
    chosen { bootargs = "from the file"; };
};
'''


def dtb_file(ctx):
    """A "dtb=" file replaces the firmware's tree (Secure Boot is off on this
    firmware): its nodes reach the kernel, its reservations do not, and
    "bootargs" becomes the load options."""
    blob = ctx.dtb(DTB_FILE_SOURCE, name='board.dtb')
    options = 'dtb=\\dtbs/board.dtb quiet'
    result = _run('shell, dtb= file', ctx, boot='shell', options=options,
                  files={'dtbs/board.dtb': blob})
    want = '\\' + edk2.DEFAULT_IMAGE_NAME + ' ' + options
    problems = judge_handover(ctx, result, bootargs=want, nodes=['memory@40000000', 'from-file',
                                                            'chosen'])
    return result.described(problems)


EFI_LOAD_ERROR = 0x80000001


def _unended_reservations(blob):
    """The tree (bytes) with its reservation block moved behind the strings, into
    16 bytes of all-ones: an entry with a size and no room for the entry
    that would end the list. libfdt's header test passes it; its copy into
    a new buffer would move memory by a negative size."""
    total, = struct.unpack_from('>I', blob, 4)
    tree = bytearray(blob[:total]) + b'\xff' * 16
    struct.pack_into('>I', tree, 4, total + 16)
    struct.pack_into('>I', tree, 0x10, total)
    return bytes(tree)


def dtb_file_unended_reservations(ctx):
    """A "dtb=" file whose reservation list does not end inside it is
    refused before libfdt copies it: the firmware gets EFI_LOAD_ERROR back
    and its shell goes on."""
    with open(ctx.dtb(DTB_FILE_SOURCE, name='board.dtb'), 'rb') as f:
        blob = _unended_reservations(f.read())
    result = _run('shell, dtb= file with unended reservations', ctx, boot='shell',
                  options='dtb=bad.dtb', files={'bad.dtb': blob})
    problems = []
    if result.probe.entered:
        problems.append('the kernel was entered')
    lines = result.stub_lines
    want = [uefi_run.STUB_PREFIX + t for t in (
        'Using DTB from command line', 'Exiting boot services...',
        'ERROR: Device Tree header not valid!', 'ERROR: Unable to construct new device tree.',
        'ERROR: Failed to update FDT and exit boot services')]
    if lines[-len(want):] != want:
        problems.append(f'the stub printed {lines}, expected {want} last')
    if result.image_status != EFI_LOAD_ERROR:
        problems.append(f'the firmware got {result.image_status} back, '
                        f'expected {EFI_LOAD_ERROR:#x}')
    if not result.powered_off:
        problems.append('the shell did not go on after the image returned')
    return result.described(problems)


PCI_DEVICES = ['pci-bridge,chassis_nr=1,id=br1', 'virtio-rng-pci,bus=br1,addr=1']


def pci_dma(ctx):
    """PCI bus mastering shut down before the final map: with a function
    behind a bridge, the boot still reaches the kernel (the boot disk sits
    on bus 0 and keeps its driver up to the exit)."""
    options = 'efi=disable_early_pci_dma'
    result = _run('shell, PCI shutdown', ctx, boot='shell', options=options,
                  devices=PCI_DEVICES)
    want = '\\' + edk2.DEFAULT_IMAGE_NAME + ' ' + options
    return result.described(judge_handover(ctx, result, bootargs=want,
                                           nodes=qemu_tree(PCI_DEVICES)[0]))


def tpm(ctx):
    options = 'root=/dev/vda'
    result = _run('shell, swtpm', ctx, boot='shell', options=options, tpm=True)
    want = '\\' + edk2.DEFAULT_IMAGE_NAME + ' ' + options
    problems = judge_handover(ctx, result, bootargs=want)
    problems += uefi_handover.load_options_event_problems(result.probe.keys)
    return result.described(problems)


SCENARIOS = [
    {'name': 'edk2_handover_default_boot', 'timeout': TIMEOUT, 'run': default_boot,
     'doc': 'BOOTARM.EFI, no load options: the firmware\'s tree, no bootargs'},
    {'name': 'edk2_handover_large_kernel', 'timeout': TIMEOUT, 'run': large_kernel,
     'doc': 'a 37,000,000-byte kernel with a 1 MiB bss: a 38 MiB reservation that holds '
            'them both'},
    {'name': 'edk2_handover_shell_options', 'timeout': TIMEOUT, 'run': shell_options,
     'doc': 'from the shell: bootargs = the load options'},
    {'name': 'edk2_handover_novamap', 'timeout': TIMEOUT, 'run': novamap,
     'doc': 'efi=novamap: no virtual map, runtime regions at their physical addresses'},
    {'name': 'edk2_handover_dtb_file', 'timeout': TIMEOUT, 'run': dtb_file,
     'doc': 'dtb= file: its nodes, none of its reservations'},
    {'name': 'edk2_handover_dtb_file_unended_reservations', 'timeout': TIMEOUT,
     'run': dtb_file_unended_reservations,
     'doc': 'dtb= file whose reservation list does not end inside it: refused, '
            'EFI_LOAD_ERROR, the shell goes on'},
    {'name': 'edk2_handover_pci_dma', 'timeout': TIMEOUT, 'run': pci_dma,
     'doc': 'efi=disable_early_pci_dma with a function behind a bridge'},
    {'name': 'edk2_handover_tpm', 'timeout': TIMEOUT, 'run': tpm,
     'doc': 'swtpm: the event-log table with the load options in PCR 9'},
]


# ------------------------------------------------------------ stack guard

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'dtb'))
import stack_guard_watch as guard  # noqa: E402

GUARD_VARIANT = 'zorun'
PE_OFFSET_FIELD = 0x3c
PE_SIZE_OF_IMAGE = 0x18 + 56  # in the optional header, after the file header


def _size_of_image(path):
    data = open(path, 'rb').read()
    pe, = struct.unpack_from('<I', data, PE_OFFSET_FIELD)
    return struct.unpack_from('<I', data, pe + PE_SIZE_OF_IMAGE)[0]


def _load_address(ctx, image_path):
    """Where edk2 loads the image as BOOTARM.EFI, and where the kernel then
    runs: from a first run, through the firmware's debug image table (edk2
    places the same image identically in identical runs)."""
    result = edk2.run_edk2(image_path, timeout=40)
    keys = result.probe.keys
    size = _size_of_image(image_path)
    bases = [keys[f'efi_image{i}_base'] for i in range(keys.get('efi_images', 0))
             if keys.get(f'efi_image{i}_size') == size]
    if len(bases) != 1 or 'pc' not in keys:
        raise RuntimeError(f'found {len(bases)} loaded images of {size:#x} bytes '
                           f'(and pc {keys.get("pc")}):\n{result.describe()}')
    return bases[0], keys['pc']


def _uefi_watch(ctx, image_path, base, kernel, boot=True):
    """The guard watch (stack_guard_watch.py) over the whole UEFI road: the
    stub, which runs libfdt with the firmware's mapping, then the
    decompressor up to boot_unpack_kernel. Reads from outside the image
    (the firmware's own use of those addresses before the image is
    there) are not the library's and are left out."""
    layout = guard.GuardLayout(ctx, GUARD_VARIANT)
    root = tempfile.mkdtemp(prefix='zorun-guard-', dir=ctx.scratch_dir)
    argv = edk2.prepare_run(root, image_path)
    events, result = guard.watch_argv(argv, os.path.join(root, 'watch'), layout, base,
                                      stop_text=None, boot=boot, ends=[kernel])
    size = _size_of_image(image_path)
    problems, counts = guard.judge(events, layout, base, expect_unpack=True, kernel=kernel,
                                   reads_stale=lambda pc: base <= pc < base + size)
    shutil.rmtree(root, ignore_errors=True)
    return problems, counts, result


def stack_guard(ctx):
    """libfdt in the stub (the firmware's tree, the new tree, the exit
    callback) and in the decompressor reads its stack guard only through
    the slot, which holds the guard's running address on every read."""
    image = ctx.file(GUARD_VARIANT + '.img')
    base, kernel = _load_address(ctx, image)
    problems, counts, result = _uefi_watch(ctx, image, base, kernel)
    print(f'image at {base:#x}, kernel at {kernel:#x}: libfdt read the slot '
          f'{counts["slot_reads"]} times and the guard {counts["guard_reads"]} times')
    if result is None or result.probe().verdict != 'PASS':
        problems.append('the probe kernel did not pass after the watch')
    return problems


def stack_guard_catches_unset_slot(ctx):
    """A copy of the image that never sets the slot fails the watch."""
    layout = guard.GuardLayout(ctx, GUARD_VARIANT)
    image = ctx.file(GUARD_VARIANT + '.img')
    faulty = ctx.write('zorun-no-slot.img', guard.image_without_slot_setting(layout))
    base, kernel = _load_address(ctx, image)
    problems, _, _ = _uefi_watch(ctx, faulty, base, kernel, boot=False)
    if not any('libfdt read the guard' in p for p in problems):
        return [f'the watch missed the unset slot: {problems or "no problem"}']
    return []


SCENARIOS += [
    {'name': 'edk2_stack_guard', 'timeout': 150, 'run': stack_guard,
     'doc': stack_guard.__doc__},
    {'name': 'edk2_stack_guard_catches_unset_slot', 'timeout': 150,
     'run': stack_guard_catches_unset_slot, 'doc': stack_guard_catches_unset_slot.__doc__},
]
