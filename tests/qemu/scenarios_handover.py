"""The whole UEFI road on real firmware (edk2 AAVMF32, see edk2.py): the
image started as \\EFI\\BOOT\\BOOTARM.EFI and from the UEFI shell with load
options reaches the probe kernel, and the probe's report shows what a kernel
started from UEFI relies on:

  - the entry registers (r0 = 0, r1 = 0xffffffff, r2 = the tree, 4 KiB-
    aligned at the start of a loader-data block) and the entry point: a
    2 MiB-aligned base + 0x8000, in the loader-data block reserved from
    base + 0x3000, which the final map shows as one descriptor of exactly
    32 MiB, or for a kernel larger than that (zorun-large.img) of what it
    and its bss need, rounded up to 2 MiB; the whole kernel, its bss
    included, inside that block; MMU and data cache off, the instruction
    cache and the mode and interrupt masks as the firmware left them at
    the hand-over (the processor-state table's exit CPSR and control
    register: edk2 has masked IRQ and FIQ by then, though it started the
    image with them unmasked), and no section table of the image's own
    below the kernel (the firmware's mapping served the unpacking);
  - /chosen: "bootargs" equal to the load options (absent without any),
    the system table (its signature), and the four memory-map properties,
    no longer placeholders, locating the boot memory-map table's
    descriptors; no memory-reservation entry in the tree;
  - the final map's runtime descriptors: VirtualStart placed from
    0x20000000 by the runtime rules (64 KiB granules keeping their offset,
    2 MiB blocks for regions that are 2 MiB-aligned and at least that
    long), or PhysicalStart under "efi=novamap"; the system table's own
    pointers virtual exactly when a virtual map was set;
  - the processor-state, memory-reservation and boot memory-map tables with
    the values the stub gives them;
  - the firmware's device tree arriving with its nodes (those of QEMU's own
    tree for the machine), or a "dtb=" file's;
  - with a software TPM, the event-log table whose log holds the load
    options' tagged event in PCR 9.

Every scenario named edk2_* carries the CTest label edk2 as well as qemu.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import edk2
import harness

TIMEOUT = 90
MIB = 1 << 20
KERNEL_OFFSET = 0x8000
KERNEL_BLOCK_ALIGN = 2 * MIB
RESERVE_OFFSET = 0x3000
RESERVE_SIZE = 32 * MIB
RUNTIME_VIRTUAL_BASE = 0x20000000
EFI_LOADER_DATA = 2
PLACEHOLDER64 = (1 << 64) - 1
PLACEHOLDER32 = (1 << 32) - 1
PSR_MODE_MASK, PSR_MODE_SVC = 0x1f, 0x13
# Mode, Thumb state and the A, I and F masks.
PSR_MODE_AND_MASKS = 0x1ff
SCTLR_M, SCTLR_C, SCTLR_I = 0x1, 0x4, 0x1000
LOAD_OPTIONS_TAG = 0x8f3b22ed
EV_EVENT_TAG = 0x6
TREE_ALIGN = 4096

SHELL_OPTIONS = 'console=ttyAMA0 root=/dev/vda rw init=/sbin/init'


def _run(label, ctx, **kw):
    result = edk2.run_edk2(ctx.file('zorun.img'), timeout=TIMEOUT - 20, **kw)
    print(f'{label}: {result.seconds:.1f} s, ended by {result.qemu.reason}')
    return result


def expected_virtual(runtime):
    """VirtualStart of each runtime region (PhysicalStart, pages) in map
    order, by the runtime rules."""
    base = RUNTIME_VIRTUAL_BASE
    out = []
    for phys, pages in runtime:
        offset = phys & 0xffff
        size = pages * 4096 + offset
        align = 2 * MIB if phys % (2 * MIB) == 0 and size >= 2 * MIB else 0x10000
        base = (base + align - 1) // align * align
        out.append(base + offset)
        base += size
    return out


def _runtime(keys):
    regions = []
    i = 0
    while f'efi_rt{i}_phys' in keys:
        regions.append({f: keys[f'efi_rt{i}_{f}'] for f in ('type', 'phys', 'virt', 'pages')})
        i += 1
    return regions


def _physical(regions, address):
    """address mapped back through the runtime regions' virtual ranges."""
    for r in regions:
        if r['virt'] <= address < r['virt'] + r['pages'] * 4096:
            return r['phys'] + address - r['virt']
    return address


