"""Runs the image or an EFI application under U-Boot (Debian's u-boot-qemu,
its qemu_arm build) on QEMU `-M virt -cpu cortex-a15`, in SVC mode or, on
`-M virt,virtualization=on`, in HYP mode, through harness.qemu_argv /
run_argv and what every firmware run shares (uefi_run.py: the scratch
directory, the volume, swtpm, the result).

    result = uboot.run_uboot(
        uboot.load_commands('zorun.efi', 'console=ttyAMA0 efi=debug'),
        files={'zorun.efi': ctx.file('zorun.img')}, hyp=True)

How a run goes:
  - U-Boot prints "Hit any key to stop autoboot" and counts down; a
    newline on the serial console stops it at its prompt, "=> ".
  - Each command is typed at the prompt, followed by an echo of its exit
    status ($?), so that every command's status and output can be told
    apart; then `poweroff`, which ends QEMU.
  - If an image hands over to a kernel, the probe kernel's semihosting
    exit ends QEMU instead.
  - Blobs are placed in RAM by QEMU's loader before U-Boot starts
    (`loads`); `files` make a FAT volume (vvfat) on a virtio disk, which
    U-Boot calls "virtio 0:1" and which is the EFI volume of an image
    loaded from it.

What U-Boot does with an EFI image:
  - `bootefi ADDR:SIZE FDT` starts the image in RAM at ADDR (SIZE in
    hex); after `load virtio 0:1 ADDR FILE`, `bootefi ADDR FDT` starts
    FILE as loaded from the disk (it gets a file system on its device).
    FDT is the tree it installs as the EFI_DTB_TABLE; ${fdtcontroladdr}
    is U-Boot's own (QEMU's tree, as U-Boot completed it).
  - The load options are the variable "bootargs" as UTF-16 with its NUL
    (none when it is empty): no program name first (load_options_for).
    Between single quotes U-Boot's shell unescapes backslashes, so
    setenv_bootargs doubles them.
  - An application that returns a failure makes U-Boot print "##
    Application failed, r = N" (N = the status without its error bit)
    and the prompt comes back; a success prints nothing.
  - `bootefi bootmgr FDT` starts the first entry of BootOrder: a
    Boot#### variable holding an EFI_LOAD_OPTION (boot_option), stored
    from RAM with `env set -e -nv -bs -rt -i ADDR:SIZE` (this build has
    no efidebug). A file-path list whose second instance begins with the
    RAM disk's vendor media node makes U-Boot serve that file through
    EFI_LOAD_FILE2_PROTOCOL on the vendor path.
  - In HYP mode U-Boot starts EFI images in HYP mode with its HYP MMU
    and caches on; in SVC mode with IRQ and FIQ masked.
"""
import os
import re
import struct

import harness
import uefi_run

UBOOT_BIN = os.environ.get('ZORUN_UBOOT', '/usr/lib/u-boot/qemu_arm/u-boot.bin')

MACHINE = 'virt'
HYP_MACHINE = 'virt,virtualization=on'
CPU = 'cortex-a15'
DEFAULT_MEMORY = '1024M'
DEFAULT_TIMEOUT = 60
# The size of the memory descriptors in U-Boot's map (version 1).
DESCRIPTOR_SIZE = 40
# Where blobs are placed: U-Boot's kernel_addr_r, and a place for data
# the commands read (its pxefile_addr_r), below it.
IMAGE_ADDRESS = 0x40400000
DATA_ADDRESS = 0x40300000
# The virtio disk's first partition, as U-Boot's commands name it.
VOLUME = 'virtio 0:1'

AUTOBOOT = 'Hit any key to stop autoboot'
PROMPT = '=> '
STATUS_ECHO = 'uboot-status'
# U-Boot's shell drops the quotes: the typed line (echoed back) does not
# hold the text the echo prints.
_STATUS_COMMAND = 'echo "uboot-"status-{}=$?'
_STATUS_LINE = re.compile(r'^' + STATUS_ECHO + r'-(\d+)=(\d+)$', re.M)
_APP_FAILED = re.compile(r'^## Application failed, r = (\d+)$', re.M)
EFI_ERROR = 0x80000000
# The RAM disk's vendor media GUID, in its in-memory byte order.
INITRD_MEDIA_GUID = bytes([0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                           0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68])
LOAD_OPTION_ACTIVE = 0x1


# ------------------------------------------------------------ commands

