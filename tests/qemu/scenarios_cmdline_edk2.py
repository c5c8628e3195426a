"""The stub's command line on real firmware (edk2 AAVMF32, see edk2.py):
the image started from the UEFI shell with load options, under swtpm where
the measurement matters.

The measurement: the stub hands the raw load options to HashLogExtendEvent
with flags 0, so the firmware hashes those UTF-16 bytes (all of them, the
NUL too, also past a cut) and extends PCR 9 with the digest, logging the
stub's tagged event ("LOADED_IMAGE::LoadOptions"); PCR 9 as the TPM
reports it and the firmware's log are checked against the bytes
(tpm_report.judge_load_options_measured). The stub's copy of that log
(its configuration table, still installed when the stub returns) must be
the log's first bytes up to that event.

The options also reach the printer: "quiet" hides the banner, "efi=debug"
shows debug lines, the later option wins, and a line too long for the
kernel is cut with a message.
"""
import edk2
import tpm_report
import uefi_run

TIMEOUT = 60
PREFIX = uefi_run.STUB_PREFIX
BANNER = PREFIX + 'Booting Zorun Kernel...'
DEBUG = PREFIX + 'DEBUG: '
ERROR = PREFIX + 'ERROR: '
TOO_LONG = PREFIX + 'ERROR: Command line is too long: truncated to {} bytes'
COMMAND_LINE_MAX = 1023


def _run(label, **kw):
    result = edk2.run_edk2(timeout=TIMEOUT, **kw)
    print(f'{label}: {result.seconds:.1f} s, ended by {result.qemu.reason}')
    return result


# A "dtb=" file that is not on the volume: the stub reports it and returns
# its failure to the firmware after the measurement and the event-log copy,
# so that the TPM reader runs afterwards (once the kernel runs, nothing
# reads the TPM any more).
STOP_BEFORE_HANDOVER = ' dtb=\\absent.dtb'


def _started(result, reader=False):
    """The image ran and came back or handed over to the probe kernel. A
    run that must read the TPM afterwards needs the image back."""
    # From the shell only a status echoed after the image shows that it
    # ran; one that handed over echoes none, but the kernel ran.
    if not result.image_started and not result.probe.entered:
        return ['the firmware did not start the image']
    if result.probe.entered:
        if reader:
            return ['the image handed over to the kernel, so the TPM reader never ran: '
                    'the flow must stop before the hand-over for this scenario']
        return [] if result.probe.verdict == 'PASS' else \
            [f'probe verdict {result.probe.verdict} {result.probe.why}']
    if result.image_status is None:
        return ['no status came back from the image']
    return []


def _measured(result, options):
    """PCR 9 and the firmware's log against the load options' bytes."""
    return tpm_report.judge_load_options_measured(
        result.tpm, edk2.load_options_for(edk2.DEFAULT_IMAGE_NAME, options))


def _copied(result):
    """The stub's copy of the event log, as the TPM reader finds it left
    installed: the firmware log's first bytes, up to and including the
    load-options event (nothing else is logged between the measurement and
    the copy), no final events yet (the stub's GetEventLog is the first),
    the three zero bytes after it."""
    line = next((l for l in result.console.splitlines() if l.startswith('tpm-stub-log ')), None)
    if line is None or 'error=' in line:
        return [f'the TPM reader did not read the stub\'s table: {line}']
    keys = {k: int(v, 0) for k, v in (kv.split('=', 1) for kv in line.split()[1:])}
    events = [e for e in result.tpm.log.log_events if e.pcr == 9] if result.tpm.log else []
    want = {'present': 1, 'format': 2, 'match': 1, 'tail_zero': 1, 'at_entry_end': 1,
            'final_events_size': 0, 'entries': events[0].n if events else -1}
    got = {k: keys.get(k) for k in want}
    print(f'the stub\'s event-log table: {line}')
    return [] if got == want else [f'the stub\'s event-log table: {got}, expected {want}']


