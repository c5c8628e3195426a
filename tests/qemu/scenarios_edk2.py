"""Scenarios on real UEFI firmware (edk2 AAVMF32, see edk2.py): the image
started as the default boot application and from the UEFI shell, and the
project's EFI test applications (tests/efi) checking what the firmware
hands an application: load options, the status it gets back, semihosting,
the TPM's PCRs and event log, the devices the harness attaches.

Every scenario named edk2_* carries the CTest label edk2 as well as qemu.
"""
import hashlib

import edk2
import tpm_report

TIMEOUT = 60
EFI_NOT_FOUND = 0x8000000e
EFI_ABORTED = 0x80000015
EFI_INVALID_PARAMETER = 0x80000002
ERROR_BIT = 0x80000000
TCG2_SHA256_BANK = 0x2
IMAGE_OPTIONS = 'console=ttyAMA0 efi=debug'


def _run(label, **kw):
    result = edk2.run_edk2(timeout=TIMEOUT, **kw)
    # Seen in the test's output: how long a run on the firmware takes.
    print(f'{label}: {result.seconds:.1f} s, ended by {result.qemu.reason}')
    return result


def _image_returned_or_handed_over(result, how):
    """The image ran; either it handed over to the probe kernel, which
    passed, or it returned an error status to the firmware, which then went
    on to run the rest of the script."""
    problems = []
    # From the shell, only a status echoed after the image shows it ran;
    # an image that handed over echoes none, but the kernel ran.
    if not result.image_started and not result.probe.entered:
        problems.append(f'the firmware did not start the image ({how})')
    if result.probe.entered:
        if result.probe.verdict != 'PASS':
            problems.append(f'probe verdict {result.probe.verdict} {result.probe.why}')
        return problems
    if result.image_status is None:
        problems.append(f'no status came back from the image ({how})')
    elif not result.image_status & ERROR_BIT:
        problems.append(f'the image returned {result.image_status:#x} without handing over')
    if not result.powered_off:
        problems.append('the shell did not run to its reset after the image returned')
    return problems


def image_default_boot(ctx):
    result = _run('zorun.img as BOOTARM.EFI', image=ctx.file('zorun.img'))
    problems = _image_returned_or_handed_over(result, 'default boot')
    if not result.probe.entered and result.image_status_name not in edk2.STATUS_NAMES:
        problems.append(f'unknown status name {result.image_status_name!r}')
    return result.described(problems)


def image_shell_options(ctx):
    result = _run('zorun.img from the shell', image=ctx.file('zorun.img'), boot='shell',
                  options=IMAGE_OPTIONS + ' "root=/dev/vda  1"')
    return result.described(_image_returned_or_handed_over(result, 'shell'))


# A "dtb=" file that is not on the volume: the image returns its failure to
# the firmware once it has measured its load options, so that the shell
# goes on to the TPM reader (a kernel handed over to would end the run).
RETURNING_OPTIONS = IMAGE_OPTIONS + ' dtb=\\absent.dtb'


def image_shell_tpm(ctx):
    """The image from the shell with load options under swtpm, returning
    to the shell, then the TPM reader: PCR 9 is what the event log replays
    to, and holds either nothing or the extend of the load options'
    bytes."""
    result = _run('zorun.img from the shell, swtpm', image=ctx.file('zorun.img'),
                  boot='shell', options=RETURNING_OPTIONS,
                  files={'tpm-reader.efi': ctx.file('tpm-reader.efi')},
                  shell=['\\tpm-reader.efi pcr 9 log 9'], tpm=True)
    problems = _image_returned_or_handed_over(result, 'shell')
    if result.probe.entered:
        problems.append('the image handed over to the kernel, so the TPM reader never ran')
    if problems:
        return result.described(problems)
    tpm = result.tpm
    if 9 not in tpm.pcrs or tpm.log is None:
        return result.described(problems + ['the TPM reader printed no PCR 9 or log'])
    measured = hashlib.sha256(edk2.load_options_for(edk2.DEFAULT_IMAGE_NAME,
                                                    RETURNING_OPTIONS)).digest()
    choices = {bytes(32): 'nothing', tpm_report.pcr_extend(bytes(32), measured): 'the load options'}
    print(f'PCR 9 after the image: {tpm.pcrs[9].hex()} '
          f'({choices.get(tpm.pcrs[9], "something else")})')
    if tpm.pcrs[9] not in choices:
        problems.append('PCR 9 holds neither nothing nor the load options')
    if tpm_report.pcr_replay(tpm.log.log_events, 9) != tpm.pcrs[9]:
        problems.append(f'the log does not replay to PCR 9: {tpm.log.log_events}')
    return result.described(problems)