def qemu_tree(devices=()):
    """The root's subnodes and the properties of /chosen in QEMU's own
    device tree for the machine the edk2 runs use (edk2 installs that tree
    as EFI_DTB_TABLE)."""
    root = tempfile.mkdtemp(prefix='zorun-dumpdtb-')
    try:
        dtb = os.path.join(root, 'virt.dtb')
        edk2.dump_tree(dtb, devices)

        def fdtget(option, path):
            return subprocess.run(['fdtget', option, dtb, path], check=True,
                                  capture_output=True, text=True).stdout.split()
        return fdtget('-l', '/'), fdtget('-p', '/chosen')
    finally:
        shutil.rmtree(root, ignore_errors=True)


def _chosen_key(name):
    return 'chosen_' + ''.join(c if c.isalnum() else '_' for c in name)


def judge_handover(result, bootargs=None, novamap=False, nodes=None, chosen=(),
                   reserve_size=RESERVE_SIZE):
    """Problems with what the probe kernel reports of a hand-over.
    bootargs: the expected "bootargs" text (None: absent); nodes: the
    root's subnodes the tree must have, in order (None: not checked);
    chosen: properties of /chosen that must be there too; reserve_size:
    the kernel's reservation, which the final map shows as its block."""
    report = result.probe
    k = report.keys
    problems = []
    if not report.entered:
        return ['the probe kernel was not entered']
    if report.verdict != 'PASS':
        problems.append(f'probe verdict {report.verdict} {report.why}')

    def expect(key, want, what=None):
        if k.get(key) != want:
            got = k.get(key)
            got = f'{got:#x}' if isinstance(got, int) else got
            want_text = f'{want:#x}' if isinstance(want, int) else want
            problems.append(f'{what or key}: {got}, expected {want_text}')

    # Registers and processor state.
    expect('r0', 0)
    expect('r1', 0xffffffff)
    expect('dtb', 1, 'a device tree at r2')
    r2, pc, cpsr, sctlr = k.get('r2', 0), k.get('pc', 0), k.get('cpsr', 0), k.get('sctlr', 0)
    if r2 % TREE_ALIGN:
        problems.append(f'the tree at {r2:#x} does not start a page')
    expect('efi_at_tree_type', EFI_LOADER_DATA, 'memory type of the tree')
    expect('efi_at_tree_phys', r2, 'start of the block holding the tree')
    base = pc - KERNEL_OFFSET
    if base % KERNEL_BLOCK_ALIGN:
        problems.append(f'kernel entry {pc:#x} is not a 2 MiB-aligned base + 0x8000')
    expect('efi_at_pc_type', EFI_LOADER_DATA, 'memory type at the kernel')
    # The reservation, as one descriptor of its own: its neighbours, the
    # head and tail given back, are free memory.
    expect('efi_at_pc_phys', base + RESERVE_OFFSET, 'start of the block holding the kernel')
    expect('efi_at_pc_pages', reserve_size // 4096, 'pages of the block holding the kernel')
    expect('efi_kernel_in_block', 1, 'the whole kernel and its bss in that block')
    if cpsr & PSR_MODE_MASK != PSR_MODE_SVC:
        problems.append(f'kernel entered in mode {cpsr & PSR_MODE_MASK:#x}, not SVC')
    if sctlr & (SCTLR_M | SCTLR_C):
        problems.append(f'MMU or data cache on at the kernel (SCTLR {sctlr:#x})')
    # The firmware's MMU was on: its mapping served the unpacking, and the
    # 16 KiB below the kernel hold no table of the image's.
    expect('tt', 0, 'a section table below the kernel')

    # The tree: /chosen and no reservations.
    expect('dtb_ok', 1, 'the tree walks')
    expect('dtb_rsv', 0, 'memory-reservation entries in the tree')
    text = result.probe_text('bootargs')
    if text != bootargs:
        problems.append(f'bootargs {text!r}, expected {bootargs!r}')
    if nodes is not None:
        got = (result.probe_text('nodes') or '').split()
        if got != list(nodes):
            problems.append(f'the root\'s nodes {got}, expected {list(nodes)}')
    for name in chosen:
        if _chosen_key(name) not in k and _chosen_key(name) + '_len' not in k:
            problems.append(f'/chosen lost the firmware\'s "{name}"')
    expect('efi_systab_sig', 1, 'system table signature')
    expect('chosen_zorun_uefi_system_table', k.get('efi_systab'), 'zorun,uefi-system-table')
    for name, placeholder in (('mmap_start', PLACEHOLDER64), ('mmap_size', PLACEHOLDER32),
                              ('mmap_desc_size', PLACEHOLDER32),
                              ('mmap_desc_ver', PLACEHOLDER32)):
        if k.get('chosen_zorun_uefi_' + name, placeholder) == placeholder:
            problems.append(f'zorun,uefi-{name.replace("_", "-")} missing or a placeholder')
    expect('efi_mmap_ok', 1, 'the final memory map is readable')

    # The boot memory-map table is the map /chosen locates.
    if 'efi_bootmap_addr' not in k:
        problems.append('no boot memory-map table')
    else:
        expect('chosen_zorun_uefi_mmap_start', k['efi_bootmap_addr'] + 24,
               'zorun,uefi-mmap-start (the table\'s descriptors)')
        expect('efi_bootmap_map_size', k.get('chosen_zorun_uefi_mmap_size'), 'map_size')
        expect('efi_bootmap_desc_size', k.get('chosen_zorun_uefi_mmap_desc_size'), 'desc_size')
        expect('efi_bootmap_desc_ver', k.get('chosen_zorun_uefi_mmap_desc_ver'), 'desc_ver')
        if k.get('efi_bootmap_buff_size', 0) < k.get('efi_bootmap_map_size', 0):
            problems.append('the boot memory map is larger than its buffer')

    # Runtime regions, and whether the firmware took a virtual map.
    regions = _runtime(k)
    if not regions or len(regions) != k.get('efi_mmap_runtime'):
        problems.append(f'{len(regions)} runtime descriptors listed of '
                        f'{k.get("efi_mmap_runtime")}')
    want = ([r['phys'] for r in regions] if novamap else
            expected_virtual([(r['phys'], r['pages']) for r in regions]))
    for r, v in zip(regions, want):
        if r['virt'] != v:
            problems.append(f'runtime region {r["phys"]:#x} (+{r["pages"]:#x} pages): '
                            f'VirtualStart {r["virt"]:#x}, expected {v:#x}')
    runtime_services = k.get('efi_runtime', 0)
    virtual = _physical(regions, runtime_services) != runtime_services
    if virtual == novamap:
        problems.append(f'the system table\'s RuntimeServices {runtime_services:#x} is '
                        f'{"virtual" if virtual else "physical"}'
                        f'{" under novamap" if novamap else " after SetVirtualAddressMap"}')

    # The stub's own tables.
    if 'efi_cpu_state_addr' not in k:
        problems.append('no processor-state table')
    else:
        entry, exit_ = k.get('efi_cpu_state_entry_cpsr', 0), k.get('efi_cpu_state_exit_cpsr', 0)
        if entry & PSR_MODE_MASK != PSR_MODE_SVC or exit_ & PSR_MODE_MASK != PSR_MODE_SVC:
            problems.append(f'processor state: entry CPSR {entry:#x}, exit CPSR {exit_:#x}')
        # The decompressor keeps the mode and masks of the hand-over on
        # this road, whatever they are, and the instruction cache as the
        # firmware left it (the caches were never turned on by the image).
        if exit_ & PSR_MODE_AND_MASKS != cpsr & PSR_MODE_AND_MASKS:
            problems.append(f'exit CPSR {exit_:#x} and the kernel\'s {cpsr:#x} differ in mode '
                            'or masks')
        exit_control = k.get('efi_cpu_state_exit_control', 0)
        if exit_control & SCTLR_I != sctlr & SCTLR_I:
            problems.append(f'instruction cache changed between the hand-over (SCTLR '
                            f'{exit_control:#x}) and the kernel ({sctlr:#x})')
        # edk2 runs applications with its MMU on, up to the hand-over.
        for key in ('efi_cpu_state_entry_control', 'efi_cpu_state_exit_control'):
            if not k.get(key, 0) & SCTLR_M:
                problems.append(f'{key} {k.get(key, 0):#x}: the firmware\'s MMU is on')
    if 'efi_memreserve_addr' not in k:
        problems.append('no memory-reservation table')
    else:
        for f in ('size', 'count', 'next'):
            expect('efi_memreserve_' + f, 0, 'memory-reservation ' + f)
    return problems


def default_boot(ctx):
    nodes, chosen = qemu_tree()
    result = _run('BOOTARM.EFI', ctx)
    return result.described(judge_handover(result, bootargs=None, nodes=nodes, chosen=chosen))


LARGE_KERNEL_BYTES = 37_000_000
LARGE_KERNEL_BSS = 0x100000


def _reserve_for(kernel_bytes):
    """The reservation for that much kernel: from 0x5000 below the kernel,
    rounded up to 2 MiB, and never less than 32 MiB."""
    return max(RESERVE_SIZE, (KERNEL_OFFSET - RESERVE_OFFSET + kernel_bytes + 2 * MIB - 1)
               // (2 * MIB) * 2 * MIB)


# 38 MiB, where the image alone would need 36.
LARGE_RESERVE = _reserve_for(LARGE_KERNEL_BYTES + LARGE_KERNEL_BSS)


def large_kernel(ctx):
    """A kernel larger than 32 MiB that claims a bss of 1 MiB: its
    reservation holds both, and the kernel runs past where the ordinary
    32 MiB would have ended."""
    result = edk2.run_edk2(ctx.file('zorun-large.img'), timeout=TIMEOUT - 20)
    print(f'large kernel: {result.seconds:.1f} s, ended by {result.qemu.reason}')
    problems = judge_handover(result, reserve_size=LARGE_RESERVE)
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
    problems = judge_handover(result, bootargs=want, nodes=nodes, chosen=chosen)
    if 'Exiting boot services...' not in result.console:
        problems.append('"Exiting boot services..." not printed')
    return result.described(problems)


def novamap(ctx):
    options = 'efi=novamap'
    result = _run('shell, efi=novamap', ctx, boot='shell', options=options)
    want = '\\' + edk2.DEFAULT_IMAGE_NAME + ' ' + options
    return result.described(judge_handover(result, bootargs=want, novamap=True))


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
    problems = judge_handover(result, bootargs=want, nodes=['memory@40000000', 'from-file',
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
    want = [edk2.STUB_PREFIX + t for t in (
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
    return result.described(judge_handover(result, bootargs=want,
                                           nodes=qemu_tree(PCI_DEVICES)[0]))


def tpm(ctx):
    options = 'root=/dev/vda'
    result = _run('shell, swtpm', ctx, boot='shell', options=options, tpm=True)
    want = '\\' + edk2.DEFAULT_IMAGE_NAME + ' ' + options
    problems = judge_handover(result, bootargs=want)
    k = result.probe.keys
    if 'efi_eventlog_addr' not in k:
        problems.append('no TPM event-log table')
    else:
        if k.get('efi_eventlog_format') != 2 or k.get('efi_evlog_ok') != 1:
            problems.append('the event-log table holds no readable crypto-agile log')
        tagged = [i for i in range(k.get('efi_evlog_pcr9', 0))
                  if k.get(f'efi_ev{i}_type') == EV_EVENT_TAG and
                  k.get(f'efi_ev{i}_tag') == LOAD_OPTIONS_TAG and
                  k.get(f'efi_ev{i}_text') == 'LOADED_IMAGE::LoadOptions']
        if len(tagged) != 1:
            problems.append(f'{len(tagged)} load-options events in PCR 9 of the log, expected 1')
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
