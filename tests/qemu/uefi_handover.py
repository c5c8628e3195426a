"""What the probe kernel reports of a hand-over from UEFI firmware, judged
the same way whichever firmware ran the stub (edk2 or U-Boot):

  - the entry registers (r0 = 0, r1 = 0xffffffff, r2 = the tree, 4 KiB-
    aligned at the start of a loader-data block) and the entry point: a
    2 MiB-aligned base + 0x8000, in the loader-data block reserved from
    base + 0x3000, which the final map shows as one descriptor of the
    reservation's size (32 MiB for a kernel that fits); the whole kernel,
    its bss included, inside that block; MMU and data cache off, the
    instruction cache and the mode and interrupt masks as the firmware
    left them at the hand-over (the processor-state table's exit CPSR and
    control register), and no section table of the image's own below the
    kernel (the firmware's mapping served the unpacking);
  - in HYP mode (a firmware that runs with the HYP MMU on): the kernel
    entered in HYP mode through the kernel-entry vectors of the image that
    ran, with the firmware's HSCTLR but for the MMU, data cache and
    Thumb-exception bits;
  - the decompressor's stack end (the probe's sp) in a loader-code block
    (the image, or the stub's copy of it), and its heap, 64 KiB beyond,
    clear of everything handed to the kernel and of every runtime region;
  - /chosen: "bootargs" equal to the load options (absent without any),
    the system table (its signature), and the four memory-map properties,
    no longer placeholders, locating the boot memory-map table's
    descriptors (of the firmware's size); no memory-reservation entry in
    the tree;
  - the final map's runtime descriptors: VirtualStart placed from
    0x20000000 by the runtime rules (64 KiB granules keeping their offset,
    2 MiB blocks for regions that are 2 MiB-aligned and at least that
    long), or PhysicalStart when no virtual map is set ("efi=novamap", or
    a runtime-properties table without SetVirtualAddressMap); the system
    table's own pointers virtual exactly when a virtual map was set;
  - the processor-state, memory-reservation and boot memory-map tables with
    the values the stub gives them;
  - the tree arriving with the nodes the firmware had (those of QEMU's own
    tree for the machine), or a "dtb=" file's.

Besides: the load options' tagged event in the event-log table
(load_options_event_problems), and a RAM disk's bytes and its measurement
(ram_disk_problems, ram_disk_event_problems).
"""
import hashlib
import re
import zlib

import tpm_report

MIB = 1 << 20
PAGE = 0x1000
KERNEL_OFFSET = 0x8000
KERNEL_BLOCK_ALIGN = 2 * MIB
RESERVE_OFFSET = 0x3000
RESERVE_SIZE = 32 * MIB
RUNTIME_VIRTUAL_BASE = 0x20000000
EFI_LOADER_CODE, EFI_LOADER_DATA = 1, 2
PLACEHOLDER64 = (1 << 64) - 1
PLACEHOLDER32 = (1 << 32) - 1
PSR_MODE_MASK, PSR_MODE_SVC, PSR_MODE_HYP = 0x1f, 0x13, 0x1a
# Mode, Thumb state and the A, I and F masks.
PSR_MODE_AND_MASKS = 0x1ff
SCTLR_M, SCTLR_C, SCTLR_I = 0x1, 0x4, 0x1000
HSCTLR_TE = 1 << 30
TREE_ALIGN = 4096
# When a firmware installs no runtime-properties table, every runtime
# service counts as supported.
RT_SUPPORTED_ALL = 0x3fff
RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80
# Sizes of the records the stub installs as configuration tables.
CPU_STATE_SIZE = MEMRESERVE_SIZE = INITRD_TABLE_SIZE = 16
BOOTMAP_HEADER = 24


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


def runtime_regions(keys):
    """The runtime descriptors the probe listed, in map order."""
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


def chosen_key(name):
    return 'chosen_' + ''.join(c if c.isalnum() else '_' for c in name)


def tree_problems(result, nodes=None, chosen=()):
    """Problems with the tree the probe walked: the root's subnodes, in
    order (None: not checked), and the properties /chosen must hold."""
    problems = []
    if nodes is not None:
        got = (result.probe_text('nodes') or '').split()
        if got != list(nodes):
            problems.append(f'the root\'s nodes {got}, expected {list(nodes)}')
    k = result.probe.keys
    for name in chosen:
        if chosen_key(name) not in k and chosen_key(name) + '_len' not in k:
            problems.append(f'/chosen has no "{name}"')
    return problems


