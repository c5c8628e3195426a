"""What the stub hands the kernel besides the tree, on real firmware (edk2
AAVMF32, see edk2.py), as the probe kernel reports it: the RAM disk from
"initrd=" files on the image's volume or from a LoadFile2 device (our
initrd-loader.efi, started from the shell, offers one and starts the image
as a boot manager would; with swtpm the RAM disk's measurement is in the
TPM's final-events table), a "dtb=" file in place of the firmware's tree, the random-seed table from virtio-rng-pci, and the
command register of a PCI bridge after "efi=disable_early_pci_dma".

Every run boots the image from the shell with load options and must reach
the probe kernel with a PASS.
"""
import os
import re
import subprocess
import tempfile
import zlib

import edk2
import uefi_handover
import uefi_run

TIMEOUT = 60
PREFIX = uefi_run.STUB_PREFIX
BASE_OPTIONS = 'console=ttyAMA0'
# A bridge at a fixed place on bus 0 and a function behind it.
BRIDGE = 'pci-bridge,chassis_nr=1,id=br1,bus=pcie.0,addr=0x5'
BEHIND_BRIDGE = 'virtio-rng-pci,bus=br1,addr=0x1'
BRIDGE_KEY = 'pci_bridge_0_5_0'
BUS_MASTER = 0x0004


def _boot(ctx, options, **kwargs):
    """The image from the shell; problems when the probe did not pass."""
    result = edk2.run_edk2(image=ctx.file('zorun.img'), boot='shell',
                           options=f'{BASE_OPTIONS} {options}'.strip(), timeout=TIMEOUT, **kwargs)
    problems = []
    if not result.probe.entered:
        problems.append('the probe kernel was not entered')
    elif result.probe.verdict != 'PASS':
        problems.append(f'probe verdict {result.probe.verdict} {result.probe.why}')
    return result, problems


def _key(result, name):
    return result.probe.keys.get(name)


def _through_loader(ctx, ram_disk, options, tpm=False, files=None):
    """initrd-loader.efi offers ram_disk through LoadFile2 and starts the
    image with the options, with free memory right behind the image (its own
    data there would make the stub refuse the boot: scenarios_heap_edk2.py)."""
    volume = {'initrd-loader.efi': ctx.file('initrd-loader.efi'),
              'zorun.efi': ctx.file('zorun.img'), 'rd.img': ram_disk}
    volume.update(files or {})
    result = edk2.run_edk2(files=volume, tpm=tpm, timeout=TIMEOUT,
                           shell=['\\initrd-loader.efi behind=free rd.img zorun.efi '
                                  f'{BASE_OPTIONS} {options}'])
    problems = []
    if 'initrd-loader: starting' not in result.console:
        problems.append('the loader did not start the image')
    elif not result.probe.entered:
        problems.append('the probe kernel was not entered')
    elif result.probe.verdict != 'PASS':
        problems.append(f'probe verdict {result.probe.verdict} {result.probe.why}')
    return result, problems


def _check_ram_disk(result, ram_disk, problems):
    problems += uefi_handover.ram_disk_problems(result.probe.keys, ram_disk)


def _check_no_ram_disk(result, problems):
    """"noinitrd": no table, and no word of a RAM disk from the stub."""
    if _key(result, 'efi_initrd_addr') is not None:
        problems.append('a RAM-disk table reached the kernel despite "noinitrd"')
    if any('initrd' in l for l in result.stub_lines):
        problems.append('the stub spoke of a RAM disk despite "noinitrd"')


def initrd_load_file2(ctx):
    ram_disk = uefi_handover.sample_bytes(40000, 5)
    result, problems = _through_loader(ctx, ram_disk, 'initrd=two.img',
                                       files={'two.img': uefi_handover.sample_bytes(10, 6)})
    lines = result.stub_lines
    if PREFIX + 'Loaded initrd from ZORUN_EFI_INITRD_MEDIA_GUID device path' not in lines:
        problems.append('no "Loaded initrd from ZORUN_EFI_INITRD_MEDIA_GUID device path" line')
    if any('Measured initrd' in l for l in lines):
        problems.append('a measurement reported without a TPM')
    _check_ram_disk(result, ram_disk, problems)
    return result.described(problems)


