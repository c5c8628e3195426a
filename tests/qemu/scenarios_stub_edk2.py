"""The UEFI stub's main flow on real firmware (edk2 AAVMF32, see edk2.py):
started as the default boot application (no load options) and from the
shell (load options), it prints its banner and the processor state edk2
left it in, reserves the kernel's place, runs its preparations and reaches
the device-tree step. The status the firmware gets back is the one the
flow returns.

While the device-tree step cannot hand over yet, it fails with
EFI_LOAD_ERROR and its message; once it hands over, the probe kernel runs
and must pass. Either way the flow's lines come first, in order.
"""
import edk2

TIMEOUT = 60
EFI_LOAD_ERROR = 0x80000001
PREFIX = edk2.STUB_PREFIX
# edk2 starts applications in SVC mode with its MMU on.
FLOW_LINES = [PREFIX + 'Booting Zorun Kernel...',
              PREFIX + 'Entering in SVC mode with MMU enabled']
TREE_FAILED = PREFIX + 'ERROR: Failed to update FDT and exit boot services'
SHELL_OPTIONS = 'console=ttyAMA0 root=/dev/vda rw'


def _judge(result, how):
    problems = []
    # From the shell only a status echoed after the image shows that it
    # ran; one that handed over echoes none, but the kernel ran.
    if not result.image_started and not result.probe.entered:
        return [f'the firmware did not start the image ({how})', result.describe()]
    lines = result.stub_lines
    if result.probe.entered:
        if lines[:len(FLOW_LINES)] != FLOW_LINES:
            problems.append(f'the stub printed {lines}, expected {FLOW_LINES} first')
        if result.probe.verdict != 'PASS':
            problems.append(f'probe verdict {result.probe.verdict} {result.probe.why}')
    else:
        if lines != FLOW_LINES + [TREE_FAILED]:
            problems.append(f'the stub printed {lines}, expected {FLOW_LINES + [TREE_FAILED]}')
        if result.image_status != EFI_LOAD_ERROR:
            status = 'none' if result.image_status is None else f'{result.image_status:#x}'
            problems.append(f'the firmware got {status} back ({how}), '
                            f'expected the flow\'s {EFI_LOAD_ERROR:#x}')
    return result.described(problems)


def default_boot(ctx):
    result = edk2.run_edk2(image=ctx.file('zorun.img'), timeout=TIMEOUT)
    problems = _judge(result, 'default boot')
    if not result.probe.entered and result.image_status_name != 'Load Error':
        problems.append(f'the boot manager reported {result.image_status_name!r}')
    return problems


def shell_options(ctx):
    result = edk2.run_edk2(image=ctx.file('zorun.img'), boot='shell', options=SHELL_OPTIONS,
                           timeout=TIMEOUT)
    problems = _judge(result, 'shell')
    if not result.probe.entered and not result.powered_off:
        problems.append('the shell did not go on after the image returned')
    return problems


SCENARIOS = [
    {'name': 'edk2_stub_flow_default_boot', 'timeout': TIMEOUT, 'run': default_boot,
     'doc': 'BOOTARM.EFI, no load options: banner, processor state (SVC, MMU on), the '
            'device-tree step; the boot manager gets the flow\'s status'},
    {'name': 'edk2_stub_flow_shell_options', 'timeout': TIMEOUT, 'run': shell_options,
     'doc': 'from the shell with load options: the same lines; %lasterror% is the flow\'s '
            'status'},
]
