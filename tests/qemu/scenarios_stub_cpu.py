"""The UEFI stub's processor-state step on real cores.

QEMU's virt machine takes only cores with the large-physical-address
extension, so the stub cannot meet a core without it under edk2 there.
Instead the stub's own code, compiled with the image's flags and reading
the registers with the image's routines, runs bare-metal under a minimal
firmware of its test program (tests/stub/cpu_arm): on cores without LPAE
(Cortex-A9, Cortex-A8) it must refuse with EFI_UNSUPPORTED and its message,
leaving no table behind; on cores with it (Cortex-A15, Cortex-A7) it
publishes the table, in SVC and in HYP mode.
"""
import harness

PROGRAM = 'stub-cpu-state.bin'
EFI_SUCCESS = 0
EFI_UNSUPPORTED = 0x80000003
REFUSED = 'EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n'
SVC_MMU_OFF = 'EFI stub: Entering in SVC mode with MMU disabled\r\n'
HYP_MMU_OFF = 'EFI stub: Entering in HYP mode with MMU disabled\r\n'


def refused(name, machine, cpu, ram, vmsa):
    return {'name': name,
            'doc': f'{cpu} (ID_MMFR0 VMSA field {vmsa}) is refused',
            'machine': machine, 'cpu': cpu, 'memory': '128M',
            'loads': [(PROGRAM, ram + 0x100000)], 'start': ram + 0x100000, 'timeout': 20,
            'expect': {'mode': 'svc', 'mmu': 0, 'vmsa': vmsa, 'status': EFI_UNSUPPORTED,
                       'tables': 0, 'pool_in_use': 0, 'refused_message': 1,
                       'removed_before_freed': 1, 'entry_cpsr': None},
            'expect_text': [SVC_MMU_OFF, REFUSED]}


def accepted(name, machine, cpu, ram, mode, vmsa):
    entering = HYP_MMU_OFF if mode == 'hyp' else SVC_MMU_OFF
    cpu_mode = harness.PSR_MODE_HYP if mode == 'hyp' else harness.PSR_MODE_SVC
    return {'name': name,
            'doc': f'{cpu} (ID_MMFR0 VMSA field {vmsa}) in {mode.upper()} mode is accepted',
            'machine': machine, 'cpu': cpu, 'memory': '128M',
            'loads': [(PROGRAM, ram + 0x200000)], 'start': ram + 0x200000, 'timeout': 20,
            'expect': {'mode': mode, 'mmu': 0, 'vmsa': vmsa, 'status': EFI_SUCCESS, 'tables': 1,
                       'pool_in_use': 1, 'refused_message': 0,
                       'entry_cpsr': harness.mode_is(cpu_mode),
                       'exit_cpsr': harness.mode_is(cpu_mode)},
            'expect_text': [entering],
            'expect_absent': [REFUSED]}


SCENARIOS = [
    refused('stub_cpu_refused_cortex_a9', 'vexpress-a9', 'cortex-a9', 0x60000000, 3),
    refused('stub_cpu_refused_cortex_a8', 'none', 'cortex-a8', 0, 3),
    accepted('stub_cpu_accepted_cortex_a15', 'vexpress-a15', 'cortex-a15', 0x80000000, 'svc', 5),
    accepted('stub_cpu_accepted_cortex_a7', 'virt', 'cortex-a7', 0x40000000, 'svc', 5),
    accepted('stub_cpu_accepted_hyp', 'virt,virtualization=on', 'cortex-a15', 0x40000000,
             'hyp', 5),
]