def echo_options_default_boot(ctx):
    """The boot manager starts BOOTARM.EFI with no load options and reports
    the status it returns by name; the shell's statuses come back too (the
    TPM reader without a TPM)."""
    result = _run('echo-options as BOOTARM.EFI', image=ctx.file('echo-options.efi'),
                  files={'tpm-reader.efi': ctx.file('tpm-reader.efi')},
                  shell=['\\tpm-reader.efi pcr 9'])
    problems = []
    if 'echo-options: size=0 pointer=0x0 ' not in result.console:
        problems.append('the default boot application did not get empty load options')
    if result.image_status_name != 'Access Denied' or \
            result.image_status != edk2.EFI_ACCESS_DENIED:
        problems.append(f'boot manager reported {result.image_status_name!r}, '
                        'expected Access Denied')
    if result.tpm.present is not False or result.statuses != [EFI_NOT_FOUND]:
        problems.append(f'TPM reader without a TPM: present {result.tpm.present}, '
                        f'statuses {result.statuses}')
    if not result.powered_off:
        problems.append('QEMU did not power off at the end of the script')
    return result.described(problems)


# Characters the shell would otherwise change (%, #), blanks inside quotes,
# a character outside Latin-1, one outside the BMP (a surrogate pair) and a
# lone surrogate.
TRICKY_OPTIONS = 'return 0x80000015 semihost probe:echo_options=1 ' \
                 '100% a#b "q  x" \u00fc\u20ac\U0001d11e \udc01x  end'


def echo_options_shell(ctx):
    """The load options the shell hands an application are what
    load_options_for predicts; the status it returns is read back; what
    it writes through semihosting arrives apart from the console."""
    result = _run('echo-options from the shell', image=ctx.file('echo-options.efi'),
                  boot='shell', name='echo-options.efi', options=TRICKY_OPTIONS,
                  shell=['\\echo-options.efi return 0x80000002'])
    problems = []
    want = edk2.load_options_for('echo-options.efi', TRICKY_OPTIONS)
    line = next((l for l in result.console.splitlines()
                 if l.startswith('echo-options: bytes=')), None)
    if line is None:
        problems.append('no load options printed')
    elif bytes.fromhex(line.split('=', 1)[1]) != want:
        problems.append(f'load options {line.split("=", 1)[1]}, expected {want.hex()}')
    if f'echo-options: size={len(want)} ' not in result.console:
        problems.append(f'LoadOptionsSize is not {len(want)}')
    if result.image_status != EFI_ABORTED:
        problems.append(f'image status {result.image_status}, expected {EFI_ABORTED:#x}')
    if result.statuses != [EFI_INVALID_PARAMETER]:
        problems.append(f'statuses {result.statuses}, expected [{EFI_INVALID_PARAMETER:#x}]')
    semihosted = 'probe:echo_options=1'
    if result.probe.keys.get('echo_options') != 1 or \
            semihosted not in result.semihosting.splitlines() or \
            semihosted in result.console.splitlines():
        problems.append('the semihosting line did not arrive apart from the console')
    return result.described(problems)


MEASURED_TEXT = 'zorun-edk2-harness'


