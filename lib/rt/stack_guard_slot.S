/*
 * rt_stack_guard_slot_set: points the device-tree library's stack-guard
 * address slot at the running __stack_chk_guard.
 *
 * Every instrumented libfdt function loads the guard's address from a slot
 * of the address table. Nothing adjusts that slot: the fix-up only touches
 * the decompressor's ten words in front of it, and libfdt runs before the
 * fix-up on both roads (RAM-start search; the whole UEFI stub). So whoever
 * runs libfdt first calls this, once the image is where it will run.
 * Writing the running address (rather than adding the load offset) makes a
 * second call harmless.
 *
 * This object must be linked after the library, so that the library's own
 * references allocate the slot behind the decompressor's words.
 *
 * In: nothing. Out: nothing. Clobbers r0, r1. No stack. AAPCS-callable.
 */
	.syntax	unified
	.arm
	.section .text.rt_stack_guard_slot_set, "ax", %progbits
	.balign	4
	.global	rt_stack_guard_slot_set
	.type	rt_stack_guard_slot_set, %function
rt_stack_guard_slot_set:
	ldr	r0, 3f
1:	add	r0, r0, pc			@ running base of the address table
	ldr	r1, 4f
	add	r0, r0, r1			@ running address of the slot
	ldr	r1, 5f
2:	add	r1, r1, pc			@ running address of the guard
	str	r1, [r0]
	mov	pc, lr
3:	.word	_GLOBAL_OFFSET_TABLE_ - (1b + 8)
4:	.word	__stack_chk_guard(GOT)
5:	.word	__stack_chk_guard - (2b + 8)
	.size	rt_stack_guard_slot_set, . - rt_stack_guard_slot_set
