"""Runs QEMU for the system tests and reads what the guest reports.

Building blocks (stdlib only; run with /usr/bin/python3):

  qemu_argv(...)       the one QEMU command line of the project: a machine,
                       a CPU, blobs placed by -kernel or by QEMU's generic
                       loader, a start address and semihosting, and nothing
                       the run does not ask for (no default devices, no
                       network card, no display, no monitor, no audio).
  run_argv(argv, ...)  runs it: bounded capture, a wall-clock timeout, an
                       optional stop text. Returns a QemuResult.
  run_qemu(...)        both in one call.
  parse_probe(text)    the probe kernel's `probe: key=value` lines as a dict,
                       plus its verdict (PASS / FAIL <why>).
  shim_blob(...)       a copy of the loader shim with its parameter block set.
  Symbols(elf)         the symbols of a linked image variant (arm-none-eabi-nm).
  Context              what a scenario sees: the target directory, files in
                       it, symbols, a scratch directory.
  run_under_gdb(...)   QEMU frozen at reset and gdb-multiarch with a script
                       of the test's own (GDB_CONNECT begins one);
                       watch_stops(...) runs the shared one (GDB_STOPS) that
                       records the registers at named breakpoints.

The scenario format and the runner are in scenario.py and run.py;
launch.py is the command-line entry point for scripts and other tests.
Nothing else in the project starts QEMU.
"""
import os
import re
import select
import signal
import struct
import json
import subprocess
import threading
import time

QEMU = os.environ.get('ZORUN_QEMU', 'qemu-system-arm')
NM = os.environ.get('ZORUN_NM', 'arm-none-eabi-nm')

# Semihosting exit (SYS_EXIT, 0x18) as QEMU maps it: ADP_Stopped_ApplicationExit
# (0x20026) gives exit status 0, every other reason gives 1.
EXIT_PASS = 0
EXIT_FAIL = 1

# The processor status values a shim can enter with.
PSR_MODE_USR, PSR_MODE_SVC, PSR_MODE_HYP, PSR_MODE_SYS = 0x10, 0x13, 0x1a, 0x1f
PSR_MODE_MASK = 0x1f
PSR_F, PSR_I, PSR_A = 0x40, 0x80, 0x100
CPSR_SVC_MASKED = PSR_MODE_SVC | PSR_I | PSR_F            # 0xd3 (QEMU resets to it with A: 0x1d3)
CPSR_HYP_MASKED = PSR_MODE_HYP | PSR_A | PSR_I | PSR_F    # 0x1da


def mode_is(mode):
    """An expectation for a reported CPSR: in this processor mode."""
    def check(cpsr):
        return cpsr & PSR_MODE_MASK == mode
    check.__doc__ = f'mode {mode:#x}'
    return check

# Loader shim parameter block (tests/probe/shim_layout.h).
SHIM_MAGIC = 0x4d48535a
SHIM_PARAM_MAGIC, SHIM_PARAM_ENTRY = 0x04, 0x08
SHIM_PARAM_R0, SHIM_PARAM_R1, SHIM_PARAM_R2, SHIM_PARAM_CPSR = 0x0c, 0x10, 0x14, 0x18
SHIM_PARAM_FLAGS = 0x1c
# Serve the semihosting "switch to SVC mode" call (SVC 0x123456, r0 = 0x17)
# from user mode, as a debug monitor would: QEMU does not serve it. Needs a
# processor with VBAR and a shim address that is a multiple of 32.
SHIM_FLAG_MONITOR = 0x1

# Probe header (tests/probe/probe_layout.h).
PROBE_MAGIC = 0x42525a50

DEFAULT_CAPTURE_LIMIT = 256 * 1024
# The audio backend that stands in for a sound device: it plays nothing.
AUDIO_ID = 'noaudio'


class QemuResult:
    """How a QEMU run ended and what it printed.

    status:    QEMU's exit status, or None when the harness killed it
    reason:    'exit', 'timeout', 'output-limit' or 'stop-text'
    output:    stdout and stderr together (semihosting writes to stderr),
               at most the capture limit
    stdout, stderr: each stream on its own when the run split them
               (run_argv's split_streams), otherwise None. stdout carries
               the serial console, stderr semihosting.
    """

    def __init__(self, argv, status, reason, output, seconds, stdout=None, stderr=None):
        self.argv = argv
        self.status = status
        self.reason = reason
        self.output = output
        self.seconds = seconds
        self.stdout = stdout
        self.stderr = stderr

    @property
    def command(self):
        return ' '.join(self.argv)

    def probe(self):
        return parse_probe(self.output)


