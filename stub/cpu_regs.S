/*
 * The processor registers the UEFI stub reads to describe the state the
 * firmware left (and the one it leaves) and to test for the
 * large-physical-address extension. Plain AAPCS functions returning the
 * register in r0; host tests supply their own versions.
 *
 * Each read is a single instruction that only reads: no barrier is needed
 * and no other register or the stack is touched. HSCTLR exists only with
 * the virtualization extensions and is read only in HYP mode; ID_MMFR0 is
 * an ARMv6 and later identification register.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

/*
 * stub_read_cpsr: the current program status register.
 * In: nothing. Out: r0 CPSR. Clobbers nothing else.
 */
func 90, stub_read_cpsr
	mrs	r0, cpsr
	ret_lr
endfunc stub_read_cpsr

/*
 * stub_read_sctlr: the system control register of the current security
 * state (PL1).
 * In: nothing. Out: r0 SCTLR. Clobbers nothing else.
 */
func 90, stub_read_sctlr
	read_cp15 r0, CP15_SCTLR
	ret_lr
endfunc stub_read_sctlr

/*
 * stub_read_hsctlr: the HYP system control register; only in HYP mode.
 * In: nothing. Out: r0 HSCTLR. Clobbers nothing else.
 */
func 90, stub_read_hsctlr
	read_cp15 r0, CP15_HSCTLR
	ret_lr
endfunc stub_read_hsctlr

/*
 * stub_read_id_mmfr0: memory model feature register 0.
 * In: nothing. Out: r0 ID_MMFR0. Clobbers nothing else.
 */
func 90, stub_read_id_mmfr0
	read_cp15 r0, CP15_ID_MMFR0
	ret_lr
endfunc stub_read_id_mmfr0