def _kept_length(text):
    """Where the stub cuts an ASCII line without double quotes: before the
    last blank at a byte offset of at most 1023 (0 without one)."""
    if len(text) <= COMMAND_LINE_MAX:
        return len(text)
    blanks = [i for i, c in enumerate(text[:COMMAND_LINE_MAX + 1]) if c in ' \t']
    return blanks[-1] if blanks else 0


MEASURED_OPTIONS = 'console=ttyAMA0 root=/dev/vda "a  b" efi=debug' + STOP_BEFORE_HANDOVER


def measured(ctx):
    """Load options from the shell under swtpm: PCR 9 is the extend of
    their bytes; debug lines are shown."""
    result = _run('zorun.img from the shell, swtpm', image=ctx.file('zorun.img'),
                  boot='shell', options=MEASURED_OPTIONS,
                  files={'tpm-reader.efi': ctx.file('tpm-reader.efi')},
                  shell=['\\tpm-reader.efi pcr 9 log 9 stub-log'], tpm=True)
    problems = _started(result, reader=True)
    if not problems:
        problems = _measured(result, MEASURED_OPTIONS) + _copied(result)
    lines = result.stub_lines
    if BANNER not in lines or not any(l.startswith(DEBUG) for l in lines):
        problems.append(f'efi=debug: the stub printed {lines}')
    return result.described(problems)


TOO_LONG_OPTIONS = ' '.join(f'opt{i:04d}=' + 'x' * 20 for i in range(48)) + STOP_BEFORE_HANDOVER


def too_long(ctx):
    """A line of more than 1,023 bytes: the stub cuts it at a blank and says
    so; the measurement still covers every byte."""
    text = '\\' + edk2.DEFAULT_IMAGE_NAME + ' ' + TOO_LONG_OPTIONS
    kept = _kept_length(text)
    result = _run('zorun.img from the shell, an over-long line', image=ctx.file('zorun.img'),
                  boot='shell', options=TOO_LONG_OPTIONS,
                  files={'tpm-reader.efi': ctx.file('tpm-reader.efi')},
                  shell=['\\tpm-reader.efi pcr 9 log 9'], tpm=True)
    problems = _started(result, reader=True) or _measured(result, TOO_LONG_OPTIONS)
    lines = result.stub_lines
    print(f'line of {len(text)} bytes, kept {kept}')
    if TOO_LONG.format(kept) not in lines:
        problems.append(f'no "{TOO_LONG.format(kept)}" among {lines}')
    return result.described(problems)


def _levels(options, want_banner, want_debug):
    def run(ctx):
        result = _run(f'zorun.img from the shell, {options!r}', image=ctx.file('zorun.img'),
                      boot='shell', options=options)
        problems = _started(result)
        lines = result.stub_lines
        if (BANNER in lines) != want_banner:
            problems.append(f'banner {"missing" if want_banner else "shown"}: {lines}')
        if any(l.startswith(DEBUG) for l in lines) != want_debug:
            problems.append(f'debug lines {"missing" if want_debug else "shown"}: {lines}')
        if not want_banner and any(not l.startswith(ERROR) for l in lines):
            problems.append(f'quiet: more than errors shown: {lines}')
        return result.described(problems)
    return run


SCENARIOS = [
    {'name': 'edk2_cmdline_measured', 'timeout': TIMEOUT, 'run': measured,
     'doc': 'swtpm: PCR 9 read from the TPM is the extend of the load options\' bytes; '
            'the log holds the tagged event; efi=debug shows debug lines'},
    {'name': 'edk2_cmdline_too_long', 'timeout': TIMEOUT, 'run': too_long,
     'doc': 'an over-long line: the truncation message, and every byte measured'},
    {'name': 'edk2_cmdline_quiet', 'timeout': TIMEOUT,
     'run': _levels('efi=debug quiet', want_banner=False, want_debug=False),
     'doc': '"efi=debug quiet": only errors are shown, no banner'},
    {'name': 'edk2_cmdline_quiet_then_debug', 'timeout': TIMEOUT,
     'run': _levels('quiet efi=debug', want_banner=True, want_debug=True),
     'doc': '"quiet efi=debug": the later option wins, debug lines and the banner shown'},
]
