/*
 * Entry of the probe kernel. It runs wherever it was placed (it is
 * position independent) and depends on nothing outside its own image: its
 * stack is an array inside it.
 *
 * The entry code records the state the kernel was entered in before
 * anything changes it (r0-r2, its own address, the stack pointer it was
 * left, CPSR, and the generic timer where the processor has one, so the
 * virtual time of the boot can be measured), then calls probe_main and exits through semihosting with the
 * reason probe_main returns.
 */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "probe_layout.h"

#define MIDR_ARCH_MASK          (0xf << 16)
#define MIDR_ARCH_CPUID         (0xf << 16)
#define ID_PFR1_GENTIMER_MASK   (0xf << 16)

#define SEMIHOSTING_SVC         0x123456
#define SYS_EXIT                0x18
#define VECTOR_SLOT_DATA_ABORT  4

/*
 * probe_entry: the kernel entry.
 * In:  r0, r1, r2 as the boot loader or image passes them; any mode.
 * Out: never returns (semihosting exit, then a branch to itself).
 */
func 0, probe_entry
	b	probe_start
	.word	PROBE_MAGIC
	.global	probe_pad_bytes, probe_kernel_bytes, probe_bss_bytes
probe_pad_bytes:
	.word	0
	.word	probe_image_end - probe_entry
probe_kernel_bytes:
	.word	probe_image_end - probe_entry
probe_bss_bytes:
	.word	0
probe_start:
	adr	r3, probe_entry
	ldr	r12, .Lstate_offset
