"""Runs an image or an EFI application on real UEFI firmware: edk2's AAVMF32
(Debian qemu-efi-arm) under QEMU `-M virt -cpu cortex-a15`,
through harness.qemu_argv / run_argv.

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
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import harness

CODE_FD = os.environ.get('ZORUN_AAVMF_CODE', '/usr/share/AAVMF/AAVMF32_CODE.fd')
VARS_FD = os.environ.get('ZORUN_AAVMF_VARS', '/usr/share/AAVMF/AAVMF32_VARS.fd')
SWTPM = os.environ.get('ZORUN_SWTPM', 'swtpm')

MACHINE = 'virt'
CPU = 'cortex-a15'
DEFAULT_MEMORY = '512M'
DEFAULT_TIMEOUT = 60
DEFAULT_IMAGE_NAME = 'zorun.efi'

BOOT_DEFAULT = 'default'
BOOT_SHELL = 'shell'

# Texts the firmware prints where it waits for a key.
FIRMWARE_BANNER = 'UEFI firmware'
SHELL_COUNTDOWN = 'or any other key to continue.'
KEY = b'\r'

STATUS_ECHO = 'edk2-status'
# What the stub's own console lines begin with.
STUB_PREFIX = 'EFI stub: '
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

_ESCAPE = re.compile(r'\x1b(\[[0-9;=?]*[A-Za-z]|[()][0-9A-Za-z])')
# The boot manager's lines for a boot option on the PCI boot disk (the
# shell and the setup application come from the firmware volume, Fv(...)).
_BDS_FAILED = re.compile(
    r'^BdsDxe: failed to start (Boot[0-9A-F]{4}) "([^"]*)" from (PciRoot\S*): (.+)$', re.M)
_BDS_STARTING = re.compile(
    r'^BdsDxe: starting (Boot[0-9A-F]{4}) "([^"]*)" from (PciRoot\S*)$', re.M)
_STATUS_LINE = re.compile(r'^' + STATUS_ECHO + r'-(\d+)=0x([0-9A-Fa-f]+)$', re.M)


def console_text(raw):
    """The serial console as plain lines: terminal escapes removed, CR LF
    and lone CRs as LF."""
    text = _ESCAPE.sub('', raw)
    return text.replace('\r\n', '\n').replace('\r', '\n')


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


def _put_file(volume, path, content):
    rel = path.replace('\\', '/').lstrip('/')
    if not rel or any(part in ('', '.', '..') for part in rel.split('/')):
        raise ValueError(f'bad volume path {path!r}')
    dest = os.path.join(volume, *rel.split('/'))
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    if isinstance(content, (bytes, bytearray)):
        with open(dest, 'wb') as f:
            f.write(content)
    else:
        shutil.copyfile(str(content), dest)


# ------------------------------------------------------------ swtpm

class Swtpm:
    """A TPM 2.0 (swtpm) with its state in `directory`, for one run.
    `qemu_args` attach it to the virt machine as a TIS device."""

    def __init__(self, directory):
        self.directory = directory
        self.socket = os.path.join(directory, 'ctrl.sock')
        self.proc = None
        self.log = os.path.join(directory, 'swtpm.log')

    def start(self, wait=10.0):
        os.makedirs(self.directory, exist_ok=True)
        # --terminate: it exits when QEMU closes the control channel;
        # setpriv's parent-death signal: it is killed if this process dies
        # first, whatever way it dies.
        self.proc = subprocess.Popen(
            ['setpriv', '--pdeathsig', 'KILL',
             SWTPM, 'socket', '--tpm2', '--tpmstate', f'dir={self.directory}',
             '--ctrl', f'type=unixio,path={self.socket}', '--terminate',
             '--log', f'file={self.log}'],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f'swtpm exited with {self.proc.returncode}: {self._log()}')
            if os.path.exists(self.socket):
                return self
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f'swtpm did not open {self.socket} within {wait} s')

    def _log(self):
        try:
            with open(self.log, errors='replace') as f:
                return f.read()[-2000:]
        except OSError:
            return ''

    def qemu_args(self):
        path = self.socket.replace(',', ',,')
        return ['-chardev', f'socket,id=chrtpm,path={path}',
                '-tpmdev', 'emulator,id=tpm0,chardev=chrtpm',
                '-device', 'tpm-tis-device,tpmdev=tpm0']

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=2)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ------------------------------------------------------------ results

class Edk2Result:
    """What a run on edk2 showed.

    qemu:              the harness.QemuResult (argv, status, reason,
                       seconds, output: console and semihosting together)
    console:           the firmware's serial console as plain text
                       (console_text); console_raw as received
    semihosting:       QEMU's stderr: what the guest wrote through
                       semihosting (the probe kernel, the diagnostic
                       image's hook) and QEMU's own warnings (with ramfb:
                       "Could not open option rom 'vgabios-ramfb.bin'")
    probe:             harness.parse_probe(semihosting)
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
    tpm:               the tpm-reader's report (parse_tpm_report) from the
                       console
    seconds:           wall-clock time of the run
    """

    def __init__(self, qemu, boot, has_image, commands):
        self.qemu = qemu
        self.boot = boot
        self.console_raw = qemu.stdout if qemu.stdout is not None else qemu.output
        self.console = console_text(self.console_raw)
        self.semihosting = qemu.stderr or ''
        self.probe = harness.parse_probe(self.semihosting)
        self.seconds = qemu.seconds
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
        self.tpm = parse_tpm_report(self.console)

    @property
    def stub_lines(self):
        """The stub's console lines (STUB_PREFIX first), in order."""
        return [l.rstrip() for l in self.console.splitlines() if l.startswith(STUB_PREFIX)]

    def probe_text(self, key):
        """The value of the probe's `probe-text: key=...` line, or None."""
        head = 'probe-text: ' + key + '='
        for line in self.semihosting.splitlines():
            at = line.find(head)
            if at >= 0:
                return line[at + len(head):]
        return None

    def described(self, problems):
        """What a scenario returns: the problems, followed by describe()
        when there are any."""
        return problems + [self.describe()] if problems else []

    @property
    def powered_off(self):
        """QEMU exited by itself (the script's reset -s, or a semihosting
        exit) rather than being stopped by the harness."""
        return self.qemu.reason == 'exit'

    def describe(self, tail_lines=40):
        """A few lines for a failure message."""
        lines = [f'  qemu: {self.qemu.command}',
                 f'  ended: {self.qemu.reason}, status {self.qemu.status}, '
                 f'{self.seconds:.1f} s',
                 f'  image: {_STARTED_TEXT[self.image_started]}, ' +
                 (f'returned {_hex(self.image_status)}' +
                  (f' ({self.image_status_name})' if self.image_status_name else '')
                  if self.image_status is not None else
                  'returned no status (it handed over, hung or never ran)')]
        out = self.console.splitlines()
        lines.append(f'  console (last {min(tail_lines, len(out))} lines):')
        lines += ['    | ' + l for l in out[-tail_lines:]]
        semi = self.semihosting.splitlines()
        if semi:
            lines.append(f'  semihosting (last {min(tail_lines, len(semi))} lines):')
            lines += ['    | ' + l for l in semi[-tail_lines:]]
        return '\n'.join(lines)


_STARTED_TEXT = {True: 'seen starting', False: 'not seen starting', None: 'none given'}


def _hex(value):
    return 'none' if value is None else f'{value:#x}'


# ------------------------------------------------------------ the run

def edk2_argv(volume, vars_copy, memory=DEFAULT_MEMORY, devices=(), extra=()):
    """The QEMU command line of a run (harness.qemu_argv with the firmware,
    the boot volume and the devices)."""
    vol = volume.replace(',', ',,')
    firmware = ['-drive', f'if=pflash,format=raw,readonly=on,file={CODE_FD}',
                '-drive', f'if=pflash,format=raw,file={vars_copy}',
                '-drive', f'if=none,id=bootvol,format=raw,file=fat:rw:{vol}',
                '-device', 'virtio-blk-pci,drive=bootvol']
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
        _put_file(volume, 'EFI/BOOT/BOOTARM.EFI', image)
    elif image is not None:
        _put_file(volume, name, image)
        lines += [shell_line(name, options), f'echo {STATUS_ECHO}-0=%lasterror%']
    first = 1 if image is not None and boot == BOOT_SHELL else 0
    for i, command in enumerate(shell):
        lines += [command, f'echo {STATUS_ECHO}-{first + i}=%lasterror%']
    lines.append('reset -s')
    for path, content in (files or {}).items():
        _put_file(volume, path, content)
    _put_file(volume, 'startup.nsh', _script(lines))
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
    root = tempfile.mkdtemp(prefix='zorun-edk2-')
    tpm_device = Swtpm(os.path.join(root, 'tpm')) if tpm else None
    try:
        tpm_args = tpm_device.qemu_args() if tpm_device else []
        argv = prepare_run(root, image, boot, options, name, files, shell, devices, memory,
                           list(extra) + tpm_args)
        if tpm_device:
            tpm_device.start()

        # The boot manager's wait ends at a key after the banner; the image's
        # own key waits come next on the default road, after the shell's
        # countdown on the shell road.
        replies = [(FIRMWARE_BANNER, KEY)]
        if boot == BOOT_DEFAULT:
            replies += list(keys) + [(SHELL_COUNTDOWN, KEY)]
        else:
            replies += [(SHELL_COUNTDOWN, KEY)] + list(keys)
        qemu = harness.run_argv(argv, timeout=timeout, capture_limit=capture_limit,
                                stop_text=stop_text, replies=replies, split_streams=True)
        return Edk2Result(qemu, boot, image is not None, len(shell))
    finally:
        if tpm_device is not None:
            tpm_device.stop()
        shutil.rmtree(root, ignore_errors=True)


def dump_tree(path, devices=()):
    """Writes to `path` the device tree QEMU builds for the machine of a run
    with `devices`: the tree edk2 installs as its EFI_DTB_TABLE."""
    root = tempfile.mkdtemp(prefix='zorun-dumpdtb-')
    try:
        argv = prepare_run(root, devices=devices)
        argv[argv.index('-M') + 1] += ',dumpdtb=' + str(path).replace(',', ',,')
        result = harness.run_argv(argv, timeout=30)
        if result.reason != 'exit' or result.status != 0 or not os.path.exists(path):
            raise RuntimeError(f'{result.command}: no tree dumped ({result.reason}, '
                               f'{result.status}): {result.output[-500:]}')
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ------------------------------------------------------------ TPM

class TpmEvent:
    """One event-log entry as tpm-reader prints it.

    where:   'log' (the event log from GetEventLog) or 'final' (the
             final-events table)
    n:       its position (1 = the first entry after the log's header)
    pcr, type, sha256 (bytes or None), size (the event data's size),
    data:    the event data (at most the first 512 bytes)
    """

    def __init__(self, where, keys):
        self.where = where
        self.n = int(keys['n'])
        self.pcr = int(keys['pcr'])
        self.type = int(keys['type'], 16)
        self.sha256 = None if keys.get('sha256', 'none') == 'none' else bytes.fromhex(keys['sha256'])
        self.size = int(keys['size'])
        self.data = bytes.fromhex(keys.get('data', ''))

    def __repr__(self):
        return (f'TpmEvent({self.where} n={self.n} pcr={self.pcr} type={self.type:#x} '
                f'sha256={self.sha256.hex() if self.sha256 else None} size={self.size})')


class TpmLog:
    """One 'log' command's output.

    keys:    its 'tpm-log' line (status, start, last, truncated,
             memory_type as numbers; algorithms as text, e.g.
             '0x4:20,0xb:32,0xc:48,0xd:64')
    events:  TpmEvent entries, the log's then the final-events table's
    final:   the 'tpm-final' line's keys (present, address, version,
             events), or None
    entries: the number of log entries walked (its 'tpm-log-end' line)
    """

    def __init__(self, keys):
        self.keys = keys
        self.events = []
        self.final = None
        self.entries = None

    @property
    def log_events(self):
        """The log's own entries (edk2 goes on appending to it after the
        first GetEventLog call)."""
        return [e for e in self.events if e.where == 'log']

    @property
    def final_events(self):
        """The final-events table's entries: what was logged after the
        first GetEventLog call (also in the log)."""
        return [e for e in self.events if e.where == 'final']


class TpmReport:
    """tpm-reader's lines, parsed.

    present:   True (the reader found EFI_TCG2_PROTOCOL), False ('tpm-none'),
               None (no reader output)
    pcrs:      {pcr: 32-byte SHA-256 value}, the last read of each
    pcr_reads: [(pcr, value)] in order
    caps:      the 'tpm-caps' keys as numbers ({} when not asked)
    logs:      TpmLog, one a 'log' command, in order
    measures:  the 'tpm-measure' lines' keys, in order
    errors:    every reader line holding error=
    """

    def __init__(self):
        self.present = None
        self.pcrs = {}
        self.pcr_reads = []
        self.caps = {}
        self.logs = []
        self.measures = []
        self.errors = []

    @property
    def log(self):
        """The last 'log' command's TpmLog, or None."""
        return self.logs[-1] if self.logs else None


_TPM_PAIR = re.compile(r'(\w+)=(\S*)')
_PCR_LINE = re.compile(r'^pcr(\d+)-sha256=([0-9a-f]{64})$', re.M)


def _keys(line):
    return dict(_TPM_PAIR.findall(line))


def _num(text):
    return int(text, 16) if text.startswith('0x') else int(text)


def parse_tpm_report(console):
    """The tpm-reader lines of a console text as a TpmReport."""
    report = TpmReport()
    for line in console.splitlines():
        line = line.strip()
        m = _PCR_LINE.match(line)
        if m:
            value = bytes.fromhex(m.group(2))
            report.pcrs[int(m.group(1))] = value
            report.pcr_reads.append((int(m.group(1)), value))
            report.present = True
            continue
        kind, _, rest = line.partition(' ')
        kind = kind.rstrip(':')
        if not kind.startswith('tpm-'):
            continue
        keys = _keys(rest)
        if 'error' in keys:
            report.errors.append(line)
            continue
        if kind == 'tpm-none':
            report.present = False
            continue
        report.present = True
        if kind == 'tpm-caps':
            report.caps = {k: _num(v) for k, v in keys.items()}
        elif kind == 'tpm-log':
            report.logs.append(TpmLog({k: (v if k == 'algorithms' else _num(v))
                                       for k, v in keys.items()}))
        elif kind in ('tpm-event', 'tpm-final-event') and report.logs:
            report.logs[-1].events.append(
                TpmEvent('log' if kind == 'tpm-event' else 'final', keys))
        elif kind == 'tpm-log-end' and report.logs:
            report.logs[-1].entries = _num(keys.get('entries', '0'))
        elif kind == 'tpm-final' and report.logs:
            report.logs[-1].final = {k: _num(v) for k, v in keys.items()}
        elif kind == 'tpm-measure':
            report.measures.append({k: _num(v) for k, v in keys.items()})
    return report


def pcr_extend(value, digest):
    """The SHA-256 bank's extend: SHA-256(old value || digest)."""
    return hashlib.sha256(bytes(value) + bytes(digest)).digest()


EV_NO_ACTION = 3
EV_IPL = 0xd


def pcr_replay(events, pcr, initial=bytes(32)):
    """PCR `pcr`'s SHA-256 value after extending `initial` with the
    digests of its events, in order (EV_NO_ACTION entries extend nothing)."""
    value = initial
    for e in events:
        if e.pcr == pcr and e.sha256 is not None and e.type != EV_NO_ACTION:
            value = pcr_extend(value, e.sha256)
    return value
