"""Both roads under U-Boot (Debian's u-boot-qemu, see uboot.py), in SVC
mode and in HYP mode (`-M virt,virtualization=on`), the boot loader most
32-bit ARM boards run:

  - the raw road, `bootz ADDR - ${fdtcontroladdr}`: the image runs where
    QEMU's loader placed it, finds the RAM start from U-Boot's tree
    (from its own usable range once one is set with U-Boot's `fdt`) and
    enters the kernel with U-Boot's r1 and tree; in HYP mode through the
    hypervisor stub, as the QEMU-loader HYP scenarios (scenarios_hyp.py)
    check;
  - the UEFI road, `bootefi` with "bootargs" as the load options, from RAM
    and from a virtio disk: the stub hands over and the probe's report is
    judged as on edk2 (uefi_handover.judge_handover, with U-Boot's 40-byte
    descriptors); in HYP mode U-Boot starts the image with its HYP MMU
    on, and the kernel is entered in HYP mode through offset 0x08 of the
    kernel-entry vectors;
  - swtpm: the load options' measurement in PCR 9, read back from the
    TPM after the image returned; virtio-rng-pci: the seed table;
  - the RAM disk through LoadFile2 from U-Boot's boot manager (a Boot####
    option with the image's path and the RAM disk's vendor media path):
    its bytes at the kernel side and its tagged event in PCR 9, in both
    modes; "initrd=" files from the disk U-Boot loaded the image from;
  - a failed boot (a missing "dtb=" file) returns its status to U-Boot's
    prompt, and U-Boot goes on starting applications.

Every scenario named uboot_* carries the CTest label uboot as well as qemu.
"""
import os
import shutil
import tempfile

import harness
import scenario
import tpm_report
import uboot
import uefi_handover
import uefi_run

TIMEOUT = 60
VARIANT = 'zorun'
IMAGE = VARIANT + '.img'
PREFIX = uefi_run.STUB_PREFIX
RAM = 0x40000000
KERNEL_OFFSET = 0x8000
SVC_MASKED = harness.PSR_MODE_SVC | harness.PSR_I | harness.PSR_F
EFI_LOAD_ERROR = 0x80000001
OPTIONS = 'console=ttyAMA0 root=/dev/vda rw'
# U-Boot's own property in /chosen: the tree the kernel gets is U-Boot's.
UBOOT_CHOSEN = 'u-boot,version'
KASLR_SEED = 'kaslr-seed'


def _mode(hyp):
    return 'HYP' if hyp else 'SVC'


def _verdict(result):
    report = result.probe
    if not report.entered:
        return ['the probe kernel was not entered']
    return [] if report.verdict == 'PASS' else [f'probe verdict {report.verdict} {report.why}']


def uboot_tree(hyp, devices=(), rng=False):
    """The root's subnodes and /chosen's properties of the tree U-Boot
    starts from (QEMU's for the machine), with U-Boot's own property. With
    an RNG (virtio-rng-pci, or a TPM, which backs U-Boot's
    EFI_RNG_PROTOCOL) U-Boot drops "kaslr-seed" from the tree it hands an
    EFI image: the image can ask the firmware for randomness instead."""
    root = tempfile.mkdtemp(prefix='zorun-dumpdtb-')
    try:
        dtb = os.path.join(root, 'virt.dtb')
        uboot.dump_tree(dtb, hyp, devices)
        nodes, chosen = uefi_run.tree_outline(dtb)
        return nodes, [c for c in chosen if not rng or c != KASLR_SEED] + [UBOOT_CHOSEN]
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ------------------------------------------------------------ raw road

# A usable range U-Boot's `fdt` writes into its own tree: the RAM start
# then comes from it, not from the image's running address.
USABLE_START = 0x46000000
USABLE_SIZE = 0x10000000


def _in_svc_mode_masked(cpsr):
    """SVC mode with IRQ and FIQ masked"""
    return cpsr & (harness.PSR_MODE_MASK | harness.PSR_I | harness.PSR_F) == SVC_MASKED


def _bootz(ctx, hyp, usable_range=False):
    """The image placed at U-Boot's kernel_addr_r and started by bootz with
    U-Boot's own tree; the probe checks what it was handed."""
    commands = ['printenv fdtcontroladdr']
    if usable_range:
        commands += ['fdt addr ${fdtcontroladdr}', 'fdt resize 0x100',
                     f'fdt set /chosen zorun,usable-memory-range '
                     f'<0x0 {USABLE_START:#x} 0x0 {USABLE_SIZE:#x}>']
    commands.append(f'bootz {uboot.IMAGE_ADDRESS:#x} - ${{fdtcontroladdr}}')
    result = uboot.run_uboot(commands, hyp=hyp, loads=[(ctx.file(IMAGE), uboot.IMAGE_ADDRESS)],
                             timeout=TIMEOUT - 20)
    print(f'bootz in {_mode(hyp)} mode: {result.seconds:.1f} s, ended by {result.qemu.reason}')
    k = result.probe.keys
    problems = _verdict(result)
    tree = result.printed('fdtcontroladdr')
    if tree is None:
        problems.append('U-Boot printed no fdtcontroladdr')
    ram = USABLE_START if usable_range else RAM
    # U-Boot's r1 (machine number 0, unused beside a tree) and tree
    # reach the kernel; the image turned its caches on with a section
    # table below the kernel.
    want = {'pc': ram + KERNEL_OFFSET, 'r0': 0, 'r1': 0, 'r2': int(tree or '0', 16),
            'dtb': 1, 'dtb_ok': 1, 'tt': 1}
    if hyp:
        want.update(cpsr=harness.mode_is(harness.PSR_MODE_HYP), hsctlr=0, hvbar=uboot.IMAGE_ADDRESS +
                    ctx.symbols(VARIANT)['boot_hyp_kernel_entry_vectors'])
    else:
        want.update(cpsr=_in_svc_mode_masked)
    problems += scenario.compare_keys(want, k)
    nodes, chosen = uboot_tree(hyp)
    if usable_range:
        chosen.append('zorun,usable-memory-range')
    problems += uefi_handover.tree_problems(result, nodes, chosen)
    return result.described(problems)


def bootz(hyp, usable_range=False):
    def run(ctx):
        return _bootz(ctx, hyp, usable_range)
    return run


# ------------------------------------------------------------ UEFI road

def _flow_lines(result, hyp):
    """The stub's banner and its processor state come first (debugging
    lines aside)."""
    want = [PREFIX + 'Booting Zorun Kernel...',
            PREFIX + f'Entering in {_mode(hyp)} mode with MMU enabled']
    lines = [l for l in result.stub_lines if not l.startswith(PREFIX + 'DEBUG: ')]
    return [] if lines[:len(want)] == want else [f'the stub printed {lines}, expected {want} first']


def judge(ctx, result, hyp, options, devices=(), rng=False, **kw):
    """The hand-over as uefi_handover judges it, for U-Boot (rng: the run
    has an RNG, see uboot_tree)."""
    nodes, chosen = uboot_tree(hyp, devices, rng)
    return uefi_handover.judge_handover(
        result, ctx.symbols(VARIANT), uboot.DESCRIPTOR_SIZE, bootargs=options or None, hyp=hyp,
        nodes=nodes, chosen=chosen, **kw) + _flow_lines(result, hyp)


def _bootefi(ctx, hyp, options, devices=()):
    """The image placed at U-Boot's kernel_addr_r and started by bootefi
    with U-Boot's own tree."""
    result = uboot.run_uboot(uboot.bootefi_commands(ctx.size(IMAGE), options), hyp=hyp,
                             loads=[(ctx.file(IMAGE), uboot.IMAGE_ADDRESS)], devices=devices,
                             timeout=TIMEOUT - 20)
    print(f'bootefi in {_mode(hyp)} mode: {result.seconds:.1f} s, ended by {result.qemu.reason}')
    return result


def bootefi(hyp, options=OPTIONS):
    def run(ctx):
        result = _bootefi(ctx, hyp, options)
        problems = judge(ctx, result, hyp, options, novamap='efi=novamap' in options)
        if result.probe.keys.get('efi_seed_addr') is not None:
            problems.append('a seed table without an RNG')
        return result.described(problems)
    return run


def random_seed(ctx):
    """virtio-rng-pci: a 32-byte seed table, different on two boots."""
    devices = ['virtio-rng-pci']

    def boot():
        result = _bootefi(ctx, False, OPTIONS, devices)
        return result, judge(ctx, result, False, OPTIONS, devices=devices, rng=True)
    result, problems = uefi_handover.random_seed_problems(boot)
    return result.described(problems)


