"""What a run of the image on UEFI firmware is made of, whichever firmware
runs it (edk2.py: edk2's AAVMF32; uboot.py: U-Boot's bootefi), through
harness.qemu_argv / run_argv on QEMU's virt machine:

  - a scratch directory of its own, removed afterwards (run_in_scratch);
  - a boot volume: QEMU's vvfat over a directory of the scratch
    directory, as a virtio disk on PCI (put_file, volume_drive);
  - with `tpm`, a software TPM 2.0 (swtpm) that lives exactly as long as
    the run (Swtpm);
  - the firmware's console on the serial port (QEMU's stdout) and the
    probe kernel's report on semihosting (stderr), captured apart under
    one limit; what both firmware drivers' results have in common
    (FirmwareResult);
  - the device tree QEMU builds for a run's machine, the tree both
    firmwares hand on (dump_tree).
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import harness
import tpm_report

SWTPM = os.environ.get('ZORUN_SWTPM', 'swtpm')

# What the stub's own console lines begin with.
STUB_PREFIX = 'EFI stub: '

# Terminal escapes the firmware consoles send: control sequences, charset
# selections, and saving or restoring the cursor (U-Boot, before it asks
# the terminal for its size).
_ESCAPE = re.compile(r'\x1b(\[[0-9;=?]*[A-Za-z]|[()][0-9A-Za-z]|[78])')


def console_text(raw):
    """The serial console as plain lines: terminal escapes removed, CR LF
    and lone CRs as LF."""
    text = _ESCAPE.sub('', raw)
    return text.replace('\r\n', '\n').replace('\r', '\n')


# ------------------------------------------------------------ the volume

def put_file(volume, path, content):
    """Writes `content` (bytes, or a host file's path) to `path` on the
    volume directory; '\\' and '/' both separate names."""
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


def volume_drive(volume, drive_id='bootvol'):
    """QEMU arguments for a FAT volume over the directory `volume` (vvfat),
    on a virtio disk on PCI."""
    vol = volume.replace(',', ',,')
    return ['-drive', f'if=none,id={drive_id},format=raw,file=fat:rw:{vol}',
            '-device', f'virtio-blk-pci,drive={drive_id}']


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


# ------------------------------------------------------------ the run

def run_in_scratch(prefix, prepare, tpm=False, replies=(), timeout=60,
                   capture_limit=harness.DEFAULT_CAPTURE_LIMIT, stop_text=None):
    """Runs QEMU once in a scratch directory of its own: prepare(root,
    tpm_args) writes the run's files into `root` and returns its command
    line (harness.qemu_argv, with `tpm_args` among the extra arguments);
    with `tpm` a fresh swtpm runs beside it. Console and semihosting are
    captured apart; `replies` are typed on the serial console (run_argv).
    Returns the harness.QemuResult; the directory is removed."""
    root = tempfile.mkdtemp(prefix=prefix)
    tpm_device = Swtpm(os.path.join(root, 'tpm')) if tpm else None
    try:
        argv = prepare(root, tpm_device.qemu_args() if tpm_device else [])
        if tpm_device:
            tpm_device.start()
        return harness.run_argv(argv, timeout=timeout, capture_limit=capture_limit,
                                stop_text=stop_text, replies=list(replies), split_streams=True)
    finally:
        if tpm_device is not None:
            tpm_device.stop()
        shutil.rmtree(root, ignore_errors=True)


def dump_tree(argv, path):
    """Writes to `path` the device tree QEMU builds for the machine of the
    command line `argv` (a run's, from qemu_argv): the tree that the
    firmware hands on."""
    argv = list(argv)
    argv[argv.index('-M') + 1] += ',dumpdtb=' + str(path).replace(',', ',,')
    result = harness.run_argv(argv, timeout=30)
    if result.reason != 'exit' or result.status != 0 or not os.path.exists(path):
        raise RuntimeError(f'{result.command}: no tree dumped ({result.reason}, '
                           f'{result.status}): {result.output[-500:]}')


def tree_outline(dtb):
    """The root's subnodes and the properties of /chosen of the tree file
    `dtb`."""
    def fdtget(option, path):
        return subprocess.run(['fdtget', option, dtb, path], check=True,
                              capture_output=True, text=True).stdout.split()
    return fdtget('-l', '/'), fdtget('-p', '/chosen')


class FirmwareResult:
    """What a run on UEFI firmware showed, whichever firmware ran it.

    qemu:        the harness.QemuResult (argv, status, reason, seconds,
                 output: console and semihosting together)
    console:     the firmware's serial console as plain text
                 (console_text); console_raw as received
    semihosting: QEMU's stderr: what the guest wrote through semihosting
                 (the probe kernel, the diagnostic image's hook) and
                 QEMU's own warnings
    probe:       harness.parse_probe(semihosting)
    tpm:         the TPM reader's report (tpm_report.parse) from the
                 console
    seconds:     wall-clock time of the run
    """

    def __init__(self, qemu):
        self.qemu = qemu
        self.console_raw = qemu.stdout if qemu.stdout is not None else qemu.output
        self.console = console_text(self.console_raw)
        self.semihosting = qemu.stderr or ''
        self.probe = harness.parse_probe(self.semihosting)
        self.seconds = qemu.seconds
        self.tpm = tpm_report.parse(self.console)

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

    @property
    def powered_off(self):
        """QEMU exited by itself (the firmware powered the machine off, or
        the probe kernel's semihosting exit) rather than being stopped by
        the harness."""
        return self.qemu.reason == 'exit'

    def described(self, problems):
        """What a scenario returns: the problems, followed by describe()
        when there are any."""
        return problems + [self.describe()] if problems else []

    def summary_lines(self):
        """The firmware driver's own lines for describe(), after QEMU's."""
        return []

    def describe(self, tail_lines=40):
        """A few lines for a failure message."""
        lines = [f'  qemu: {self.qemu.command}',
                 f'  ended: {self.qemu.reason}, status {self.qemu.status}, '
                 f'{self.seconds:.1f} s']
        lines += self.summary_lines()
        out = self.console.splitlines()
        lines.append(f'  console (last {min(tail_lines, len(out))} lines):')
        lines += ['    | ' + l for l in out[-tail_lines:]]
        semi = self.semihosting.splitlines()
        if semi:
            lines.append(f'  semihosting (last {min(tail_lines, len(semi))} lines):')
            lines += ['    | ' + l for l in semi[-tail_lines:]]
        return '\n'.join(lines)


def hex_or_none(value):
    return 'none' if value is None else f'{value:#x}'