def tpm_reader(ctx):
    """Under swtpm: PCR 9 as the firmware leaves it, the event log replayed
    against the TPM's own PCRs 0-7, and a measurement into PCR 9 seen both
    in the TPM and in the log."""
    pcrs = range(8)
    first = '\\tpm-reader.efi caps pcr 9 ' + ' '.join(f'pcr {p}' for p in pcrs) + ' log'
    second = f'\\tpm-reader.efi measure 9 {MEASURED_TEXT} pcr 9 log 9'
    result = _run('tpm-reader under swtpm', files={'tpm-reader.efi': ctx.file('tpm-reader.efi')},
                  shell=[first, second], tpm=True)
    tpm = result.tpm
    problems = []
    if result.statuses != [0, 0]:
        problems.append(f'reader statuses {result.statuses}')
    if not tpm.caps.get('present') or not tpm.caps.get('active_banks', 0) & TCG2_SHA256_BANK:
        problems.append(f'capabilities {tpm.caps}: no TPM or no SHA-256 bank')
    if len(tpm.logs) != 2 or len(tpm.pcr_reads) != 2 + len(pcrs):
        problems.append(f'{len(tpm.logs)} logs and {len(tpm.pcr_reads)} PCR reads')
        return result.described(problems)

    initial = dict(tpm.pcr_reads[:1 + len(pcrs)])
    print(f'PCR 9 as the firmware leaves it: {initial[9].hex()}')
    log = tpm.logs[0]
    if log.keys.get('status') != 0 or not log.log_events:
        problems.append(f'event log: {log.keys}, {len(log.log_events)} entries')
    if any(e.pcr == 9 for e in log.events):
        problems.append('the firmware logged events in PCR 9')
    for p in list(pcrs) + [9]:
        replayed = tpm_report.pcr_replay(log.log_events, p)
        if replayed != initial[p]:
            problems.append(f'PCR {p}: the log replays to {replayed.hex()}, '
                            f'the TPM holds {initial[p].hex()}')

    digest = hashlib.sha256(MEASURED_TEXT.encode()).digest()
    want = tpm_report.pcr_extend(initial[9], digest)
    if tpm.measures != [{'pcr': 9, 'size': len(MEASURED_TEXT), 'status': 0}]:
        problems.append(f'measure: {tpm.measures}')
    if tpm.pcrs[9] != want:
        problems.append(f'PCR 9 after the measurement: {tpm.pcrs[9].hex()}, expected {want.hex()}')
    after = tpm.logs[1]
    for where, events in (('log', after.log_events), ('final-events table', after.final_events)):
        if [(e.pcr, e.type, e.sha256, e.data) for e in events] != \
                [(9, tpm_report.EV_IPL, digest, MEASURED_TEXT.encode())]:
            problems.append(f'the {where} holds {events} for PCR 9')
    if tpm_report.pcr_replay(after.log_events, 9) != tpm.pcrs[9]:
        problems.append('the log does not replay to PCR 9 after the measurement')
    return result.described(problems)


DEVICES = ['ramfb', 'virtio-rng-pci', 'pci-bridge,chassis_nr=1,id=br1',
           'virtio-rng-pci,bus=br1,addr=1']


def devices(ctx):
    """The devices later tests attach reach the firmware: two GOP handles
    with ramfb, an RNG on bus 0 and one behind the PCI bridge."""
    result = _run('devices', devices=DEVICES, shell=['dh -p GraphicsOutput', 'dh -p Rng'])
    problems = []
    gop = [l for l in result.console.splitlines() if 'GraphicsOutput(GraphicsOutput)' in l]
    rng = [l for l in result.console.splitlines() if l.split(':')[0].strip().isalnum()
           and ': Rng ' in l]
    if len(gop) != 2:
        problems.append(f'{len(gop)} graphics output handles, expected 2')
    if len(rng) != 2 or not any('/Pci(0x1,0x0))' in l and '..' in l for l in rng):
        problems.append(f'RNG handles: {rng}')
    if result.statuses != [0, 0]:
        problems.append(f'statuses {result.statuses}')
    return result.described(problems)


SCENARIOS = [
    {'name': 'edk2_image_default_boot', 'timeout': TIMEOUT, 'run': image_default_boot,
     'doc': 'zorun.img as \\EFI\\BOOT\\BOOTARM.EFI: the boot manager starts it; it hands '
            'over to the probe kernel or returns an error status the firmware reports'},
    {'name': 'edk2_image_shell_options', 'timeout': TIMEOUT, 'run': image_shell_options,
     'doc': 'zorun.img started from the UEFI shell with load options'},
    {'name': 'edk2_image_shell_tpm', 'timeout': TIMEOUT, 'run': image_shell_tpm,
     'doc': 'zorun.img from the shell under swtpm, returning to the shell; PCR 9 read back '
            'by the TPM reader'},
    {'name': 'edk2_echo_options_default_boot', 'timeout': TIMEOUT,
     'run': echo_options_default_boot,
     'doc': 'the default boot application gets no load options; its status comes back'},
    {'name': 'edk2_echo_options_shell', 'timeout': TIMEOUT, 'run': echo_options_shell,
     'doc': 'load options from the shell byte for byte, statuses, semihosting apart'},
    {'name': 'edk2_tpm_reader', 'timeout': TIMEOUT, 'run': tpm_reader,
     'doc': 'swtpm: PCR 9 and the event log through EFI_TCG2_PROTOCOL, a measurement'},
    {'name': 'edk2_devices', 'timeout': TIMEOUT, 'run': devices,
     'doc': 'ramfb, virtio-rng-pci and a PCI bridge with a device behind it'},
]
