/*
 * Raw entry, self-relocation and the fix-up that leads into unpacking.
 *
 * These routines run before any global variable may be used: the address
 * table still holds link-time addresses and the zero-initialised data is
 * not cleared. They keep their state in registers and take constants
 * relative to the program counter.
 *
 * Register roles shared with the cache, hypervisor and UEFI-entry code:
 *   r4  kernel address (RAM start + 0x8000); bit 0 = caches-off bit
 *   r5  0 on entry to boot_fixup_and_unpack
 *   r7  machine number (kernel's r1)
 *   r8  device tree or tag list (kernel's r2)
 *   sp  running address of the image's stack end
 *   SPSR of the current mode: entry-state record (mode 0x1a: enter the
 *       kernel in HYP mode)
 *
 * All three routines and their constants share one section, so that the
 * order is fixed: boot_entry at 0x1000, the restart point right after it,
 * and boot_fixup_and_unpack above it (the kernel may overwrite everything
 * below boot_fixup_and_unpack once that routine has begun).
 */
#include "asm.h"
#include "cp15.h"
#include "image_layout.h"

#define CACHES_OFF_BIT		1
#define CACHE_DELAY_SPAN	0x103ff8	/* 1 MiB + 16 KiB - 8 */
#define RAM_DEFAULT_ALIGN_MASK	0xf8000000	/* 128 MiB */
#define MOVE_GAP		0x4000		/* kept free above the heap */
#define MOVE_DEST_SLACK		0x900
#define MOVE_DEST_ALIGN_MASK	0xff		/* destination: multiple of 256 */
#define SEMIHOSTING_SVC		0x123456
#define SEMIHOSTING_ENTER_SVC	0x17
#define HVC_NONE		0

/* r\dst = the unpacked size, read one byte at a time from \ptr
 * (the size word need not be aligned). Clobbers \tmp. */