def handed_over(keys):
    """(name, start, bytes) of everything the kernel received; a start or
    size the probe did not report is None."""
    k = keys
    spans = [('device tree', k.get('r2'), k.get('dtb_size')),
             ('kernel reservation', k.get('efi_at_pc_phys'),
              (k.get('efi_at_pc_pages') or 0) * PAGE),
             ('RAM disk', k.get('efi_initrd_base'), k.get('efi_initrd_size')),
             ('boot memory map', k.get('efi_bootmap_addr'),
              BOOTMAP_HEADER + (k.get('efi_bootmap_buff_size') or 0))]
    for table, size in (('cpu_state', CPU_STATE_SIZE), ('initrd', INITRD_TABLE_SIZE),
                        ('memreserve', MEMRESERVE_SIZE), ('seed', SEED_BYTES)):
        spans.append((f'{table} table', k.get(f'efi_{table}_addr'), size))
    return spans


def virtual_map_expected(keys, novamap):
    """Whether the stub gives the runtime services a virtual map: not under
    "efi=novamap", nor when the firmware's runtime-properties table leaves
    SetVirtualAddressMap out."""
    supported = keys.get('efi_rtprop_supported', RT_SUPPORTED_ALL) & RT_SUPPORTED_ALL
    return not novamap and bool(supported & RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)