def qemu_argv(machine, cpu=None, memory=None, kernel=None, loads=(), start=None,
              semihosting=True, semihosting_userspace=False, smp=None, extra=(), serial=False):
    """The qemu-system-arm command line.

    loads:  (file, address) pairs placed by -device loader
    start:  start address (sets CPU 0's PC through the generic loader)
    serial: the first serial port on the captured output (firmware consoles)
    extra:  further arguments (devices, drives, -icount, ...) as the run
            asks for them

    The machine gets only what the run asks for, so that no optional
    package is needed: no default devices (-nodefaults: no network card,
    whose option ROM comes from ipxe-qemu, no SD, floppy or CD drive, no
    parallel port), no display, no monitor, and a silent audio backend for
    the boards' sound chips. Semihosting and an asked-for serial port go to
    the captured output.
    """
    argv = [QEMU, '-M', machine]
    if cpu:
        argv += ['-cpu', cpu]
    if memory:
        argv += ['-m', str(memory)]
    if smp:
        argv += ['-smp', str(smp)]
    argv += ['-nodefaults', '-nic', 'none', '-display', 'none', '-monitor', 'none',
             '-audiodev', f'none,id={AUDIO_ID}', '-global', f'pl041.audiodev={AUDIO_ID}',
             '-serial', 'stdio' if serial else 'none']
    if semihosting:
        cfg = 'enable=on,target=native'
        if semihosting_userspace:
            cfg += ',userspace=on'
        argv += ['-semihosting-config', cfg]
    if kernel:
        argv += ['-kernel', str(kernel)]
    for path, addr in loads:
        # QEMU's option syntax: a comma inside a value is written twice.
        path = str(path).replace(',', ',,')
        argv += ['-device', f'loader,file={path},addr={addr:#x},force-raw=on']
    if start is not None:
        argv += ['-device', f'loader,addr={start:#x},cpu-num=0']
    argv += list(extra)
    return argv


def run_argv(argv, timeout=30.0, capture_limit=DEFAULT_CAPTURE_LIMIT, stop_text=None,
             stop_grace=0.2, replies=(), split_streams=False, echo=None):
    """Runs QEMU, capturing at most capture_limit bytes of its output.

    It is killed when the wall-clock timeout passes, when the guest prints
    more than the limit, or (stop_text) shortly after a text appears: a
    halted guest spins forever and need not be waited for.

    replies:       (text, bytes) pairs, answered in order: once `text` has
                   appeared in the output (after the previous reply's text),
                   `bytes` are written to QEMU's standard input, which is a
                   pipe then (/dev/null otherwise): keys typed on a serial
                   console on stdio.
    split_streams: read stdout and stderr through pipes of their own and
                   keep each in the result too (`output` then interleaves
                   them in the order they were read); one capture limit
                   covers both.
    echo:          a binary stream that gets the captured output as it
                   arrives.
    """
    started = time.monotonic()
    replies = [(text.encode(), data) for text, data in replies]
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if replies else subprocess.DEVNULL,
                            stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE if split_streams else subprocess.STDOUT,
                            start_new_session=True)
    captured = bytearray()
    out_fd = proc.stdout.fileno()
    err_fd = proc.stderr.fileno() if split_streams else None
    streams = {out_fd: bytearray()}
    if split_streams:
        streams[err_fd] = bytearray()
    open_fds = list(streams)
    reason = None
    stop_at = None
    stop_bytes = stop_text.encode() if stop_text else None
    reply_from = 0
    try:
        while open_fds:
            now = time.monotonic()
            deadline = started + timeout
            if stop_at is not None:
                deadline = min(deadline, stop_at)
            if now >= deadline:
                reason = 'stop-text' if stop_at is not None and now >= stop_at else 'timeout'
                break
            ready, _, _ = select.select(open_fds, [], [], min(0.1, deadline - now))
            for fd in ready:
                data = os.read(fd, 65536)
                if not data:
                    open_fds.remove(fd)  # QEMU closed this stream: it is exiting
                    continue
                before = len(captured)
                kept = data[:capture_limit - before]
                captured += kept
                streams[fd] += kept
                if echo is not None:
                    echo.write(kept)
                    echo.flush()
                if len(kept) < len(data) or len(captured) >= capture_limit:
                    reason = 'output-limit'
                    break
                # Guests may write a byte at a time: search the new bytes and
                # the stop text's length before them.
                if stop_bytes and stop_at is None and \
                        captured.find(stop_bytes, max(0, before - len(stop_bytes))) >= 0:
                    stop_at = time.monotonic() + stop_grace
                while replies:
                    want = replies[0][0]
                    found = captured.find(want, max(reply_from, before - len(want)))
                    if found < 0:
                        break
                    reply_from = before = found + len(want)
                    try:
                        proc.stdin.write(replies.pop(0)[1])
                        proc.stdin.flush()
                    except (BrokenPipeError, OSError):
                        replies = []
            if reason is not None:
                break
        if reason is None:
            try:
                status = proc.wait(timeout=max(1.0, started + timeout - time.monotonic()))
                reason = 'exit'
            except subprocess.TimeoutExpired:
                reason = 'timeout'
        if reason != 'exit':
            _kill(proc)
            status = None
    finally:
        _kill(proc)
        for f in (proc.stdin, proc.stdout, proc.stderr):
            if f is not None:
                try:
                    f.close()
                except OSError:
                    pass
    stdout = stderr = None
    if split_streams:
        stdout, stderr = (_text(streams[fd]) for fd in (out_fd, err_fd))
    return QemuResult(argv, status, reason, _text(captured), time.monotonic() - started,
                      stdout, stderr)