# ------------------------------------------------------------ from the disk

# A "dtb=" file that is not on the volume: the stub returns its failure to
# U-Boot once it has measured its load options.
RETURNING_OPTIONS = OPTIONS + ' dtb=\\absent.dtb'
RETURNED_LINES = [PREFIX + 'ERROR: Failed to open file: absent.dtb',
                  PREFIX + 'ERROR: Failed to load device tree!',
                  PREFIX + 'ERROR: Failed to update FDT and exit boot services']


def _returned(result, bootefi_index):
    """The image returned EFI_LOAD_ERROR to U-Boot, after its messages, and
    the prompt came back."""
    problems = []
    if result.probe.entered:
        problems.append('the image handed over to the kernel')
    lines = result.stub_lines
    if lines[-len(RETURNED_LINES):] != RETURNED_LINES:
        problems.append(f'the stub printed {lines}, expected {RETURNED_LINES} last')
    status = result.app_status(bootefi_index)
    if status != EFI_LOAD_ERROR:
        problems.append(f'U-Boot got {uefi_run.hex_or_none(status)} back, expected '
                        f'{EFI_LOAD_ERROR:#x}')
    if result.statuses[bootefi_index] != 1:
        problems.append(f'bootefi\'s exit status {result.statuses[bootefi_index]}, expected 1')
    if not result.prompt_back or not result.powered_off:
        problems.append('the prompt did not come back to the end')
    return problems


def failed_boot(ctx):
    """A missing "dtb=" file: the failure comes back to U-Boot's prompt, and
    U-Boot still starts an application from the disk afterwards."""
    files = {'zorun.efi': ctx.file(IMAGE), 'echo-options.efi': ctx.file('echo-options.efi')}
    commands = uboot.load_commands('zorun.efi', RETURNING_OPTIONS) + \
        uboot.load_commands('echo-options.efi', 'return 0')
    result = uboot.run_uboot(commands, files=files, timeout=TIMEOUT - 20)
    problems = _returned(result, 2)
    if 'echo-options: size=' not in result.outputs[5]:
        problems.append('the application after the failed image did not run')
    return result.described(problems)


def tpm_measured(hyp):
    def run(ctx):
        """swtpm: the image returns (a missing "dtb=" file) after measuring
        its load options; the TPM reader then finds exactly their
        measurement in PCR 9, and the firmware's log agrees."""
        files = {'zorun.efi': ctx.file(IMAGE), 'tpm-reader.efi': ctx.file('tpm-reader.efi')}
        commands = uboot.load_commands('zorun.efi', RETURNING_OPTIONS) + \
            uboot.load_commands('tpm-reader.efi', 'pcr 9 log 9')
        result = uboot.run_uboot(commands, hyp=hyp, files=files, tpm=True, timeout=TIMEOUT - 20)
        problems = _returned(result, 2)
        problems += tpm_report.judge_load_options_measured(
            result.tpm, uboot.load_options_for(RETURNING_OPTIONS))
        return result.described(problems)
    return run


def initrd_files(hyp):
    def run(ctx):
        """"initrd=" files on the disk U-Boot loaded the image from (one
        name with a leading separator and slashes): one RAM disk, both files
        in order."""
        one, two = uefi_handover.sample_bytes(70000, 1), uefi_handover.sample_bytes(5001, 2)
        options = 'initrd=/rd/one.img initrd=two.img'
        result = uboot.run_uboot(uboot.load_commands('zorun.efi', options), hyp=hyp,
                                 files={'zorun.efi': ctx.file(IMAGE), 'rd/one.img': one,
                                        'two.img': two}, timeout=TIMEOUT - 20)
        problems = judge(ctx, result, hyp, options)
        if PREFIX + 'Loaded initrd from command line option' not in result.stub_lines:
            problems.append('no "Loaded initrd from command line option" line')
        problems += uefi_handover.ram_disk_problems(result.probe.keys, one + two)
        return result.described(problems)
    return run