def initrd_load_file2_measured(ctx):
    ram_disk = uefi_handover.sample_bytes(40000, 7)
    result, problems = _through_loader(ctx, ram_disk, '', tpm=True)
    if PREFIX + 'Measured initrd data into PCR 9' not in result.stub_lines:
        problems.append('no "Measured initrd data into PCR 9" line')
    _check_ram_disk(result, ram_disk, problems)
    problems += uefi_handover.ram_disk_event_problems(result, ram_disk)
    return result.described(problems)


def initrd_load_file2_noinitrd(ctx):
    result, problems = _through_loader(ctx, uefi_handover.sample_bytes(4000, 8), 'noinitrd initrd=two.img',
                                       files={'two.img': uefi_handover.sample_bytes(10, 6)})
    _check_no_ram_disk(result, problems)
    return result.described(problems)


def initrd_two_files(ctx):
    one, two = uefi_handover.sample_bytes(70000, 1), uefi_handover.sample_bytes(5001, 2)
    result, problems = _boot(ctx, 'initrd=/rd/one.img initrd=two.img',
                             files={'rd/one.img': one, 'two.img': two})
    if PREFIX + 'Loaded initrd from command line option' not in result.stub_lines:
        problems.append('no "Loaded initrd from command line option" line')
    size, crc = _key(result, 'efi_initrd_size'), _key(result, 'efi_initrd_crc32')
    if size != len(one) + len(two):
        problems.append(f'RAM-disk table size {size}, expected {len(one) + len(two)}')
    if crc != zlib.crc32(one + two):
        problems.append(f'RAM disk CRC-32 {crc}, expected {zlib.crc32(one + two):#x} '
                        '(both files in order)')
    base = _key(result, 'efi_initrd_base')
    if base is None or base % 4096:
        problems.append(f'RAM disk at {base}, expected a page boundary')
    return result.described(problems)


def initrd_missing_file(ctx):
    result, problems = _boot(ctx, 'initrd=missing.img')
    lines = result.stub_lines
    for want in (PREFIX + 'ERROR: Failed to open file: missing.img',
                 PREFIX + 'ERROR: Failed to load initrd: 0x8000000e'):
        if want not in lines:
            problems.append(f'no line {want!r}')
    if _key(result, 'efi_initrd_addr') is not None:
        problems.append('a RAM-disk table reached the kernel')
    return result.described(problems)


def initrd_suppressed(ctx):
    result, problems = _boot(ctx, 'noinitrd initrd=two.img', files={'two.img': uefi_handover.sample_bytes(100, 3)})
    _check_no_ram_disk(result, problems)
    return result.described(problems)


def dtb_file(ctx):
    """The firmware's tree (QEMU's, dumped) with one more node, as a file."""
    with tempfile.TemporaryDirectory(prefix='zorun-dtb-') as d:
        dumped = os.path.join(d, 'virt.dtb')
        edk2.dump_tree(dumped)
        source = subprocess.run(['dtc', '-I', 'dtb', '-O', 'dts', dumped], check=True,
                                capture_output=True, text=True).stdout
        # First among the root's subnodes (they follow its properties), so
        # that the probe's bounded list of names shows it.
        first = re.search(r'\n\t[^\t\n][^\n]*\{\n', source).start() + 1
        source = source[:first] + '\tzorun-dtb-file {\n\t};\n' + source[first:]
        tree = subprocess.run(['dtc', '-I', 'dts', '-O', 'dtb', '-o', '-', '-'], check=True,
                              input=source.encode(), capture_output=True).stdout
    result, problems = _boot(ctx, 'dtb=\\trees/board.dtb', files={'trees/board.dtb': tree})
    lines = result.stub_lines
    if PREFIX + 'Using DTB from command line' not in lines:
        problems.append('no "Using DTB from command line" line')
    nodes = result.probe_text('nodes') or ''
    if 'zorun-dtb-file' not in nodes.split():
        problems.append(f'the kernel got another tree: {nodes!r}')
    return result.described(problems)