def _text(data):
    return data.decode('utf-8', errors='replace')


def _kill(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def run_qemu(machine, cpu=None, memory=None, kernel=None, loads=(), start=None,
             semihosting=True, semihosting_userspace=False, smp=None, extra=(),
             timeout=30.0, capture_limit=DEFAULT_CAPTURE_LIMIT, stop_text=None, serial=False,
             echo=None):
    argv = qemu_argv(machine, cpu, memory, kernel, loads, start, semihosting,
                     semihosting_userspace, smp, extra, serial)
    return run_argv(argv, timeout, capture_limit, stop_text, echo=echo)


# ---------------------------------------------------------------- probe report

_PAIR = re.compile(r'(\w+)=(\S*)')


def parse_value(text):
    """0x... and decimal numbers become ints; anything else stays text."""
    try:
        if re.fullmatch(r'0x[0-9a-fA-F]+', text):
            return int(text, 16)
        if re.fullmatch(r'[0-9]+', text):
            return int(text)
    except ValueError:
        pass
    return text


class ProbeReport:
    """keys:    every key=value of every `probe:` line (a later line wins)
    verdict: 'PASS', 'FAIL' or None (no verdict printed)
    why:     the text after FAIL
    lines:   the probe's lines, without the `probe:` prefix
    """

    def __init__(self):
        self.keys = {}
        self.verdict = None
        self.why = ''
        self.lines = []

    @property
    def entered(self):
        return bool(self.lines)


def parse_probe(text):
    report = ProbeReport()
    for raw in text.splitlines():
        idx = raw.find('probe:')
        if idx < 0:
            continue
        body = raw[idx + len('probe:'):].strip()
        report.lines.append(body)
        if body == 'PASS':
            report.verdict = 'PASS'
            continue
        if body.startswith('FAIL'):
            report.verdict = 'FAIL'
            report.why = body[4:].strip()
            continue
        for key, value in _PAIR.findall(body):
            report.keys[key] = parse_value(value)
    return report


# ------------------------------------------------------------------ blobs

def shim_blob(shim_bin, entry, r0=0, r1=0, r2=0, cpsr=CPSR_SVC_MASKED, monitor=False):
    """The shim with its parameter block set: started anywhere, it enters
    `entry` with r0-r2 and the CPSR (mode and I/F/A masks) given; with
    `monitor` it also serves the user-mode switch to SVC mode."""
    blob = bytearray(open(shim_bin, 'rb').read())
    magic, = struct.unpack_from('<I', blob, SHIM_PARAM_MAGIC)
    if magic != SHIM_MAGIC:
        raise ValueError(f'{shim_bin} is not the loader shim')
    for off, value in ((SHIM_PARAM_ENTRY, entry), (SHIM_PARAM_R0, r0), (SHIM_PARAM_R1, r1),
                       (SHIM_PARAM_R2, r2), (SHIM_PARAM_CPSR, cpsr),
                       (SHIM_PARAM_FLAGS, SHIM_FLAG_MONITOR if monitor else 0)):
        struct.pack_into('<I', blob, off, value & 0xffffffff)
    return bytes(blob)


class Symbols:
    """Symbol addresses of a linked ELF file (link addresses: the image is
    linked at 0, so they are offsets into the image)."""

    def __init__(self, elf):
        out = subprocess.run([NM, '--defined-only', str(elf)], check=True,
                             capture_output=True, text=True).stdout
        self._sym = {}
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 3:
                self._sym.setdefault(fields[2], int(fields[0], 16))

    def __getitem__(self, name):
        try:
            return self._sym[name]
        except KeyError:
            raise KeyError(f'no symbol {name}') from None

    def __contains__(self, name):
        return name in self._sym

    def get(self, name, default=None):
        return self._sym.get(name, default)


class Context:
    """What a scenario sees while it runs."""

    def __init__(self, target_dir, scratch_dir):
        self.target_dir = os.path.abspath(target_dir)
        self.scratch_dir = scratch_dir
        self._symbols = {}

    def file(self, name):
        """A file of the target build (an image variant, probe.bin, ...)."""
        path = os.path.join(self.target_dir, name)
        if not os.path.exists(path):
            raise FileNotFoundError(f'{path} is missing: build the target project first')
        return path

    def size(self, name):
        return os.path.getsize(self.file(name))

    def symbols(self, variant):
        """Symbols of image variant `variant` (its <variant>.elf)."""
        if variant not in self._symbols:
            self._symbols[variant] = Symbols(self.file(variant + '.elf'))
        return self._symbols[variant]

    def write(self, name, data):
        """Writes a scratch file (a patched shim, a fixture) and returns its path."""
        path = os.path.join(self.scratch_dir, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def shim(self, entry, r0=0, r1=0, r2=0, cpsr=CPSR_SVC_MASKED, monitor=False,
             name='shim.bin'):
        """A patched copy of the loader shim in the scratch directory."""
        return self.write(name, shim_blob(self.file('shim.bin'), entry, r0, r1, r2, cpsr,
                                          monitor))

    def dtb(self, dts_text, name='fixture.dtb'):
        """Compiles device-tree source with dtc and returns the .dtb path."""
        src = os.path.join(self.scratch_dir, name + '.dts')
        with open(src, 'w') as f:
            f.write(dts_text)
        out = os.path.join(self.scratch_dir, name)
        subprocess.run(['dtc', '-q', '-I', 'dts', '-O', 'dtb', '-o', out, src], check=True)
        return out


GDB = os.environ.get('ZORUN_GDB', 'gdb-multiarch')


# How a gdb script for run_under_gdb may begin: PARAMS read into P, the
# records file open as `out`, gdb set up for the guest and connected to it.
GDB_CONNECT = r'''
import gdb, json
P = json.loads(PARAMS)
out = open(P['out'], 'w')
for c in ('set pagination off', 'set confirm off', 'set architecture arm'):
    gdb.execute(c, to_string=True)
gdb.execute('target remote ' + P['socket'], to_string=True)
'''


def run_under_gdb(argv, stem, gdb_script, params, timeout, stop_text=None):
    """Runs QEMU (argv from qemu_argv) frozen at reset with its gdb stub on a
    Unix socket, and gdb-multiarch with a Python script of the test's own.

    The script finds PARAMS (a JSON text of `params` plus 'socket' and
    'out') defined in front of it; it connects to PARAMS['socket'] and
    appends one JSON record a line to PARAMS['out']. `stem` is a path
    prefix in the scenario's scratch directory for the socket, the records
    and the script. Returns (records, QemuResult or None, gdb's output)."""
    sock, out, script = stem + '.sock', stem + '.jsonl', stem + '-gdb.py'
    argv = list(argv) + ['-S', '-gdb', f'unix:{sock},server=on,wait=off']
    results = []
    runner = threading.Thread(target=lambda: results.append(
        run_argv(argv, timeout, stop_text=stop_text)))
    runner.start()
    deadline = time.monotonic() + 10
    while not os.path.exists(sock) and time.monotonic() < deadline and runner.is_alive():
        time.sleep(0.02)
    params = dict(params, socket=sock, out=out)
    with open(script, 'w') as f:
        f.write('PARAMS = ' + repr(json.dumps(params)) + '\n' + gdb_script)
    try:
        gdb_out = subprocess.run([GDB, '--batch', '-nx', '-x', script], capture_output=True,
                                 text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        gdb_out = 'gdb timed out'
    runner.join(timeout + 5)
    records = []
    if os.path.exists(out):
        with open(out) as f:
            records = [json.loads(line) for line in f if line.strip()]
    return records, (results[0] if results else None), gdb_out


# A gdb script for run_under_gdb that stops at hardware breakpoints at
# named addresses and records each stop, {'at': the names hit, joined by
# ',', and the value of each register of P['regs']}, until the stop named
# P['last'] or P['max_stops'] stops ({'at': 'too-many-stops'} then). A name
# of P['armed_by'] {name: other} gets its breakpoint only once `other` has
# been hit; with P['gate'] [address, value], a stop while the word at
# address does not hold value is passed over (an address of an image that
# other code runs at before the image is there).
GDB_STOPS = GDB_CONNECT + r'''
names = {}
def arm(name):
    names[gdb.Breakpoint('*%#x' % P['stops'][name], gdb.BP_HARDWARE_BREAKPOINT).number] = name
for name in P['stops']:
    if name not in P['armed_by']:
        arm(name)
hit = []
def on_stop(ev):
    if isinstance(ev, gdb.BreakpointEvent):
        hit.extend(names.get(b.number, '?') for b in ev.breakpoints)
gdb.events.stop.connect(on_stop)
def reg(n):
    return int(gdb.parse_and_eval('$' + n)) & 0xffffffff
def word(a):
    return int(gdb.parse_and_eval('*(unsigned int *)%#x' % a)) & 0xffffffff
for _ in range(P['max_stops']):
    del hit[:]
    try:
        gdb.execute('continue', to_string=True)
    except gdb.error as e:
        out.write(json.dumps({'at': 'error', 'text': str(e)}) + '\n')
        break
    if P['gate'] and word(P['gate'][0]) != P['gate'][1]:
        continue
    rec = {'at': ','.join(hit) or 'none'}
    for r in P['regs']:
        rec[r] = reg(r)
    out.write(json.dumps(rec) + '\n')
    out.flush()
    if P['last'] in hit:
        break
    for name, by in P['armed_by'].items():
        if by in hit:
            arm(name)
else:
    out.write(json.dumps({'at': 'too-many-stops'}) + '\n')
for b in gdb.breakpoints():
    b.delete()
gdb.execute('detach', to_string=True)
'''


def watch_stops(argv, stem, stops, last, regs, timeout, max_stops, armed_by=None, gate=None):
    """Runs QEMU (argv) under gdb with GDB_STOPS: stops {name: address},
    last, regs, max_stops, armed_by and gate as that script takes them;
    the guest runs on after the last stop. Returns (records, QemuResult or
    None); the records are one 'error' record when gdb wrote none."""
    params = {'stops': dict(stops), 'last': last, 'regs': list(regs), 'max_stops': max_stops,
              'armed_by': armed_by or {}, 'gate': list(gate) if gate else None}
    records, result, gdb_out = run_under_gdb(argv, stem, GDB_STOPS, params, timeout)
    if not records:
        records = [{'at': 'error', 'text': 'gdb recorded nothing: ' + gdb_out[-500:]}]
    return records, result


READELF = os.environ.get('ZORUN_READELF', 'arm-none-eabi-readelf')
_RELOC = re.compile(r'^([0-9a-f]{8})\s+[0-9a-f]{8}\s+(R_ARM_\w+)\s+([0-9a-f]{8})\s+(\S+)')


def relocations(elf):
    """(place, type, symbol, symbol value) of every relocation the linker
    kept in a linked image (--emit-relocs)."""
    out = subprocess.run([READELF, '-rW', str(elf)], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        m = _RELOC.match(line.strip())
        if m:
            found.append((int(m.group(1), 16), m.group(2), m.group(4), int(m.group(3), 16)))
    return found