def judge_handover(result, symbols, desc_size, bootargs=None, novamap=False, hyp=False,
                   nodes=None, chosen=(), reserve_size=RESERVE_SIZE):
    """Problems with what the probe kernel reports of a hand-over (result:
    a uefi_run.FirmwareResult).
    symbols:   the running image variant's symbols (harness.Symbols)
    desc_size: the firmware's memory-descriptor size
    bootargs:  the expected "bootargs" text (None: absent)
    novamap:   "efi=novamap" was given
    hyp:       the firmware ran the stub in HYP mode with its HYP MMU on
    nodes:     the root's subnodes the tree must have, in order (None: not
               checked)
    chosen:    properties of /chosen that must be there too
    reserve_size: the kernel's reservation, which the final map shows as
               its block"""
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
    mode = PSR_MODE_HYP if hyp else PSR_MODE_SVC
    if cpsr & PSR_MODE_MASK != mode:
        problems.append(f'kernel entered in mode {cpsr & PSR_MODE_MASK:#x}, not {mode:#x}')
    # In HYP mode the kernel runs under HSCTLR.
    control = k.get('hsctlr', 0) if hyp else sctlr
    if control & (SCTLR_M | SCTLR_C):
        problems.append(f'MMU or data cache on at the kernel (control register {control:#x})')
    # The firmware's MMU was on: its mapping served the unpacking, and the
    # 16 KiB below the kernel hold no table of the image's.
    expect('tt', 0, 'a section table below the kernel')

    # The image that ran the decompressor (the one the firmware loaded or
    # the stub's copy): its stack end is the probe's sp, its heap lies
    # beyond it.
    sp = k.get('sp', 0)
    runner = sp - symbols['boot_stack_end']
    expect('efi_at_sp_type', EFI_LOADER_CODE, 'memory type of the decompressor\'s stack')
    heap = (sp, runner + symbols['boot_heap_limit'])
    regions = runtime_regions(k)
    spans = handed_over(k) + [(f'runtime region {r["phys"]:#x}', r['phys'], r['pages'] * PAGE)
                              for r in regions]
    for name, at, size in spans:
        if at is not None and size is not None and at < heap[1] and heap[0] < at + size:
            problems.append(f'the {name} (+{size:#x}) lies in the decompressor\'s heap '
                            f'[{heap[0]:#x}, {heap[1]:#x})')
    if hyp:
        # Entered through offset 0x08 of the running image's kernel-entry
        # vectors, which turns off only the HYP MMU and data cache.
        expect('hvbar', runner + symbols['boot_hyp_kernel_entry_vectors'],
               'HVBAR (the running image\'s boot_hyp_kernel_entry_vectors)')

    # The tree: /chosen and no reservations.
    expect('dtb_ok', 1, 'the tree walks')
    expect('dtb_rsv', 0, 'memory-reservation entries in the tree')
    text = result.probe_text('bootargs')
    if text != bootargs:
        problems.append(f'bootargs {text!r}, expected {bootargs!r}')
    problems += tree_problems(result, nodes, chosen)
    expect('efi_systab_sig', 1, 'system table signature')
    expect('chosen_zorun_uefi_system_table', k.get('efi_systab'), 'zorun,uefi-system-table')
    for name, placeholder in (('mmap_start', PLACEHOLDER64), ('mmap_size', PLACEHOLDER32),
                              ('mmap_desc_size', PLACEHOLDER32),
                              ('mmap_desc_ver', PLACEHOLDER32)):
        if k.get('chosen_zorun_uefi_' + name, placeholder) == placeholder:
            problems.append(f'zorun,uefi-{name.replace("_", "-")} missing or a placeholder')
    expect('efi_mmap_ok', 1, 'the final memory map is readable')
    expect('efi_mmap_desc_size', desc_size, 'the memory map\'s descriptor size')

    # The boot memory-map table is the map /chosen locates.
    if 'efi_bootmap_addr' not in k:
        problems.append('no boot memory-map table')
    else:
        expect('chosen_zorun_uefi_mmap_start', k['efi_bootmap_addr'] + BOOTMAP_HEADER,
               'zorun,uefi-mmap-start (the table\'s descriptors)')
        expect('efi_bootmap_map_size', k.get('chosen_zorun_uefi_mmap_size'), 'map_size')
        expect('efi_bootmap_desc_size', k.get('chosen_zorun_uefi_mmap_desc_size'), 'desc_size')
        expect('efi_bootmap_desc_ver', k.get('chosen_zorun_uefi_mmap_desc_ver'), 'desc_ver')
        if k.get('efi_bootmap_buff_size', 0) < k.get('efi_bootmap_map_size', 0):
            problems.append('the boot memory map is larger than its buffer')

    # Runtime regions, and whether the firmware took a virtual map.
    if not regions or len(regions) != k.get('efi_mmap_runtime'):
        problems.append(f'{len(regions)} runtime descriptors listed of '
                        f'{k.get("efi_mmap_runtime")}')
    mapped = virtual_map_expected(k, novamap)
    want = (expected_virtual([(r['phys'], r['pages']) for r in regions]) if mapped else
            [r['phys'] for r in regions])
    for r, v in zip(regions, want):
        if r['virt'] != v:
            problems.append(f'runtime region {r["phys"]:#x} (+{r["pages"]:#x} pages): '
                            f'VirtualStart {r["virt"]:#x}, expected {v:#x}')
    runtime_services = k.get('efi_runtime', 0)
    virtual = _physical(regions, runtime_services) != runtime_services
    if virtual != mapped:
        problems.append(f'the system table\'s RuntimeServices {runtime_services:#x} is '
                        f'{"virtual" if virtual else "physical"}, but a virtual map was '
                        f'{"" if mapped else "not "}to be set')

    # The stub's own tables.
    if 'efi_cpu_state_addr' not in k:
        problems.append('no processor-state table')
    else:
        entry, exit_ = k.get('efi_cpu_state_entry_cpsr', 0), k.get('efi_cpu_state_exit_cpsr', 0)
        if entry & PSR_MODE_MASK != mode or exit_ & PSR_MODE_MASK != mode:
            problems.append(f'processor state: entry CPSR {entry:#x}, exit CPSR {exit_:#x}')
        # The decompressor keeps the mode and masks of the hand-over on
        # this road, whatever they are, and the instruction cache as the
        # firmware left it (the caches were never turned on by the image).
        if exit_ & PSR_MODE_AND_MASKS != cpsr & PSR_MODE_AND_MASKS:
            problems.append(f'exit CPSR {exit_:#x} and the kernel\'s {cpsr:#x} differ in mode '
                            'or masks')
        exit_control = k.get('efi_cpu_state_exit_control', 0)
        if exit_control & SCTLR_I != control & SCTLR_I:
            problems.append(f'instruction cache changed between the hand-over (control '
                            f'register {exit_control:#x}) and the kernel ({control:#x})')
        if hyp and control != exit_control & ~(SCTLR_M | SCTLR_C | HSCTLR_TE):
            problems.append(f'HSCTLR {control:#x} at the kernel, expected the firmware\'s '
                            f'{exit_control:#x} without M, C and TE')
        # The firmware runs applications with its MMU on, up to the
        # hand-over.
        for key in ('efi_cpu_state_entry_control', 'efi_cpu_state_exit_control'):
            if not k.get(key, 0) & SCTLR_M:
                problems.append(f'{key} {k.get(key, 0):#x}: the firmware\'s MMU is on')
    if 'efi_memreserve_addr' not in k:
        problems.append('no memory-reservation table')
    else:
        for f in ('size', 'count', 'next'):
            expect('efi_memreserve_' + f, 0, 'memory-reservation ' + f)
    return problems


