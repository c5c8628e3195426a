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

#define MIDR_ARCH_MASK          (0xf << 16)
#define MIDR_ARCH_CPUID         (0xf << 16)
#define ID_PFR1_SECURITY_MASK   (0xf << 4)
/* Implementer ARM, part 0xc0x (bits [31:24] and [15:8] of MIDR) */
#define MIDR_ARM_CORTEX_A       0x4100c000
#define CP15_VBAR               0, c12, c0, 0

/*
 * shim_start
 * In:  nothing (the parameter block).
 * Out: never returns; at the entry address r0-r2 and CPSR as the block says.
 */
func 0, shim_start, 5
	b	shim_enter
	.word	SHIM_MAGIC
	.word	0		/* entry */
	.word	0		/* r0 */
	.word	0		/* r1 */
	.word	0xffffffff	/* r2 */
	.word	PSR_MODE_SVC | PSR_I | PSR_F
	.word	0		/* flags */

/* Vectors of the monitor stand-in (32-byte aligned: offset 0x20). */
shim_monitor_vectors:
	b	.		/* reset */
	b	.		/* undefined instruction */
	b	shim_monitor_svc
	b	.		/* prefetch abort */
	b	.		/* data abort */
	b	.		/* not used */
	b	.		/* IRQ */
	b	.		/* FIQ */

shim_enter:
	adr	r12, shim_start
	ldr	r3, [r12, #SHIM_PARAM_FLAGS]
	tst	r3, #SHIM_FLAG_MONITOR
	beq	.Lparams
	/* VBAR exists with the Security Extensions: ID_PFR1 says so, except
	 * that QEMU hides them on Cortex-A models run without EL3, which
	 * still have VBAR (every Cortex-A part 0xc0x has the extensions). */
	read_cp15 r3, CP15_MIDR
	and	r4, r3, #MIDR_ARCH_MASK
	cmp	r4, #MIDR_ARCH_CPUID
	bne	.Lparams
	bic	r4, r3, #0x00ff0000	/* variant, architecture */
	bic	r4, r4, #0x000000ff	/* part [7:4], revision */
	ldr	r5, .Lcortex_a_part
	cmp	r4, r5
	beq	.Lset_vbar
	read_cp15 r3, CP15_ID_PFR1
	tst	r3, #ID_PFR1_SECURITY_MASK
	beq	.Lparams
.Lset_vbar:
	adr	r3, shim_monitor_vectors
	write_cp15 r3, CP15_VBAR
	isb
.Lparams:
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
.Lcortex_a_part:
	.word	MIDR_ARM_CORTEX_A
endfunc shim_start

/*
 * shim_monitor_svc: the SVC vector of the monitor stand-in.
 * In:  SVC mode after an SVC; r0 = semihosting operation; lr = the
 *      instruction after the SVC.
 * Out: for SVC 0x123456 with r0 = 0x17: returns to the caller in SVC mode
 *      with IRQ and FIQ masked and r0 = 0; every other register as it was.
 *      Anything else: branch to itself (the test then times out).
 */
func 0, shim_monitor_svc
	cmp	r0, #SEMIHOSTING_ENTER_SVC
	bne	.Lunserved
	/* The SVC's immediate: r0 is the only register free here. */
	ldr	r0, [lr, #-4]
	bic	r0, r0, #0xff000000
	eor	r0, r0, #(SEMIHOSTING_SVC & 0xff0000)
	eor	r0, r0, #(SEMIHOSTING_SVC & 0xff00)
	eors	r0, r0, #(SEMIHOSTING_SVC & 0xff)
	bne	.Lunserved
	msr	cpsr_c, #(PSR_MODE_SVC | PSR_I | PSR_F)
	mov	pc, lr
.Lunserved:
	b	.Lunserved
endfunc shim_monitor_svc