def random_seed(ctx):
    result, problems = uefi_handover.random_seed_problems(
        lambda: _boot(ctx, '', devices=['virtio-rng-pci']))
    return result.described(problems)


def no_random_seed(ctx):
    result, problems = _boot(ctx, '')
    if _key(result, 'efi_seed_addr') is not None:
        problems.append('a seed table without an RNG or "RandomSeed"')
    if any('seed' in l.lower() or 'RNG' in l for l in result.stub_lines):
        problems.append('the stub spoke of a seed without an RNG or "RandomSeed"')
    return result.described(problems)


def pci_bridge(ctx):
    devices = [BRIDGE, BEHIND_BRIDGE]
    plain, problems = _boot(ctx, '', devices=devices)
    quiesced, p = _boot(ctx, 'efi=disable_early_pci_dma', devices=devices)
    problems += p
    before, after = _key(plain, BRIDGE_KEY), _key(quiesced, BRIDGE_KEY)
    if before is None or after is None:
        problems.append(f'bridge command register not read: {before} and {after}')
    else:
        if not before & BUS_MASTER:
            problems.append(f'without the option bus mastering is off ({before:#x}): '
                            'the firmware should have left it on')
        if after != before & ~BUS_MASTER:
            problems.append(f'with the option the command register is {after:#x}, '
                            f'expected {before & ~BUS_MASTER:#x}')
    if problems:
        return problems + [plain.describe(), quiesced.describe()]
    return []


SCENARIOS = [
    {'name': 'edk2_initrd_two_files', 'timeout': TIMEOUT, 'run': initrd_two_files,
     'doc': '"initrd=" twice on the image volume (one name with a leading separator and '
            'slashes): one RAM disk, both files in order'},
    {'name': 'edk2_initrd_missing_file', 'timeout': TIMEOUT, 'run': initrd_missing_file,
     'doc': 'a missing "initrd=" file: its messages, and the kernel boots without a RAM disk'},
    {'name': 'edk2_initrd_noinitrd', 'timeout': TIMEOUT, 'run': initrd_suppressed,
     'doc': '"noinitrd" with an "initrd=" file: no RAM disk'},
    {'name': 'edk2_initrd_load_file2', 'timeout': TIMEOUT, 'run': initrd_load_file2,
     'doc': 'a LoadFile2 RAM disk on the vendor media path (initrd-loader.efi) wins over '
            '"initrd=": its bytes reach the kernel, unmeasured without a TPM'},
    {'name': 'edk2_initrd_load_file2_measured', 'timeout': TIMEOUT,
     'run': initrd_load_file2_measured,
     'doc': 'the same under swtpm: one tagged event (row 0) in PCR 9 with the RAM disk\'s '
            'SHA-256'},
    {'name': 'edk2_initrd_load_file2_noinitrd', 'timeout': TIMEOUT,
     'run': initrd_load_file2_noinitrd,
     'doc': '"noinitrd" with a LoadFile2 device and an "initrd=" file: no RAM disk'},
    {'name': 'edk2_dtb_file', 'timeout': TIMEOUT, 'run': dtb_file,
     'doc': '"dtb=" names a tree file (Secure Boot off): the kernel gets that tree'},
    {'name': 'edk2_random_seed', 'timeout': 2 * TIMEOUT, 'run': random_seed,
     'doc': 'virtio-rng-pci: a 32-byte seed table, different on two boots'},
    {'name': 'edk2_no_random_seed', 'timeout': TIMEOUT, 'run': no_random_seed,
     'doc': 'no RNG and no "RandomSeed": no seed table and no message'},
    {'name': 'edk2_pci_bridge_bus_master', 'timeout': 2 * TIMEOUT, 'run': pci_bridge,
     'doc': '"efi=disable_early_pci_dma" clears only bus mastering in a bridge\'s command '
            'register; without it the register is untouched'},
]
