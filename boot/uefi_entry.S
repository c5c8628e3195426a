/*
 * Kernel entry in HYP mode, the kernel jump and the entry from UEFI.
 *
 * One section, in a fixed order: the UEFI entry cleans the stretch from
 * the cache dispatch (which lies just below, in the cache family) to the
 * end of boot_entry_from_uefi as one range, so that everything that runs
 * once the caches are off is in memory. The section starts at a 32-byte
 * boundary because HVBAR ignores address bits [4:0].
 *
 * Register roles shared with the entry code (boot/entry.S):
 *   r4  kernel address; bit 0 = caches-off bit
 *   r5  0 on entry to boot_fixup_and_unpack
 *   r7  machine number (kernel's r1)
 *   r8  device tree (kernel's r2)
 *   sp  running address of the image's stack end
 *   SPSR of the current mode: entry-state record (mode 0x1a: enter the
 *       kernel in HYP mode)
 */
#include "asm.h"
#include "cp15.h"

#define CACHES_OFF_BIT		1
#define MACHINE_NUMBER_NONE	0xffffffff	/* the UEFI road has none */
#define HSCTLR_MMU_AND_DCACHE	(HSCTLR_M | HSCTLR_C)

	.section .text.boot.50.uefi_entry, "ax", %progbits

/*
 * boot_hyp_kernel_entry_vectors: HVBAR from the end of the boot on. A
 * hypervisor call from SVC mode (the HYP trap) enters the kernel; one from
 * HYP mode, made while the firmware's HYP translation is still on, first
 * turns that off. Anything else stops here.
 */
vector_table boot_hyp_kernel_entry_vectors
	b	.				/* 0x00 not used */
	b	.				/* 0x04 undefined instruction */
	b	boot_hyp_mmu_off_and_jump	/* 0x08 hypervisor call from HYP mode */
	b	.				/* 0x0c prefetch abort */
	b	.				/* 0x10 data abort */
	b	boot_jump_to_kernel		/* 0x14 HYP trap */
	b	.				/* 0x18 IRQ */
	b	.				/* 0x1c FIQ */
endfunc boot_hyp_kernel_entry_vectors

/*
 * boot_jump_to_kernel: enter the kernel in the current mode.
 * In:  r4 kernel address (caches-off bit clear), r7 machine number,
 *      r8 device tree or tag list.
 * Out: never returns; at the kernel r0 = 0, r1 = r7, r2 = r8.
 */
func_here boot_jump_to_kernel
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc boot_jump_to_kernel

/*
 * boot_hyp_mmu_off_and_jump: in HYP mode, turn the HYP MMU and data cache
 * off, then enter the kernel.
 * In:  as boot_jump_to_kernel.
 * Out: never returns.
 */
func_here boot_hyp_mmu_off_and_jump
	read_cp15 r0, CP15_HSCTLR
	bic	r0, r0, #HSCTLR_MMU_AND_DCACHE
	write_cp15 r0, CP15_HSCTLR
	isb
	b	boot_jump_to_kernel
endfunc boot_hyp_mmu_off_and_jump

/*
 * boot_entry_from_uefi: the UEFI stub's hand-over, after boot services.
 * In:  r0 kernel address, r1 device tree, r2 its size in bytes; HYP mode
 *      or another privileged mode with an SPSR, MMU on or off; no stack
 *      needed, lr not used.
 * Out: never returns; continues in boot_fixup_and_unpack with r4 (caches-off
 *      bit set when the caches are to be turned on by this image), r5 = 0,
 *      r7 = 0xffffffff, r8 = the tree, sp = the image's stack end and the
 *      entry-state record = the CPSR of the call (mode 0x1a: the kernel is
 *      entered in HYP mode).
 *
 * Kept across the calls below (the clean keeps r4-r8, the stub setup all
 * but r4 and r7): r5 kernel address while r4 is lent out, r6 tree size,
 * r8 tree, r9 the CPSR of the call.
 */
func_here boot_entry_from_uefi
	mov	r4, r0
	mov	r8, r1
	mov	r6, r2

	/* Everything that runs with the caches off, from the cache dispatch
	 * to the end of this routine, must be in memory. */
	ldr	r0, .Ldispatch_distance
.Ldispatch_pc:
	add	r0, r0, pc
	adr	r1, .Lentry_from_uefi_end
	bl	boot_caches_clean_range

	mrs	r9, cpsr
	msr	spsr_cxsf, r9			/* entry-state record */
	and	r0, r9, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	.Lnot_hyp

	read_cp15 r0, CP15_HSCTLR
	tst	r0, #HSCTLR_M
	beq	.Lhyp_mmu_off

	/* HYP mode with the firmware's translation on: stay in HYP mode under
	 * it, with the firmware's caches serving the unpacking; the kernel is
	 * entered through offset 0x08 of the kernel-entry vectors, which turns
	 * the HYP MMU off. Exceptions to HYP mode in A32 state, so that the
	 * vectors' instructions are read as such. */
	bic	r0, r0, #HSCTLR_TE
	write_cp15 r0, CP15_HSCTLR
	adr	r0, boot_hyp_kernel_entry_vectors
	write_cp15 r0, CP15_HVBAR
	isb
	b	.Lclean_tree

.Lhyp_mmu_off:
	/* HYP mode with its MMU off: leave the stub behind and unpack in SVC
	 * mode with every asynchronous exception masked; the kernel is
	 * entered through the stub's successor table, at offset 0x14. */
	mov	r5, r4
	bl	boot_hyp_stub_setup		/* keeps all but r4 and r7 */
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I | PSR_F)
	orr	r0, r0, #PSR_A
	msr	spsr_cxsf, r0			/* SPSR_hyp */
	adr	r0, .Lin_svc
	msr	ELR_hyp, r0
	eret
.Lin_svc:
	msr	spsr_cxsf, r9			/* SPSR_svc: still reads HYP mode */
	orr	r4, r5, #CACHES_OFF_BIT
	b	.Lclean_tree

.Lnot_hyp:
	/* Mode and masks stay as the firmware left them; with its MMU off
	 * this image turns the caches on after the fix-up. */
	read_cp15 r0, CP15_SCTLR
	tst	r0, #SCTLR_M
	orreq	r4, r4, #CACHES_OFF_BIT

.Lclean_tree:
	mov	r0, r8
	add	r1, r8, r6
	bl	boot_caches_clean_range

	adr	r1, .Lstack_end_distance
	ldr	r0, [r1]
	add	sp, r0, r1
	mov	r5, #0
	mov	r7, #MACHINE_NUMBER_NONE
	b	boot_fixup_and_unpack

.Ldispatch_distance:
	.word	boot_cpu_cache_dispatch - (.Ldispatch_pc + 8)
.Lstack_end_distance:
	.word	boot_stack_end - .Lstack_end_distance
.Lentry_from_uefi_end:
endfunc boot_entry_from_uefi