def setenv_bootargs(options):
    """The command that makes `options` the load options of the next
    bootefi: they reach the image as typed (load_options_for)."""
    if not options:
        return 'setenv bootargs'
    if "'" in options:
        raise ValueError('options may not hold a single quote: they are typed inside them')
    if any(ord(c) < 0x20 or ord(c) > 0x7e for c in options):
        raise ValueError('options are typed on the console: printable ASCII only')
    return "setenv bootargs '" + options.replace('\\', '\\\\') + "'"


def load_options_for(options):
    """The load options (bytes) an image started after
    setenv_bootargs(options) receives: UTF-16LE with the NUL, or none."""
    return (options + '\0').encode('utf-16-le') if options else b''


def bootefi_commands(size, options, address=IMAGE_ADDRESS):
    """Start the image of `size` bytes placed at `address` with `options`
    and U-Boot's own tree."""
    return [setenv_bootargs(options), f'bootefi {address:#x}:{size:x} ${{fdtcontroladdr}}']


def load_commands(name, options):
    """Load `name` from the volume and start it with `options` and U-Boot's
    own tree."""
    return [f'load {VOLUME} ${{kernel_addr_r}} {name}', setenv_bootargs(options),
            'bootefi ${kernel_addr_r} ${fdtcontroladdr}']


def boot_manager_commands(option_size, address=DATA_ADDRESS):
    """Store the EFI_LOAD_OPTION of `option_size` bytes placed at `address`
    as Boot0001, make it the boot order and start it with U-Boot's own
    tree."""
    return [f'env set -e -nv -bs -rt -i {address:#x}:{option_size:x} Boot0001',
            'env set -e -nv -bs -rt BootOrder =0x0001',
            'bootefi bootmgr ${fdtcontroladdr}']


# ------------------------------------------------------------ boot options

END_INSTANCE = bytes([0x7f, 0x01, 4, 0])
END_ENTIRE = bytes([0x7f, 0xff, 4, 0])


def file_path_node(path):
    """A media file-path node for `path` ('\\' separators)."""
    text = (path + '\0').encode('utf-16-le')
    return struct.pack('<BBH', 4, 4, 4 + len(text)) + text


def boot_option(description, volume, image, ram_disk=None, options=''):
    """An EFI_LOAD_OPTION (attributes: active) that starts `image` on the
    partition whose device path (without its end node) is `volume`, with
    `options` as its load options (optional data, as setenv_bootargs
    passes them); with `ram_disk`, a second instance: the RAM disk's
    vendor media node, then the file's path on the same partition."""
    paths = volume + file_path_node(image)
    if ram_disk is not None:
        paths += END_INSTANCE + struct.pack('<BBH', 4, 3, 4 + len(INITRD_MEDIA_GUID)) + \
            INITRD_MEDIA_GUID + volume + file_path_node(ram_disk)
    paths += END_ENTIRE
    return struct.pack('<IH', LOAD_OPTION_ACTIVE, len(paths)) + \
        (description + '\0').encode('utf-16-le') + paths + load_options_for(options)


def device_path_without_end(text):
    """A device path printed in hex (echo-options' device_path=), without
    its end node; None when it has none."""
    if text is None or text == 'none':
        return None
    path = bytes.fromhex(text)
    return path[:-len(END_ENTIRE)] if path.endswith(END_ENTIRE) else None


def volume_device_path(echo_options, files, hyp=False, devices=()):
    """The device path U-Boot gives the volume that `files` make (without
    its end node): echo-options.efi (host path), loaded from it, prints
    its device handle's path. Returns (path or None, the UbootResult)."""
    files = dict(files, **{'echo-options.efi': echo_options})
    result = run_uboot(load_commands('echo-options.efi', 'return 0'), hyp=hyp, files=files,
                       devices=devices, timeout=30)
    return device_path_without_end(result.printed('echo-options: device_path')), result


# ------------------------------------------------------------ results