def load_options_event_problems(keys):
    """The event-log table (the stub's copy of the firmware's log) holds a
    readable crypto-agile log with one tagged load-options event in PCR 9."""
    k = keys
    if 'efi_eventlog_addr' not in k:
        return ['no TPM event-log table']
    problems = []
    if k.get('efi_eventlog_format') != 2 or k.get('efi_evlog_ok') != 1:
        problems.append('the event-log table holds no readable crypto-agile log')
    tagged = [i for i in range(k.get('efi_evlog_pcr9', 0))
              if k.get(f'efi_ev{i}_type') == tpm_report.EV_EVENT_TAG and
              k.get(f'efi_ev{i}_tag') == tpm_report.LOAD_OPTIONS_TAG and
              k.get(f'efi_ev{i}_text') == 'LOADED_IMAGE::LoadOptions']
    if len(tagged) != 1:
        problems.append(f'{len(tagged)} load-options events in PCR 9 of the log, expected 1')
    return problems


SEED_BYTES = 32


def seed_bytes(result):
    """The random-seed table's bytes as the probe shows them, or None."""
    for line in result.probe.lines:
        m = re.search(r'efi_seed_bytes=([0-9a-f]*)', line)
        if m:
            return bytes.fromhex(m.group(1))
    return None


def random_seed_problems(boot):
    """Two boots with an RNG (boot() -> (result, problems)): each hands the
    kernel a 32-byte seed table, and the two seeds differ. Returns the last
    result and the problems."""
    seeds, problems = [], []
    for _ in range(2):
        result, p = boot()
        problems += p
        size, seed = result.probe.keys.get('efi_seed_size'), seed_bytes(result)
        if size != SEED_BYTES or seed is None or len(seed) != SEED_BYTES:
            problems.append(f'seed table of {size} bytes, expected {SEED_BYTES}: {seed}')
        seeds.append(seed)
        if problems:
            return result, problems
    if seeds[0] == seeds[1]:
        problems.append(f'two boots gave the same seed {seeds[0].hex()}')
    return result, problems


def sample_bytes(size, seed):
    """Bytes that differ from file to file (by seed) and from offset to
    offset: RAM-disk contents whose every byte counts."""
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out[i] = x >> 24
    return bytes(out)


def ram_disk_problems(keys, ram_disk):
    """The RAM-disk table describes exactly the bytes `ram_disk`."""
    size, crc = keys.get('efi_initrd_size'), keys.get('efi_initrd_crc32')
    if size != len(ram_disk) or crc != zlib.crc32(ram_disk):
        return [f'RAM disk of {size} bytes, CRC-32 {crc}; expected {len(ram_disk)} '
                f'bytes, {zlib.crc32(ram_disk):#x}']
    return []


def final_events(result):
    """The PCR 9 events of the TPM's final-events table, as the probe
    lists them: {'pcr', 'type', 'sha256', 'data_size', 'data'} texts."""
    events = []
    for i in range(16):
        if result.probe.keys.get(f'efi_final{i}_pcr') is None:
            break
        line = next(l for l in result.probe.lines if f'efi_final{i}_pcr=' in l)
        events.append(dict(re.findall(r'efi_final\d+_(\w+)=(\S+)', line)))
    return events


def ram_disk_event_problems(result, ram_disk):
    """The final-events table holds one event with the RAM disk's SHA-256,
    the stub's tagged RAM-disk event."""
    events = final_events(result)
    want = hashlib.sha256(ram_disk).hexdigest()
    tagged = [e for e in events if e.get('sha256') == want]
    if len(tagged) != 1:
        return [f'PCR 9 events {events}: expected one with the RAM disk\'s SHA-256 {want}']
    e = tagged[0]
    data = tpm_report.INITRD_EVENT_DATA.hex()
    if int(e['type'], 16) != tpm_report.EV_EVENT_TAG or e['data'] != data:
        return [f'the RAM disk\'s event is {e}, expected type {tpm_report.EV_EVENT_TAG:#x} '
                f'with data {data}']
    return []
