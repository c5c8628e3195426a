"""Scenarios: one named QEMU run each, with what it must show.

A scenario is a dict. Every field except `name` may also be a function of
the Context (harness.Context), evaluated when the scenario runs; that is
how placements are computed from an image variant's symbols or size.

  name            unique name (also the CTest name: qemu.<name>)
  machine         QEMU machine, e.g. 'virt', 'virt,virtualization=on',
                  'versatilepb', 'none' (default 'virt')
  cpu, memory, smp
  kernel          file of the target build booted with -kernel
  loads           [(file, address), ...] placed by QEMU's generic loader;
                  `file` is a target-build file name or an absolute path
  start           start address (with loads)
  shim            {'addr': A, 'entry': E, 'r0': .., 'r1': .., 'r2': ..,
                   'cpsr': .., 'monitor': bool}: a patched loader shim
                  placed at A (a multiple of 32) and started; it enters E
                  with those registers and that CPSR. 'monitor' serves the
                  user-mode semihosting switch to SVC mode (QEMU does not)
  qemu_args       extra QEMU arguments (e.g. ['-icount', 'shift=0,sleep=off'])
  serial          True: the first serial port goes to the captured output
                  too (a firmware's console); default: no serial port
  semihosting_userspace   serve semihosting calls from user mode too
  timeout         wall-clock seconds before QEMU is killed (default 60)
  capture_limit   bytes of output kept before QEMU is killed
  stop_text       kill QEMU shortly after this text appears (default: the
                  image's halt text; a halted image spins forever)

  expect          {key: value}: the probe's keys. A value is an int
                  (compared as a number), a str (compared as text), None
                  (the key must be absent) or a predicate function
  expect_text     texts that must appear in the output, in this order
  expect_absent   texts that must not appear
  expect_verdict  'PASS' (default), 'FAIL', or None: the kernel must not
                  have run at all (no `probe:` line)
  expect_status   QEMU's exit status; default 0 for PASS, 1 for FAIL and
                  anything for None. 'killed': the harness had to stop it
  check           function(ctx, result, report) -> list of problems, for
                  anything the fields above cannot say
  run             function(ctx) -> list of problems: a scenario that does
                  its own runs (the fields above are then not used)

Example:

  {'name': 'smoke_virt_kernel',
   'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
   'kernel': 'zorun-diag.img',
   'expect_text': ['Uncompressing Zorun...', ' done, booting the kernel.'],
   'expect': {'pc': 0x40008000, 'r0': 0, 'r1': 0xffffffff, 'r2': 0x48000000}}
"""
import harness

RESOLVED_FIELDS = ('machine', 'cpu', 'memory', 'smp', 'kernel', 'loads', 'start', 'shim',
                   'qemu_args', 'semihosting_userspace', 'timeout', 'capture_limit',
                   'stop_text', 'serial', 'expect', 'expect_text', 'expect_absent', 'expect_verdict',
                   'expect_status')
ALL_FIELDS = set(RESOLVED_FIELDS) | {'name', 'doc', 'check', 'run'}
DEFAULT_TIMEOUT = 60
# The image's halts end with this text and then spin with interrupts masked.
HALT_TEXT = ' -- System halted'


def validate(scenario):
    unknown = set(scenario) - ALL_FIELDS
    if unknown:
        raise ValueError(f"scenario {scenario.get('name')}: unknown fields {sorted(unknown)}")
    if 'name' not in scenario:
        raise ValueError('scenario without a name')


def timeout_of(scenario):
    t = scenario.get('timeout', DEFAULT_TIMEOUT)
    return t if isinstance(t, (int, float)) else DEFAULT_TIMEOUT


def _resolve(ctx, value):
    return value(ctx) if callable(value) else value


def _path(ctx, name):
    name = str(name)
    return name if name.startswith('/') else ctx.file(name)


def _fmt(value):
    if isinstance(value, int):
        return f'{value:#x}'
    if callable(value):
        return getattr(value, '__doc__', None) or getattr(value, '__name__', 'predicate')
    return repr(value)