class UbootResult(uefi_run.FirmwareResult):
    """What a run under U-Boot showed: uefi_run.FirmwareResult's fields
    (qemu, console, semihosting, probe, tpm, seconds, stub_lines,
    probe_text, described, powered_off: `poweroff`, or the probe kernel's
    semihosting exit), and:

    commands: the commands typed, in order
    statuses: each command's exit status ($?: 0 or 1), or None where none
              was echoed (the run ended first: a hand-over, a hang)
    outputs:  what each command printed, with its own typed line
    """

    def __init__(self, qemu, commands):
        super().__init__(qemu)
        self.commands = list(commands)
        ends = {int(m.group(1)): m for m in _STATUS_LINE.finditer(self.console)}
        self.statuses = [int(ends[i].group(2)) if i in ends else None
                         for i in range(len(self.commands))]
        start = self.console.find(PROMPT)
        self.outputs = []
        for i in range(len(self.commands)):
            if start < 0:
                self.outputs.append('')
                continue
            end = ends[i].start() if i in ends else len(self.console)
            self.outputs.append(self.console[start:end])
            start = ends[i].end() if i in ends else -1

    def app_status(self, i):
        """The failure status the application started by command i returned
        to U-Boot, or None: U-Boot reports only failures."""
        m = _APP_FAILED.search(self.outputs[i]) if i < len(self.outputs) else None
        return EFI_ERROR | int(m.group(1)) if m else None

    @property
    def prompt_back(self):
        """The prompt came back after the last command: its status was
        echoed."""
        return bool(self.statuses) and self.statuses[-1] is not None

    def printed(self, key):
        """The value of the first console line `key=value`, or None."""
        m = re.search(r'^' + re.escape(key) + r'=(\S*)\s*$', self.console, re.M)
        return m.group(1) if m else None

    def summary_lines(self):
        return ['  commands: ' + ', '.join(f'{c!r} -> {s}'
                                           for c, s in zip(self.commands, self.statuses))]


# ------------------------------------------------------------ the run

def uboot_argv(root, hyp=False, loads=(), files=None, devices=(), memory=DEFAULT_MEMORY,
               extra=()):
    """Writes a run's files into the directory `root` (placed blobs given
    as bytes, the volume) and returns its QEMU command line
    (harness.qemu_argv with U-Boot, the blobs, the volume and the
    devices)."""
    placed = []
    for i, (content, address) in enumerate(loads):
        if isinstance(content, (bytes, bytearray)):
            path = os.path.join(root, f'blob{i}.bin')
            with open(path, 'wb') as f:
                f.write(content)
            content = path
        placed.append((str(content), address))
    firmware = ['-bios', UBOOT_BIN]
    if files:
        volume = os.path.join(root, 'volume')
        os.makedirs(volume, exist_ok=True)
        for path, content in files.items():
            uefi_run.put_file(volume, path, content)
        firmware += uefi_run.volume_drive(volume)
    for d in devices:
        firmware += ['-device', d]
    return harness.qemu_argv(HYP_MACHINE if hyp else MACHINE, CPU, memory, loads=placed,
                             semihosting=True, serial=True, extra=firmware + list(extra))


def run_uboot(commands, hyp=False, loads=(), files=None, tpm=False, devices=(),
              memory=DEFAULT_MEMORY, extra=(), timeout=DEFAULT_TIMEOUT,
              capture_limit=harness.DEFAULT_CAPTURE_LIMIT):
    """Runs U-Boot once; returns a UbootResult.

    commands: U-Boot command lines, typed at its prompt in order
    hyp:      the machine with the virtualization extensions: U-Boot runs
              in HYP mode
    loads:    (host path or bytes, address) pairs placed in RAM by QEMU's
              loader before U-Boot starts
    files:    {volume path: host path or bytes}: a FAT volume on a virtio
              disk (none without files)
    tpm:      attach a fresh swtpm TPM 2.0
    devices:  more -device values ('virtio-rng-pci', ...)
    extra:    more QEMU arguments

    The run's files live in a temporary directory, removed afterwards.
    """
    replies = [(AUTOBOOT, b'\n')]
    for i, command in enumerate(commands):
        replies += [(PROMPT, command.encode() + b'\n'),
                    (PROMPT, _STATUS_COMMAND.format(i).encode() + b'\n')]
    replies.append((PROMPT, b'poweroff\n'))

    def prepare(root, tpm_args):
        return uboot_argv(root, hyp, loads, files, devices, memory, list(extra) + tpm_args)

    qemu = uefi_run.run_in_scratch('zorun-uboot-', prepare, tpm=tpm, replies=replies,
                                   timeout=timeout, capture_limit=capture_limit)
    return UbootResult(qemu, commands)


def dump_tree(path, hyp=False, devices=()):
    """Writes to `path` the device tree QEMU builds for the machine of a run
    with `devices`: the tree U-Boot starts from (its ${fdtcontroladdr},
    which it completes)."""
    root = os.path.dirname(os.path.abspath(path))
    uefi_run.dump_tree(uboot_argv(root, hyp, devices=devices), path)
