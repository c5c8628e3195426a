"""Runs an image or an EFI application on real UEFI firmware: edk2's AAVMF32
(Debian qemu-efi-arm) under QEMU `-M virt -cpu cortex-a15`,
through harness.qemu_argv / run_argv and what every firmware run shares
(uefi_run.py: the scratch directory, the volume, swtpm, the result).

    result = edk2.run_edk2(image, boot='shell', options='quiet efi=debug',
                           files={'tpm-reader.efi': ctx.file('tpm-reader.efi')},
                           shell=['\\\\tpm-reader.efi pcr 9'], tpm=True)

Each run gets a scratch directory of its own: the FAT boot volume (QEMU's
vvfat over a directory), a copy of the variable store, the shell script
and, with `tpm`, a software TPM (swtpm) that lives exactly as long as the
run. The firmware's console is the serial port, on QEMU's stdout; the
probe kernel reports through semihosting, on stderr: the two are captured
apart, under one capture limit.

How a run goes:
  - The boot manager waits 5 s for a key before its first boot option;
    a key on the serial console at the firmware's banner skips the wait.
  - boot='default': the image is \\EFI\\BOOT\\BOOTARM.EFI, which the boot
    manager starts with no load options (size 0, pointer null). When it
    returns, the boot manager prints "BdsDxe: failed to start Boot0001
    ...: <status name>" and goes on to the UEFI shell.
  - boot='shell': the image is \\<name> on the volume (no BOOTARM.EFI), the
    boot manager finds nothing to start there and goes on to the shell.
  - The shell runs startup.nsh after a 5 s countdown that a key ends.
    The script: `fs0:`, the image as `\\<name> <options>` (boot='shell'),
    then each `shell` command, each followed by an echo of %lasterror%
    (the status the command or application returned), then `reset -s`,
    which powers the machine off: QEMU exits.
  - If the image hands over to a kernel, the probe kernel's semihosting
    exit ends QEMU instead.

How load options reach an image started from the shell (see
load_options_for): the shell passes the command line as typed, program
name first, after expanding %variables% and cutting at '#', with the
blanks at its end removed, as UTF-16 with its NUL counted in
LoadOptionsSize. shell_line() escapes '%' and '#' (as ^% and ^#) so that
they arrive as typed; it refuses '^' (the shell's handling of it depends
on what follows), control characters other than tab, and trailing
blanks. The script is written in UTF-16 with a byte-order mark, so any
character reaches the image as its UTF-16 code units, and so does a lone
surrogate ('\\ud800' in a Python string).
"""
import os
import re
import shutil
import tempfile

import harness
import uefi_run

CODE_FD = os.environ.get('ZORUN_AAVMF_CODE', '/usr/share/AAVMF/AAVMF32_CODE.fd')
VARS_FD = os.environ.get('ZORUN_AAVMF_VARS', '/usr/share/AAVMF/AAVMF32_VARS.fd')

MACHINE = 'virt'
CPU = 'cortex-a15'
DEFAULT_MEMORY = '512M'
DEFAULT_TIMEOUT = 60
DEFAULT_IMAGE_NAME = 'zorun.efi'
# The size of the memory descriptors in edk2's map (version 1).
DESCRIPTOR_SIZE = 48

BOOT_DEFAULT = 'default'
BOOT_SHELL = 'shell'

# Texts the firmware prints where it waits for a key.
FIRMWARE_BANNER = 'UEFI firmware'
SHELL_COUNTDOWN = 'or any other key to continue.'
KEY = b'\r'

STATUS_ECHO = 'edk2-status'
# What the shell says when it finds no such command or file.
_NOT_A_COMMAND = 'is not recognized as an internal or external command'

# The boot manager names the status a boot option returned; the shell
# shows %lasterror% as 0x<hex>.
STATUS_NAMES = {
    'Load Error': 0x80000001,
    'Invalid Parameter': 0x80000002,
    'Unsupported': 0x80000003,
    'Bad Buffer Size': 0x80000004,
    'Buffer Too Small': 0x80000005,
    'Not Ready': 0x80000006,
    'Device Error': 0x80000007,
    'Write Protected': 0x80000008,
    'Out of Resources': 0x80000009,
    'Volume Corrupt': 0x8000000a,
    'Volume Full': 0x8000000b,
    'No Media': 0x8000000c,
    'Media changed': 0x8000000d,
    'Not Found': 0x8000000e,
    'Access Denied': 0x8000000f,
    'No Response': 0x80000010,
    'No mapping': 0x80000011,
    'Time out': 0x80000012,
    'Not started': 0x80000013,
    'Already started': 0x80000014,
    'Aborted': 0x80000015,
    'Security Violation': 0x8000001a,
}

EFI_ACCESS_DENIED = 0x8000000f

# The boot manager's lines for a boot option on the PCI boot disk (the
# shell and the setup application come from the firmware volume, Fv(...)).
_BDS_FAILED = re.compile(
    r'^BdsDxe: failed to start (Boot[0-9A-F]{4}) "([^"]*)" from (PciRoot\S*): (.+)$', re.M)
