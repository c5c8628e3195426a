"""The UEFI stub's main flow on real firmware (edk2 AAVMF32, see edk2.py):
started as the default boot application (no load options) and from the
shell (load options), it prints its banner and the processor state edk2
left it in, reserves the kernel's place, runs its preparations and hands
over: the probe kernel runs and must pass, and the flow's lines come
first, in order.
"""
import edk2
import uefi_run

TIMEOUT = 60
PREFIX = uefi_run.STUB_PREFIX
# edk2 starts applications in SVC mode with its MMU on.
FLOW_LINES = [PREFIX + 'Booting Zorun Kernel...',
              PREFIX + 'Entering in SVC mode with MMU enabled']
SHELL_OPTIONS = 'console=ttyAMA0 root=/dev/vda rw'


def _judge(result, how):
    if not result.probe.entered:
        return result.described([f'the flow did not hand over to the kernel ({how}): the '
                                 f'firmware got {result.image_status} back'])
    problems = []
    lines = result.stub_lines
    if lines[:len(FLOW_LINES)] != FLOW_LINES:
        problems.append(f'the stub printed {lines}, expected {FLOW_LINES} first')
    if result.probe.verdict != 'PASS':
        problems.append(f'probe verdict {result.probe.verdict} {result.probe.why}')
    return result.described(problems)


def default_boot(ctx):
    return _judge(edk2.run_edk2(image=ctx.file('zorun.img'), timeout=TIMEOUT), 'default boot')


def shell_options(ctx):
    return _judge(edk2.run_edk2(image=ctx.file('zorun.img'), boot='shell',
                                options=SHELL_OPTIONS, timeout=TIMEOUT), 'shell')


SCENARIOS = [
    {'name': 'edk2_stub_flow_default_boot', 'timeout': TIMEOUT, 'run': default_boot,
     'doc': 'BOOTARM.EFI, no load options: banner, processor state (SVC, MMU on), then the '
            'hand-over'},
    {'name': 'edk2_stub_flow_shell_options', 'timeout': TIMEOUT, 'run': shell_options,
     'doc': 'from the shell with load options: the same lines, then the hand-over'},
]
