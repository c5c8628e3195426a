/*
 * The loader shim: started by QEMU's generic loader, it enters an image
 * placed elsewhere with the registers and processor state a test asks for.
 * Position independent; it runs at any address on any A32 processor from
 * ARMv5TE on, in SVC mode (or any PL1 mode with an SPSR) or in HYP mode.
 *
 * The entry is an exception return, so mode and masks change in the same
 * instruction as the branch: from HYP mode by ERET (to HYP itself or to a
 * PL1 or user mode), otherwise by MOVS pc, lr.
 */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "shim_layout.h"

/*
 * shim_start
 * In:  nothing (the parameter block).
 * Out: never returns; at the entry address r0-r2 and CPSR as the block says.
 */
func 0, shim_start
	b	shim_enter
	.word	SHIM_MAGIC
	.word	0		/* entry */
	.word	0		/* r0 */
	.word	0		/* r1 */
	.word	0xffffffff	/* r2 */
	.word	PSR_MODE_SVC | PSR_I | PSR_F
shim_enter:
	adr	r12, shim_start
	ldr	r3, [r12, #SHIM_PARAM_CPSR]
	ldr	lr, [r12, #SHIM_PARAM_ENTRY]
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	cmp	r4, #PSR_MODE_HYP
	bne	.Lfrom_pl1
	msr	spsr_cxsf, r3		/* SPSR_hyp */
	msr	ELR_hyp, lr
	ldr	r0, [r12, #SHIM_PARAM_R0]
	ldr	r1, [r12, #SHIM_PARAM_R1]
	ldr	r2, [r12, #SHIM_PARAM_R2]
	eret
.Lfrom_pl1:
	msr	spsr_cxsf, r3
	ldr	r0, [r12, #SHIM_PARAM_R0]
	ldr	r1, [r12, #SHIM_PARAM_R1]
	ldr	r2, [r12, #SHIM_PARAM_R2]
	movs	pc, lr
endfunc shim_start
