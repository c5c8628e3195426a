"""The README's "Booting the image" commands, run as written.

Each block there follows a marker line `<!-- boot: NAME -->`: the indented
lines after it, up to the next marker or heading. A line that begins with
a prompt of PROMPTS is typed on the console once that prompt appears;
every other line is run by bash, from a directory that stands for the
repository's top (its build/target is the target build under test). Keys
the README tells the user to press (Enter at a firmware's wait) come from
the block's row below, and so does what the kernel must find: the probe's
PASS and QEMU's exit status 0, its registers and mode, and the `bootargs`
it got, which the README's section must also name (in backticks).

A new block is a marker and its lines in the README and a row here.
"""
import os
import re
import shlex
import shutil
import tempfile

import edk2
import harness
import scenario as scn
import uboot

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'README.md')
SECTION = '## Booting the image'
MARKER = re.compile(r'^<!-- boot: ([\w-]+) -->$')
# Lines typed at a prompt rather than run: the UEFI shell's, U-Boot's.
PROMPTS = ('Shell> ', 'FS0:\\> ', uboot.PROMPT)
TYPED_END = b'\r'

KERNEL_OFFSET = 0x8000
RAW_KERNEL = 0x40008000
# The UEFI stub's kernel base is a multiple of 2 MiB.
UEFI_BASE_ALIGN = 0x200000


def uefi_kernel_address(pc):
    """2 MiB-aligned base + 0x8000"""
    return pc % UEFI_BASE_ALIGN == KERNEL_OFFSET


def section_text():
    with open(README, encoding='utf-8') as f:
        text = f.read()
    start = text.find('\n' + SECTION + '\n')
    if start < 0:
        raise ValueError(f'README.md has no "{SECTION}" section')
    end = text.find('\n## ', start + 1)
    return text[start:end if end >= 0 else len(text)]


def readme_blocks(text):
    """{name: (lines run by bash, [(prompt, line typed)])} of the marked
    blocks of the section `text`."""
    blocks = {}
    current = None
    for line in text.splitlines():
        m = MARKER.match(line)
        if m:
            current = blocks.setdefault(m.group(1), ([], []))
        elif line.startswith('#'):
            current = None
        elif current is not None and line.startswith('    '):
            body = line[4:]
            prompt = next((p for p in PROMPTS if body.startswith(p)), None)
            if prompt:
                current[1].append((prompt, body[len(prompt):]))
            else:
                current[0].append(body)
    return blocks


def readme_boot(row):
    def run(ctx):
        text = section_text()
        blocks = readme_blocks(text)
        if row['block'] not in blocks:
            return [f'README.md has no block <!-- boot: {row["block"]} -->']
        shell, typed = blocks[row['block']]
        top = tempfile.mkdtemp(prefix='readme-', dir=ctx.scratch_dir)
        try:
            os.makedirs(os.path.join(top, 'build'))
            os.symlink(ctx.target_dir, os.path.join(top, 'build', 'target'))
            script = '\n'.join(['set -eu', 'cd ' + shlex.quote(top)] + shell)
            keys = list(row.get('keys', ())) + \
                [(prompt, line.encode() + TYPED_END) for prompt, line in typed]
            result = harness.run_argv(['bash', '-c', script], timeout=row['timeout'] - 5,
                                      replies=keys)
        finally:
            shutil.rmtree(top, ignore_errors=True)
        report = result.probe()
        problems = []
        if result.reason != 'exit' or result.status != harness.EXIT_PASS:
            problems.append(f'ended: {result.reason}, status {result.status} '
                            f'after {result.seconds:.1f} s')
        if report.verdict != 'PASS':
            problems.append(f'probe verdict {report.verdict} {report.why}'.rstrip())
        problems += scn.compare_keys(row['expect'], report.keys)
        bootargs = next((l.split('probe-text: bootargs=', 1)[1] for l in
                         result.output.splitlines() if 'probe-text: bootargs=' in l), None)
        if bootargs != row['bootargs']:
            problems.append(f'bootargs {bootargs!r}, expected {row["bootargs"]!r}')
        if row['bootargs'] is not None and f'`{row["bootargs"]}`' not in text:
            problems.append(f'the README does not say that `{row["bootargs"]}` arrives')
        if problems:
            out = edk2.console_text(result.output).splitlines()
            problems.append('script:\n' + '\n'.join('    | ' + l for l in script.splitlines()))
            problems.append(f'output (last {min(40, len(out))} lines):\n' +
                            '\n'.join('    | ' + l for l in out[-40:]))
        return problems

    run.__doc__ = f'the README block "{row["block"]}", run as written'
    return {'name': row['name'], 'doc': run.__doc__, 'timeout': row['timeout'], 'run': run}


UEFI_HANDED_OVER = {'chosen_zorun_uefi_system_table': lambda v: v != 0}
ROWS = [
    {'name': 'readme_boot_qemu_loader', 'block': 'qemu-loader', 'timeout': 30,
     'bootargs': 'console=ttyAMA0',
     'expect': {'pc': RAW_KERNEL, 'r0': 0, 'r1': 0xffffffff, 'cpsr': harness.mode_is(harness.PSR_MODE_SVC),
                'chosen_zorun_uefi_system_table': None}},
    {'name': 'readme_boot_qemu_loader_hyp', 'block': 'qemu-loader-hyp', 'timeout': 30,
     'bootargs': 'console=ttyAMA0',
     'expect': {'pc': RAW_KERNEL, 'r0': 0, 'r1': 0xffffffff, 'cpsr': harness.mode_is(harness.PSR_MODE_HYP),
                'hsctlr': 0}},
    {'name': 'uboot_readme_bootz', 'block': 'uboot-bootz', 'timeout': 60,
     'keys': [(uboot.AUTOBOOT, edk2.KEY)], 'bootargs': 'console=ttyAMA0',
     'expect': {'pc': RAW_KERNEL, 'r0': 0, 'cpsr': harness.mode_is(harness.PSR_MODE_SVC),
                'chosen_zorun_uefi_system_table': None}},
    {'name': 'uboot_readme_bootefi', 'block': 'uboot-bootefi', 'timeout': 60,
     'keys': [(uboot.AUTOBOOT, edk2.KEY)], 'bootargs': 'console=ttyAMA0 quiet',
     'expect': dict(UEFI_HANDED_OVER, pc=uefi_kernel_address, r0=0, r1=0xffffffff,
                    cpsr=harness.mode_is(harness.PSR_MODE_SVC))},
    {'name': 'edk2_readme_boot_default', 'block': 'edk2-default', 'timeout': 60,
     'keys': [(edk2.FIRMWARE_BANNER, edk2.KEY)], 'bootargs': None,
     'expect': dict(UEFI_HANDED_OVER, pc=uefi_kernel_address, r0=0, r1=0xffffffff,
                    cpsr=harness.mode_is(harness.PSR_MODE_SVC))},
    {'name': 'edk2_readme_boot_shell', 'block': 'edk2-shell', 'timeout': 60,
     'keys': [(edk2.FIRMWARE_BANNER, edk2.KEY), (edk2.SHELL_COUNTDOWN, edk2.KEY)],
     'bootargs': 'zorun.efi console=ttyAMA0',
     'expect': dict(UEFI_HANDED_OVER, pc=uefi_kernel_address, r0=0, r1=0xffffffff,
                    cpsr=harness.mode_is(harness.PSR_MODE_SVC))},
]

SCENARIOS = [readme_boot(row) for row in ROWS]