_BDS_STARTING = re.compile(
    r'^BdsDxe: starting (Boot[0-9A-F]{4}) "([^"]*)" from (PciRoot\S*)$', re.M)
_STATUS_LINE = re.compile(r'^' + STATUS_ECHO + r'-(\d+)=0x([0-9A-Fa-f]+)$', re.M)


# ------------------------------------------------------------ the shell

def shell_line(name, options=''):
    """The startup.nsh line that starts \\<name> with `options`, escaped
    so that the image receives them as typed (load_options_for)."""
    if options is None:
        options = ''
    for c in options:
        if c == '^':
            raise ValueError('the UEFI shell treats ^ by context: options may not hold it')
        if (ord(c) < 0x20 and c != '\t') or c == '\x7f':
            raise ValueError(f'options may not hold control character {ord(c):#x}')
    if options != options.rstrip(' \t'):
        raise ValueError('the UEFI shell drops blanks at the end of a line')
    escaped = options.replace('%', '^%').replace('#', '^#')
    line = '\\' + name
    return line + ' ' + escaped if options else line


def load_options_for(name, options=''):
    """The load options (bytes, UTF-16LE with its NUL) an image started by
    shell_line(name, options) receives."""
    shell_line(name, options)  # the same checks
    text = '\\' + name + (' ' + options if options else '')
    return (text + '\0').encode('utf-16-le', 'surrogatepass')


def _script(lines):
    """startup.nsh in UTF-16 with a byte-order mark."""
    text = ''.join(line + '\r\n' for line in lines)
    return b'\xff\xfe' + text.encode('utf-16-le', 'surrogatepass')


# ------------------------------------------------------------ files

def _sparse_copy(src, dst, block=1 << 16):
    """Copies a file, leaving holes where it is zero (the variable store
    is 64 MiB, mostly or wholly zero)."""
    size = os.path.getsize(src)
    with open(src, 'rb') as fin, open(dst, 'wb') as fout:
        fout.truncate(size)
        offset = 0
        while True:
            chunk = fin.read(block)
            if not chunk:
                break
            if chunk.count(0) != len(chunk):
                fout.seek(offset)
                fout.write(chunk)
            offset += len(chunk)


# ------------------------------------------------------------ results

class Edk2Result(uefi_run.FirmwareResult):
    """What a run on edk2 showed: uefi_run.FirmwareResult's fields (qemu,
    console, semihosting: with ramfb also QEMU's "Could not open option
    rom 'vgabios-ramfb.bin'", probe, tpm, seconds, stub_lines,
    probe_text, described, powered_off: the script's reset -s or a
    semihosting exit), and:

    boot:              'default' or 'shell'
    image_started:     the image was seen starting: the boot manager's
                       "starting" line (default); on the shell road the
                       shell took the command (it did not refuse it) and
                       the image showed: a status echoed after it, a stub
                       line or the probe kernel's report (an image that
                       hands over echoes no status); None without an image
    image_status:      the status the image returned to the firmware (int),
                       or None (it did not return: it handed over, hung,
                       or never ran)
    image_status_name: the boot manager's name for it (default boot)
    statuses:          the status of each `shell` command (int or None),
                       in order
    """

    def __init__(self, qemu, boot, has_image, commands):
        super().__init__(qemu)
        self.boot = boot
        echoed = {int(m.group(1)): int(m.group(2), 16)
                  for m in _STATUS_LINE.finditer(self.console)}
        self.image_started = None
        self.image_status = None
        self.image_status_name = None
        first = 0
        if has_image and boot == BOOT_DEFAULT:
            self.image_started = _BDS_STARTING.search(self.console) is not None
            failed = _BDS_FAILED.search(self.console)
            if failed:
                self.image_status_name = failed.group(4).strip()
                self.image_status = STATUS_NAMES.get(self.image_status_name)
        elif has_image:
            first = 1
            self.image_status = echoed.get(0)
            at = self.console.find(f'{STATUS_ECHO}-0=0x')
            refused = _NOT_A_COMMAND in (self.console[:at] if at >= 0 else self.console)
            self.image_started = not refused and (at >= 0 or bool(self.stub_lines)
                                                  or self.probe.entered)
        self.statuses = [echoed.get(first + i) for i in range(commands)]

    def summary_lines(self):
        status = ('returned no status (it handed over, hung or never ran)'
                  if self.image_status is None else
                  f'returned {uefi_run.hex_or_none(self.image_status)}' +
                  (f' ({self.image_status_name})' if self.image_status_name else ''))
        return [f'  image: {_STARTED_TEXT[self.image_started]}, {status}']


_STARTED_TEXT = {True: 'seen starting', False: 'not seen starting', None: 'none given'}


# ------------------------------------------------------------ the run