def compare_keys(expect, keys):
    """Problems with the probe's keys, one line each."""
    problems = []
    for key, want in expect.items():
        have = keys.get(key, _MISSING)
        if want is None:
            if have is not _MISSING:
                problems.append(f'key {key}: expected absent, got {_fmt(have)}')
            continue
        if have is _MISSING:
            problems.append(f'key {key}: expected {_fmt(want)}, missing')
        elif callable(want):
            if not want(have):
                problems.append(f'key {key}: expected {_fmt(want)}, got {_fmt(have)}')
        elif have != want:
            problems.append(f'key {key}: expected {_fmt(want)}, got {_fmt(have)}')
    return problems


class _Missing:
    def __repr__(self):
        return 'missing'


_MISSING = _Missing()


def run_scenario(scenario, ctx):
    """Runs one scenario; returns (problems, result or None)."""
    if 'run' in scenario:
        return list(scenario['run'](ctx)), None
    s = {k: _resolve(ctx, scenario[k]) for k in RESOLVED_FIELDS if k in scenario}

    loads = [(_path(ctx, f), a) for f, a in s.get('loads', [])]
    start = s.get('start')
    if 'shim' in s:
        sh = s['shim']
        shim_path = ctx.shim(sh['entry'], sh.get('r0', 0), sh.get('r1', 0), sh.get('r2', 0),
                             sh.get('cpsr', harness.CPSR_SVC_MASKED), sh.get('monitor', False))
        loads.append((shim_path, sh['addr']))
        start = sh['addr']
    kernel = _path(ctx, s['kernel']) if s.get('kernel') else None

    result = harness.run_qemu(
        s.get('machine', 'virt'), s.get('cpu'), s.get('memory'), kernel, loads, start,
        semihosting_userspace=s.get('semihosting_userspace', False), smp=s.get('smp'),
        extra=s.get('qemu_args', ()), timeout=s.get('timeout', DEFAULT_TIMEOUT),
        capture_limit=s.get('capture_limit', harness.DEFAULT_CAPTURE_LIMIT),
        stop_text=s.get('stop_text', HALT_TEXT), serial=s.get('serial', False))
    report = result.probe()
    problems = []

    verdict = s.get('expect_verdict', 'PASS')
    if verdict is None:
        if report.entered:
            problems.append('the kernel ran (probe lines printed), expected it not to')
    elif report.verdict != verdict:
        got = report.verdict or 'no verdict'
        if report.verdict == 'FAIL':
            got += f' ({report.why})'
        problems.append(f'probe verdict: expected {verdict}, got {got}')

    status = s.get('expect_status', {'PASS': harness.EXIT_PASS, 'FAIL': harness.EXIT_FAIL,
                                     None: 'any'}[verdict])
    if status == 'killed':
        if result.reason == 'exit':
            problems.append(f'QEMU exited with {result.status}, expected it to be stopped')
    elif status != 'any':
        if result.reason != 'exit':
            problems.append(f'QEMU did not exit ({result.reason} after {result.seconds:.1f} s), '
                            f'expected status {status}')
        elif result.status != status:
            problems.append(f'QEMU exit status: expected {status}, got {result.status}')

    problems += compare_keys(s.get('expect', {}), report.keys)

    pos = 0
    for text in s.get('expect_text', []):
        found = result.output.find(text, pos)
        if found < 0:
            where = 'missing' if text not in result.output else 'out of order'
            problems.append(f'text {text!r}: {where}')
        else:
            pos = found + len(text)
    for text in s.get('expect_absent', []):
        if text in result.output:
            problems.append(f'text {text!r}: present, expected absent')

    if 'check' in scenario:
        problems += list(scenario['check'](ctx, result, report))
    return problems, result


def describe_failure(name, problems, result, tail_lines=40):
    lines = [f'FAIL {name}']
    lines += [f'  - {p}' for p in problems]
    if result is not None:
        lines.append(f'  qemu: {result.command}')
        lines.append(f'  ended: {result.reason}, status {result.status}, {result.seconds:.1f} s, '
                     f'{len(result.output)} bytes of output')
        out = result.output.splitlines()
        if out:
            lines.append(f'  output (last {min(tail_lines, len(out))} lines):')
            lines += ['    | ' + l for l in out[-tail_lines:]]
    return '\n'.join(lines)
