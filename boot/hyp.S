/*
 * The hypervisor stub.
 *
 * The decompressor runs in SVC mode. When it is started in HYP mode it
 * leaves a minimal stub behind before dropping out: the hypervisor
 * registers are set to a neutral state and HVBAR points at a vector table
 * whose only live entry, the HYP trap vector, serves two calls from SVC
 * mode (HVC #0, call code in r0, argument in r1):
 *
 *   r0 = 0  set vectors: HVBAR = r1, returns r0 = 0
 *   r0 = 1  jump: continues at r1 in HYP mode, r0 = 1, r1 = the target
 *   other   nothing changes, returns r0 = 0x0badca11
 *
 * That is enough to move the stub along with a relocated image and, at the
 * end of the boot, to point HVBAR at the kernel-entry vectors so that one
 * more hypervisor call enters the kernel in HYP mode.
 *
 * Nothing here uses a stack. The code beyond boot_hyp_stub_setup's mode
 * test only ever runs on ARMv7 processors with the virtualization
 * extensions, so it may use their instructions (ISB, ERET, HVC, BX).
 */
#include "asm.h"
#include "cp15.h"

/* Call codes of the stub's protocol, and the answer to any other. */
#define HYP_CALL_SET_VECTORS	0
#define HYP_CALL_JUMP		1
#define HYP_CALL_UNKNOWN_RESULT	0x0badca11
#define HVC_STUB_CALL		0

/* HDCR: the performance-monitor counter split (HPMN) is kept. */
#define HDCR_HPMN_MASK		0x1f
/* ID_PFR1: the GIC CPU interface has system registers. */
#define ID_PFR1_GIC_MASK	(0xf << 28)
/* ICC_HSRE: system-register access to the GIC, and lower levels' access. */
#define ICC_HSRE_SRE		(1 << 0)
#define ICC_HSRE_ENABLE		(1 << 3)

/* SCTLR of the PL1 modes: the barriers the decompressor uses are allowed,
 * nothing the firmware or an earlier stage may have set restricts what the
 * decompressor executes. */
#define SCTLR_STUB_SET		SCTLR_CP15BEN
#define SCTLR_STUB_CLEAR_LOW	(SCTLR_ITD | SCTLR_SED)
#define SCTLR_STUB_CLEAR_HIGH	(SCTLR_WXN | SCTLR_UWXN)

/*
 * boot_hyp_stub_setup: install the stub when running in HYP mode.
 * In:  nothing; reads the CPSR.
 * Out: r4 = the CPSR mode field. In HYP mode (0x1a) the stub is installed
 *      and the routine returns, still in HYP mode.
 * Changes: r4; in HYP mode also r7; condition flags.
 * Keeps: every other register, sp, lr; no stack used.
 */
func 30, boot_hyp_stub_setup
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	cmp	r4, #PSR_MODE_HYP
	movne	pc, lr

	adr	r7, boot_hyp_stub_vector_table
	write_cp15 r7, CP15_HVBAR

	/* Nothing trapped to HYP mode; HYP MMU and caches off. */
	mov	r7, #0
	write_cp15 r7, CP15_HCR
	write_cp15 r7, CP15_HCPTR
	write_cp15 r7, CP15_HSTR
	write_cp15 r7, CP15_HSCTLR

	read_cp15 r7, CP15_HDCR
	and	r7, r7, #HDCR_HPMN_MASK
	write_cp15 r7, CP15_HDCR

	read_cp15 r7, CP15_SCTLR
	orr	r7, r7, #SCTLR_STUB_SET
	bic	r7, r7, #SCTLR_STUB_CLEAR_LOW
	bic	r7, r7, #SCTLR_STUB_CLEAR_HIGH
	write_cp15 r7, CP15_SCTLR

	/* The PL1 modes see the processor's own identification. */
	read_cp15 r7, CP15_MIDR
	write_cp15 r7, CP15_VPIDR
	read_cp15 r7, CP15_MPIDR
	write_cp15 r7, CP15_VMPIDR

	/* A GIC CPU interface with system registers: let the lower levels use
	 * it, and switch off the virtual interface when HYP mode can see it
	 * at all (SRE sticks). */
	read_cp15 r7, CP15_ID_PFR1
	tst	r7, #ID_PFR1_GIC_MASK
	beq	1f
	read_cp15 r7, CP15_ICC_HSRE
	orr	r7, r7, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	write_cp15 r7, CP15_ICC_HSRE
	isb
	read_cp15 r7, CP15_ICC_HSRE
	tst	r7, #ICC_HSRE_SRE
	beq	1f
	mov	r7, #0
	write_cp15 r7, CP15_ICH_HCR
1:
	ret_lr
endfunc boot_hyp_stub_setup

/*
 * boot_hyp_stub_vector_table: HVBAR while the stub is installed. Every
 * exception other than a hypervisor call from a PL1 mode stops here.
 */
vector_table boot_hyp_stub_vector_table
	b	.				/* 0x00 not used */
	b	.				/* 0x04 undefined instruction */
	b	.				/* 0x08 hypervisor call from HYP mode */
	b	.				/* 0x0c prefetch abort */
	b	.				/* 0x10 data abort */
	b	boot_hyp_stub_call_handler	/* 0x14 HYP trap */
	b	.				/* 0x18 IRQ */
	b	.				/* 0x1c FIQ */
endfunc boot_hyp_stub_vector_table

/*
 * boot_hyp_stub_call_handler: the stub's protocol (HYP trap vector).
 * In:  r0 call code, r1 argument; SPSR_hyp and ELR_hyp of the caller.
 * Out: set vectors and unknown calls return to the caller with r0 as the
 *      result; the jump call continues at r1 in HYP mode with r0 = 1, the
 *      caller's condition flags and r1 = the target.
 * Changes: r0 only (and HVBAR for set vectors); no stack used.
 */
func_here boot_hyp_stub_call_handler
	cmp	r0, #HYP_CALL_SET_VECTORS
	beq	2f
	cmp	r0, #HYP_CALL_JUMP
	beq	3f
	ldr	r0, =HYP_CALL_UNKNOWN_RESULT
	eret				/* restores the caller's flags */
2:	write_cp15 r1, CP15_HVBAR
	mov	r0, #0
	eret
3:	/* No exception return here: give the target the caller's flags. */
	mrs	r0, spsr
	msr	APSR_nzcvq, r0
	mov	r0, #HYP_CALL_JUMP
	bx	r1
	.ltorg
endfunc boot_hyp_stub_call_handler

/*
 * boot_hyp_call_set_vectors: point HVBAR at a HYP vector table.
 * In:  r0 = address of the table (a multiple of 32).
 * Out: r0 = 0, r1 = the address; returns.
 *      Issued in HYP mode while boot_hyp_kernel_entry_vectors is installed,
 *      the call is taken to that table's offset 0x08 and enters the kernel:
 *      it does not return.
 * Changes: r0, r1. Keeps everything else; no stack used.
 */
func_here boot_hyp_call_set_vectors
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_VECTORS
	hvc	#HVC_STUB_CALL
	ret_lr
endfunc boot_hyp_call_set_vectors

/*
 * boot_hyp_call_jump: continue at an address in HYP mode.
 * In:  r0 = address (A32, or Thumb with bit 0 set).
 * Out: never returns: execution goes on at the address in HYP mode with
 *      r0 = 1 and r1 = the address.
 */
func_here boot_hyp_call_jump
	mov	r1, r0
	mov	r0, #HYP_CALL_JUMP
	hvc	#HVC_STUB_CALL
4:	b	4b			/* no stub served the call */
endfunc boot_hyp_call_jump