def edk2_argv(volume, vars_copy, memory=DEFAULT_MEMORY, devices=(), extra=()):
    """The QEMU command line of a run (harness.qemu_argv with the firmware,
    the boot volume and the devices)."""
    firmware = ['-drive', f'if=pflash,format=raw,readonly=on,file={CODE_FD}',
                '-drive', f'if=pflash,format=raw,file={vars_copy}']
    firmware += uefi_run.volume_drive(volume)
    for d in devices:
        firmware += ['-device', d]
    return harness.qemu_argv(MACHINE, CPU, memory, semihosting=True, serial=True,
                             extra=firmware + list(extra))


def prepare_run(root, image=None, boot=BOOT_DEFAULT, options=None, name=DEFAULT_IMAGE_NAME,
                files=None, shell=(), devices=(), memory=DEFAULT_MEMORY, extra=()):
    """Writes a run's files into the directory `root` (the boot volume, a
    copy of the variable store, startup.nsh) and returns its QEMU command
    line. The arguments are run_edk2's; runs that start QEMU otherwise
    (harness.run_under_gdb) prepare through this too."""
    if boot not in (BOOT_DEFAULT, BOOT_SHELL):
        raise ValueError(f'boot must be {BOOT_DEFAULT!r} or {BOOT_SHELL!r}')
    if options is not None and boot != BOOT_SHELL:
        raise ValueError('load options need boot=shell: the boot manager passes none')
    volume = os.path.join(root, 'volume')
    os.makedirs(volume, exist_ok=True)
    vars_copy = os.path.join(root, 'vars.fd')
    _sparse_copy(VARS_FD, vars_copy)

    lines = ['fs0:']
    if image is not None and boot == BOOT_DEFAULT:
        uefi_run.put_file(volume, 'EFI/BOOT/BOOTARM.EFI', image)
    elif image is not None:
        uefi_run.put_file(volume, name, image)
        lines += [shell_line(name, options), f'echo {STATUS_ECHO}-0=%lasterror%']
    first = 1 if image is not None and boot == BOOT_SHELL else 0
    for i, command in enumerate(shell):
        lines += [command, f'echo {STATUS_ECHO}-{first + i}=%lasterror%']
    lines.append('reset -s')
    for path, content in (files or {}).items():
        uefi_run.put_file(volume, path, content)
    uefi_run.put_file(volume, 'startup.nsh', _script(lines))
    return edk2_argv(volume, vars_copy, memory, devices, extra)


def run_edk2(image=None, boot=BOOT_DEFAULT, options=None, name=DEFAULT_IMAGE_NAME,
             files=None, shell=(), tpm=False, devices=(), keys=(), memory=DEFAULT_MEMORY,
             extra=(), timeout=DEFAULT_TIMEOUT, capture_limit=harness.DEFAULT_CAPTURE_LIMIT,
             stop_text=None):
    """Runs edk2 once; returns an Edk2Result.

    image:    host path of the EFI image to start, or None (shell commands
              only)
    boot:     'default' (\\EFI\\BOOT\\BOOTARM.EFI, no load options) or
              'shell' (\\<name> <options> from startup.nsh)
    options:  the text after the program name (boot='shell' only); see
              shell_line for what it may hold
    files:    {volume path: host path or bytes}: more files on the volume
    shell:    shell commands run after the image (or alone), e.g.
              '\\\\tpm-reader.efi pcr 9'; each one's status is read back
    tpm:      attach a fresh swtpm TPM 2.0
    devices:  more -device values ('ramfb', 'virtio-rng-pci',
              'pci-bridge,chassis_nr=1,id=br1', ...)
    keys:     (text, bytes) pairs sent on the serial console once the text
              appears, in order, while the image runs (a key wait)
    extra:    more QEMU arguments
    stop_text: stop shortly after this text (console or semihosting)

    The run's files live in a temporary directory, removed afterwards.
    """
    # The boot manager's wait ends at a key after the banner; the image's
    # own key waits come next on the default road, after the shell's
    # countdown on the shell road.
    replies = [(FIRMWARE_BANNER, KEY)]
    if boot == BOOT_DEFAULT:
        replies += list(keys) + [(SHELL_COUNTDOWN, KEY)]
    else:
        replies += [(SHELL_COUNTDOWN, KEY)] + list(keys)

    def prepare(root, tpm_args):
        return prepare_run(root, image, boot, options, name, files, shell, devices, memory,
                           list(extra) + tpm_args)

    qemu = uefi_run.run_in_scratch('zorun-edk2-', prepare, tpm=tpm, replies=replies,
                                   timeout=timeout, capture_limit=capture_limit,
                                   stop_text=stop_text)
    return Edk2Result(qemu, boot, image is not None, len(shell))


def dump_tree(path, devices=()):
    """Writes to `path` the device tree QEMU builds for the machine of a run
    with `devices`: the tree edk2 installs as its EFI_DTB_TABLE."""
    root = tempfile.mkdtemp(prefix='zorun-dumpdtb-')
    try:
        uefi_run.dump_tree(prepare_run(root, devices=devices), path)
    finally:
        shutil.rmtree(root, ignore_errors=True)