.macro	read_unpacked_size dst, ptr, tmp
	ldrb	\dst, [\ptr]
	ldrb	\tmp, [\ptr, #1]
	orr	\dst, \dst, \tmp, lsl #8
	ldrb	\tmp, [\ptr, #2]
	orr	\dst, \dst, \tmp, lsl #16
	ldrb	\tmp, [\ptr, #3]
	orr	\dst, \dst, \tmp, lsl #24
.endm

	.section .text.boot_entry, "ax", %progbits

/*
 * boot_entry: reached from the boot header's branch.
 * In:  r1 machine number, r2 device tree / tag list; r0 is not read; no stack.
 * Out: never returns; continues at the restart point with r4, r7, r8 and the
 *      entry-state record set, IRQ and FIQ masked, in SVC mode.
 */
	.global	boot_entry
	.type	boot_entry, %function
boot_entry:
	mrs	r9, cpsr			@ entry CPSR, kept for the record
	bl	boot_hyp_stub_setup		@ keeps r1, r2, r9
	mov	r7, r1
	mov	r8, r2

	mrs	r0, cpsr
	tst	r0, #3				@ user mode: ask the debug monitor for SVC
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	#SEMIHOSTING_SVC
1:
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I | PSR_F)
	mrs	r1, cpsr
	and	r1, r1, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	2f
	orr	r0, r0, #PSR_A			@ leaving HYP: asynchronous aborts too
	msr	spsr_cxsf, r0
	adr	r1, 3f
	msr	ELR_hyp, r1
	eret
2:
	msr	cpsr_c, r0
3:
	msr	spsr_cxsf, r9			@ entry-state record

	mov	r0, pc
	and	r0, r0, #RAM_DEFAULT_ALIGN_MASK	@ default RAM start

	adr	r1, boot_entry_stack_end
	ldr	sp, [r1]
	add	sp, sp, r1
	/* The device-tree library reads its stack canary through a word that
	 * must hold the guard's running address before it first runs. */
	mov	r6, r0
	bl	rt_fdt_stack_guard_set
	mov	r0, r6
	mov	r1, r8
	bl	boot_mem_start_from_dtb		@ keeps r4-r11
	add	r4, r0, #BOOT_KERNEL_OFFSET

	/* Cache decision: when the kernel address lies above this code but
	 * within 1 MiB + 16 KiB - 8 of the end of the zero-initialised data,
	 * the section table (just below the kernel) could land on the image
	 * before its data is set up: turn the caches on after the fix-up. */
.Lcache_decision:
	adr	r0, .Lcache_decision
	cmp	r0, r4
	bhs	4f
	ldr	r1, boot_entry_cache_delay
.Lcache_delay_pc:
	add	r1, r1, pc
	cmp	r4, r1
	orrlo	r4, r4, #CACHES_OFF_BIT
	blo	boot_check_overlap_and_relocate
4:
	bl	boot_caches_enable
	/* falls through to the restart point */
	.size	boot_entry, . - boot_entry

/*
 * boot_check_overlap_and_relocate: the restart point (also of the moved copy).
 * In:  r4, r7, r8, entry-state record.
 * Out: continues in boot_fixup_and_unpack with r5 = 0 and sp = stack end;
 *      or moves the image above the kernel's end and restarts in the copy.
 * Clobbers r0-r3, r5, r6, r9-r12, lr.
 */
	.balign	32
	.global	boot_check_overlap_and_relocate
	.type	boot_check_overlap_and_relocate, %function
boot_check_overlap_and_relocate:
	adr	r1, boot_entry_stack_end
	ldr	sp, [r1]
	add	sp, sp, r1			@ sp = running stack end
	adr	r2, boot_entry_size_word
	ldr	r3, [r2]
	add	r2, r2, r3
	read_unpacked_size r10, r2, r3		@ r10 = unpacked size
	mov	r5, #0

	add	r0, sp, #BOOT_HEAP_SIZE		@ heap end
	add	r0, r0, #MOVE_GAP
	cmp	r4, r0
	bhs	boot_fixup_and_unpack		@ kernel starts clear of the heap
	add	r11, r4, r10			@ kernel end
	adr	r0, boot_fixup_and_unpack
	cmp	r11, r0
	bls	boot_fixup_and_unpack		@ kernel ends below the live code

	/* Move: source from the restart point's 32-byte block to the end of
	 * the loaded image, to just above the kernel's end. */
	adr	r9, boot_check_overlap_and_relocate
	bic	r9, r9, #31			@ source start
	ldr	r3, [r1, #4]			@ image end, relative to r1
	add	r3, r3, r1
	sub	r3, r3, r9
	add	r3, r3, #31
	bic	r3, r3, #31			@ length
	add	r10, r11, #MOVE_DEST_SLACK
	bic	r10, r10, #MOVE_DEST_ALIGN_MASK	@ destination start

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	5f
	/* The hypervisor stub must be found in the copy from now on. */
	ldr	r0, boot_entry_hyp_stub_vectors
.Lhyp_stub_vectors_pc:
	add	r0, r0, pc
	sub	r0, r0, r9
	add	r0, r0, r10
	bl	boot_hyp_call_set_vectors	@ keeps r4-r8, sp (and r9-r12)
5:
	add	r11, r9, r3			@ source end (r11: end of the loop)
	add	r10, r10, r3			@ destination end
	mov	r12, r9				@ stop at the source start
	mov	r9, r11
	mov	r11, r12
	/* Highest address first, 32 bytes per step: the two areas overlap and
	 * the destination lies above the source. */
6:	ldmdb	r9!, {r0-r3, r5, r6, r12, lr}
	stmdb	r10!, {r0-r3, r5, r6, r12, lr}
	cmp	r9, r11
	bhi	6b
	sub	r6, r10, r9			@ move offset
	mov	r5, #0

	mov	r0, r10				@ the copy, up to its stack end
	add	r1, sp, r6
	bl	boot_caches_clean_range		@ keeps r4-r8, sp
	adr	r0, boot_check_overlap_and_relocate
	add	r0, r0, r6
	mov	pc, r0				@ restart in the copy
	.size	boot_check_overlap_and_relocate, . - boot_check_overlap_and_relocate

/*
 * boot_fixup_and_unpack: adjusts the address table, clears the
 * zero-initialised data, unpacks and enters the kernel.
 * In:  r4 kernel address (+ caches-off bit), r5 = 0, r7, r8, sp = stack end,
 *      entry-state record in the SPSR. Also entered from boot_entry_from_uefi.
 * Out: never returns.
 */
	.global	boot_fixup_and_unpack
	.type	boot_fixup_and_unpack, %function
boot_fixup_and_unpack:
	adr	r0, boot_entry_constants
	ldmia	r0, {r1, r2, r3, r9, r10}	@ link-time addresses, words 0-4
	subs	r0, r0, r1			@ load offset
	cmpeq	r5, #0
	beq	8f
	add	r2, r2, r0			@ running bounds
	add	r3, r3, r0
	add	r9, r9, r0
	add	r10, r10, r0
7:	ldr	r1, [r9]
	add	r1, r1, r0
	cmp	r1, r2				@ inside the zero-initialised data?
	cmphs	r3, r1
	addhi	r1, r1, r5
	str	r1, [r9], #4
	cmp	r9, r10
	blo	7b
	add	r2, r2, r5
	add	r3, r3, r5
8:	mov	r0, #0
	mov	r1, #0
	mov	r9, #0
	mov	r10, #0
	b	10f
	/* 16 bytes per step; the last may reach up to 12 bytes into the
	 * bottom of the stack, which holds nothing yet. */
9:	stmia	r2!, {r0, r1, r9, r10}
10:	cmp	r2, r3
	blo	9b

	tst	r4, #CACHES_OFF_BIT
	beq	11f
	bic	r4, r4, #CACHES_OFF_BIT
	bl	boot_caches_enable
11:
	mov	r0, r4				@ output
	mov	r1, sp				@ heap start = stack end
	add	r2, sp, #BOOT_HEAP_SIZE		@ heap end
	mov	r3, r7				@ machine number
	bl	boot_unpack_kernel

	adr	r2, boot_entry_size_word
	ldr	r3, [r2]
	add	r2, r2, r3
	read_unpacked_size r1, r2, r3
	mov	r0, r4
	add	r1, r1, r4
	bl	boot_caches_clean_range		@ the kernel reaches memory
	bl	boot_caches_disable

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	boot_jump_to_kernel
	/* Entered in HYP mode: the kernel is entered in HYP mode through the
	 * kernel-entry vectors, by a hypervisor call from here. */
	ldr	r0, boot_entry_kernel_vectors
.Lkernel_vectors_pc:
	add	r0, r0, pc
	bl	boot_hyp_call_set_vectors
	hvc	#HVC_NONE
12:	b	12b
	.size	boot_fixup_and_unpack, . - boot_fixup_and_unpack

/*
 * boot_entry_constants. Words 0-4 are link-time addresses: they give the
 * load offset and the bounds for the fix-up. The others are distances, so
 * they give running addresses directly.
 */
	.balign	4
	.global	boot_entry_constants
	.type	boot_entry_constants, %object
boot_entry_constants:
	.word	boot_entry_constants		/* 0 */
	.word	boot_zero_start			/* 1 */
	.word	boot_zero_end			/* 2 */
	.word	boot_got			/* 3 */
	.word	boot_got_end			/* 4 */
boot_entry_stack_end:
	.word	boot_stack_end - boot_entry_stack_end	/* 5 */
	.word	boot_image_end - boot_entry_stack_end	/* 6 */
boot_entry_cache_delay:
	.word	boot_zero_end + CACHE_DELAY_SPAN - (.Lcache_delay_pc + 8)	/* 7 */
boot_entry_size_word:
	.word	boot_payload_size_word - boot_entry_size_word	/* 8 */
	.size	boot_entry_constants, . - boot_entry_constants

/* Distances to routines in other sections (not part of the constants). */
boot_entry_hyp_stub_vectors:
	.word	boot_hyp_stub_vector_table - (.Lhyp_stub_vectors_pc + 8)
boot_entry_kernel_vectors:
	.word	boot_hyp_kernel_entry_vectors - (.Lkernel_vectors_pc + 8)