.Lstate_base:
	add	r12, pc, r12
	stmia	r12, {r0-r3}
	str	sp, [r12, #PROBE_ST_SP]
	mrs	r4, cpsr
	str	r4, [r12, #PROBE_ST_CPSR]

	/* User mode reads no processor register. */
	and	r5, r4, #PSR_MODE_MASK
	cmp	r5, #PSR_MODE_USR
	beq	.Lno_timer
	/* Only CPUID-scheme processors have ID_PFR1; its [19:16] tells
	 * whether the generic timer exists. */
	read_cp15 r5, CP15_MIDR
	and	r5, r5, #MIDR_ARCH_MASK
	cmp	r5, #MIDR_ARCH_CPUID
	bne	.Lno_timer
	read_cp15 r5, CP15_ID_PFR1
	tst	r5, #ID_PFR1_GENTIMER_MASK
	beq	.Lno_timer
	mrrc	p15, 1, r5, r6, c14		/* CNTVCT */
	str	r5, [r12, #PROBE_ST_CNTVCT_LO]
	str	r6, [r12, #PROBE_ST_CNTVCT_HI]
	mov	r5, #1
	str	r5, [r12, #PROBE_ST_TIMER_VALID]
.Lno_timer:
	ldr	r5, .Lstack_offset
.Lstack_base:
	add	sp, pc, r5
	mov	r0, r12
	bl	probe_main
	mov	r1, r0
	mov	r0, #SYS_EXIT
	svc	SEMIHOSTING_SVC
.Lhalt:
	b	.Lhalt

.Lstate_offset:
	.word	probe_state - (.Lstate_base + 8)
.Lstack_offset:
	.word	probe_stack_top - (.Lstack_base + 8)
endfunc probe_entry

/*
 * probe_vectors: where an exception the probe does not expect lands (a
 * read of memory that is not there, say), so that a test fails at once
 * with the reason instead of hanging. probe_main points VBAR (or HVBAR in
 * HYP mode) here on processors that have it. The layout suits both: eight
 * A32 slots at a 32-byte boundary.
 */
	.section .text.probe_vectors, "ax", %progbits
	.balign	32
	.global	probe_vectors
probe_vectors:
	.irp	slot, 0, 1, 2, 3, 4, 5, 6, 7
	b	.Lvector_\slot
	.endr
	.irp	slot, 0, 1, 2, 3, 4, 5, 6, 7
.Lvector_\slot:
	mov	r0, #\slot
	b	probe_trap
	.endr

/*
 * probe_trap
 * In:  r0 = vector slot, lr = the exception's return address; the mode of
 *      the exception, whose SPSR holds the state it interrupted.
 * Out: a data abort inside a guarded read (probe_fault_resume set) resumes
 *      at that read's failure exit, in the mode it was made in. Anything
 *      else never returns: it is reported and the probe exits with
 *      failure; the stack is taken over from its top, as nothing below is
 *      needed again.
 */
probe_trap:
	cmp	r0, #VECTOR_SLOT_DATA_ABORT
	bne	.Ltrap_report
	ldr	r1, .Lresume_offset
.Lresume_base:
	add	r1, pc, r1
	ldr	r2, [r1]
	cmp	r2, #0
	beq	.Ltrap_report
	mov	r3, #0
	str	r3, [r1]
	mrs	r3, cpsr
	and	r3, r3, #PSR_MODE_MASK
	cmp	r3, #PSR_MODE_HYP
	beq	.Ltrap_resume_hyp
	movs	pc, r2			/* back to the reader's mode */
.Ltrap_resume_hyp:
	msr	ELR_hyp, r2
	eret
.Ltrap_report:
	mov	r1, lr
	mrs	r2, spsr
	ldr	r3, .Ltrap_stack_offset
.Ltrap_stack_base:
	add	sp, pc, r3
	bl	probe_exception
	mov	r1, r0
	mov	r0, #SYS_EXIT
	svc	SEMIHOSTING_SVC
.Ltrap_halt:
	b	.Ltrap_halt
.Ltrap_stack_offset:
	.word	probe_stack_top - (.Ltrap_stack_base + 8)
.Lresume_offset:
	.word	probe_fault_resume - (.Lresume_base + 8)
	.size	probe_vectors, . - probe_vectors

/*
 * Guarded reads, for memory that may not be there (an r2 that holds no
 * address, a peek into a hole). AAPCS functions; where the trap vectors
 * are installed, a data abort makes them return false instead of stopping
 * the probe.
 *
 * bool probe_try_read_be32(uint32_t addr, uint32_t *value)
 *   four bytes from addr (any alignment), most significant first
 * bool probe_try_read_word(uint32_t addr, uint32_t *value)
 *   the word that holds addr
 */
	.section .text.probe_guarded_reads, "ax", %progbits
	.global	probe_try_read_be32
	.type	probe_try_read_be32, %function
probe_try_read_be32:
	adr	r2, .Lread_failed
	ldr	r12, .Lguard_offset_1
.Lguard_base_1:
	add	r12, pc, r12
	str	r2, [r12]
	ldrb	r2, [r0]
	ldrb	r3, [r0, #1]
	orr	r2, r3, r2, lsl #8
	ldrb	r3, [r0, #2]
	orr	r2, r3, r2, lsl #8
	ldrb	r3, [r0, #3]
	orr	r2, r3, r2, lsl #8
	b	.Lread_done
.Lguard_offset_1:
	.word	probe_fault_resume - (.Lguard_base_1 + 8)
	.size	probe_try_read_be32, . - probe_try_read_be32

	.global	probe_try_read_word
	.type	probe_try_read_word, %function
probe_try_read_word:
	adr	r2, .Lread_failed
	ldr	r12, .Lguard_offset_2
.Lguard_base_2:
	add	r12, pc, r12
	str	r2, [r12]
	bic	r0, r0, #3
	ldr	r2, [r0]
	/* r2 = value, r12 = &probe_fault_resume */
.Lread_done:
	mov	r3, #0
	str	r3, [r12]
	str	r2, [r1]
	mov	r0, #1
	mov	pc, lr
.Lread_failed:
	mov	r0, #0
	mov	pc, lr
.Lguard_offset_2:
	.word	probe_fault_resume - (.Lguard_base_2 + 8)
	.size	probe_try_read_word, . - probe_try_read_word

	.section .bss.probe_fault_resume, "aw", %nobits
	.balign	4
	/* Where a data abort resumes; 0: no guarded read is under way. */
probe_fault_resume:
	.space	4

	/* Inside the image, so the raw binary carries it (see probe.ld). */
	.section .bss.probe_state, "aw", %nobits
	.balign	8
	.global	probe_state
probe_state:
	.space	PROBE_ST_SIZE
	.size	probe_state, PROBE_ST_SIZE

	.section .bss.probe_stack, "aw", %nobits
	.balign	8
probe_stack_bottom:
	.space	0x1000
probe_stack_top:
