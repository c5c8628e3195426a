"""Smoke scenarios: the image around the probe kernel, booted by QEMU's own
loader and through the loader shim; the diagnostic build, and the shipped
image, whose character hook writes nothing (the probe's report is then all
the output)."""
import harness

VIRT_RAM = 0x40000000
KERNEL_ADDR = VIRT_RAM + 0x8000
# With -kernel and 512 MiB, QEMU's virt places its device tree here.
VIRT_KERNEL_DTB = 0x48000000
# Without -kernel, QEMU's virt puts its device tree (totalsize 1 MiB) at the
# RAM start: blobs loaded there would overlap it.
VIRT_LOADER_DTB = VIRT_RAM
VIRT_LOADER_DTB_SIZE = 0x100000

BANNER = ['Uncompressing Zorun...', ' done, booting the kernel.\n']
PROBE_LINES = ('probe:', 'probe-text:')


def only_the_probe(ctx, result, report):
    """The shipped image wrote nothing: every line is the probe's."""
    others = [line for line in result.output.splitlines()
              if line.strip() and not line.startswith(PROBE_LINES)]
    if others:
        return [f'output besides the probe\'s report: {others[:3]!r}']
    return []


SCENARIOS = [
    {'name': 'smoke_virt_kernel',
     'doc': 'QEMU loads the image at RAM + 64 KiB; it moves itself out of the '
            "kernel's way and enters the probe at RAM + 32 KiB",
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'kernel': 'zorun-diag.img',
     'expect_text': BANNER,
     'expect': {'pc': KERNEL_ADDR, 'r0': 0, 'r1': 0xffffffff, 'r2': VIRT_KERNEL_DTB,
                # flags aside: SVC mode, A32, IRQ, FIQ and aborts masked as QEMU left them
                'cpsr': lambda v: v & 0x1ff == harness.CPSR_SVC_MASKED | harness.PSR_A,
                'dtb': 1}},
    {'name': 'smoke_virt_shim',
     'doc': 'the image placed 16 MiB into RAM by the generic loader and entered '
            'through the shim with a machine number and the tree address',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'loads': [('zorun-diag.img', VIRT_RAM + 0x1000000)],
     'shim': {'addr': VIRT_RAM + 0x100000, 'entry': VIRT_RAM + 0x1000000,
              'r1': 0x12345678, 'r2': VIRT_LOADER_DTB},
     'expect_text': BANNER,
     'expect': {'pc': KERNEL_ADDR, 'r0': 0, 'r1': 0x12345678, 'r2': VIRT_LOADER_DTB,
                'dtb': 1, 'dtb_size': VIRT_LOADER_DTB_SIZE}},
    {'name': 'smoke_virt_shim_user_mode',
     'doc': 'the image entered in user mode asks the debug monitor (the shim\'s '
            'stand-in: QEMU does not serve the call) to switch to SVC mode; the '
            'kernel is entered in SVC mode with IRQ and FIQ masked',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'loads': [('zorun-diag.img', VIRT_RAM + 0x1000000)],
     'shim': {'addr': VIRT_RAM + 0x100000, 'entry': VIRT_RAM + 0x1000000,
              'r1': 0x5a5a, 'r2': VIRT_LOADER_DTB, 'cpsr': harness.PSR_MODE_USR,
              'monitor': True},
     'expect_text': BANNER,
     'expect': {'pc': KERNEL_ADDR, 'r0': 0, 'r1': 0x5a5a, 'r2': VIRT_LOADER_DTB,
                'cpsr': lambda v: v & 0xdf == 0xd3}},
    {'name': 'smoke_shipped_kernel',
     'doc': 'the shipped image, loaded by QEMU at RAM + 64 KiB, enters the probe at '
            'RAM + 32 KiB and prints nothing of its own',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'kernel': 'zorun.img',
     'expect': {'pc': KERNEL_ADDR, 'r0': 0, 'r1': 0xffffffff, 'r2': VIRT_KERNEL_DTB, 'dtb': 1},
     'check': only_the_probe},
    {'name': 'smoke_shipped_shim',
     'doc': 'the shipped image placed 16 MiB into RAM and entered through the shim: '
            'the probe gets r1 and r2; nothing but its report is printed',
     'machine': 'virt', 'cpu': 'cortex-a15', 'memory': '512M',
     'loads': [('zorun.img', VIRT_RAM + 0x1000000)],
     'shim': {'addr': VIRT_RAM + 0x100000, 'entry': VIRT_RAM + 0x1000000,
              'r1': 0x2468, 'r2': VIRT_LOADER_DTB},
     'expect': {'pc': KERNEL_ADDR, 'r0': 0, 'r1': 0x2468, 'r2': VIRT_LOADER_DTB, 'dtb': 1},
     'check': only_the_probe},
]