def initrd_load_file2(hyp):
    def run(ctx):
        """U-Boot's boot manager starts a Boot#### option whose second path
        is the RAM disk's vendor media path: the RAM disk comes through
        LoadFile2, its bytes reach the kernel, and under swtpm PCR 9 holds
        its tagged event, beside the load options' in the event-log
        table."""
        ram_disk = uefi_handover.sample_bytes(40000, 5)
        files = {'zorun.efi': ctx.file(IMAGE), 'rd.img': ram_disk}
        volume, learned = uboot.volume_device_path(ctx.file('echo-options.efi'), files, hyp)
        if volume is None:
            return learned.described(['echo-options printed no device path of its volume'])
        options = 'console=ttyAMA0 efi=debug'
        option = uboot.boot_option('zorun', volume, '\\zorun.efi', '\\rd.img', options)
        result = uboot.run_uboot(uboot.boot_manager_commands(len(option)), hyp=hyp,
                                 loads=[(option, uboot.DATA_ADDRESS)], files=files, tpm=True,
                                 timeout=TIMEOUT - 20)
        problems = judge(ctx, result, hyp, options, rng=True)
        lines = result.stub_lines
        for want in ('Loaded initrd from ZORUN_EFI_INITRD_MEDIA_GUID device path',
                     'Measured initrd data into PCR 9'):
            if PREFIX + want not in lines:
                problems.append(f'no "{want}" line')
        problems += uefi_handover.ram_disk_problems(result.probe.keys, ram_disk)
        problems += uefi_handover.ram_disk_event_problems(result, ram_disk)
        problems += uefi_handover.load_options_event_problems(result.probe.keys)
        return result.described(problems)
    return run


SCENARIOS = [
    {'name': 'uboot_bootz_svc', 'timeout': TIMEOUT, 'run': bootz(False),
     'doc': 'bootz with U-Boot\'s tree in SVC mode: the kernel at RAM start + 0x8000 with '
            'U-Boot\'s r1 and tree'},
    {'name': 'uboot_bootz_hyp', 'timeout': TIMEOUT, 'run': bootz(True),
     'doc': 'bootz in HYP mode: the kernel entered in HYP mode through the hypervisor stub '
            '(HSCTLR 0, HVBAR at the image\'s kernel-entry vectors)'},
    {'name': 'uboot_bootz_usable_range', 'timeout': TIMEOUT, 'run': bootz(False, True),
     'doc': 'bootz after U-Boot\'s fdt set a usable range in its tree: the RAM start comes '
            'from the tree'},
    {'name': 'uboot_bootefi_svc', 'timeout': TIMEOUT, 'run': bootefi(False),
     'doc': 'bootefi from RAM in SVC mode (IRQ and FIQ masked by U-Boot): the hand-over as '
            'on edk2, bootargs as the load options'},
    {'name': 'uboot_bootefi_hyp', 'timeout': TIMEOUT, 'run': bootefi(True),
     'doc': 'bootefi from RAM in HYP mode with U-Boot\'s HYP MMU on: the stub hands over and '
            'the kernel is entered in HYP mode through offset 0x08'},
    {'name': 'uboot_bootefi_novamap_hyp', 'timeout': TIMEOUT,
     'run': bootefi(True, OPTIONS + ' efi=novamap'),
     'doc': 'efi=novamap in HYP mode: runtime regions at their physical addresses'},
    {'name': 'uboot_random_seed', 'timeout': 2 * TIMEOUT, 'run': random_seed,
     'doc': random_seed.__doc__},
    {'name': 'uboot_failed_boot', 'timeout': TIMEOUT, 'run': failed_boot,
     'doc': failed_boot.__doc__},
    {'name': 'uboot_tpm_measured_hyp', 'timeout': TIMEOUT, 'run': tpm_measured(True),
     'doc': 'swtpm in HYP mode: PCR 9 read back from the TPM holds the load options\' '
            'measurement'},
    {'name': 'uboot_initrd_files_hyp', 'timeout': TIMEOUT, 'run': initrd_files(True),
     'doc': '"initrd=" files on the virtio disk the image was loaded from, in HYP mode'},
    {'name': 'uboot_initrd_load_file2_svc', 'timeout': TIMEOUT, 'run': initrd_load_file2(False),
     'doc': 'Boot#### with the RAM disk\'s vendor media path and bootefi bootmgr, SVC mode: '
            'the RAM disk through LoadFile2, measured into PCR 9'},
    {'name': 'uboot_initrd_load_file2_hyp', 'timeout': TIMEOUT, 'run': initrd_load_file2(True),
     'doc': 'the same in HYP mode'},
]
