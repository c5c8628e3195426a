/*
 * rt_fdt_stack_guard_set: stores the running address of __stack_chk_guard
 * in rt_fdt_stack_guard_ref, the word through which the device-tree library
 * reads its stack canary (see image/patch-libfdt.py).
 *
 * libfdt runs before the address-table fix-up on both roads (the RAM-start
 * search; the whole UEFI stub), so the word cannot be a link-time address
 * that something adjusts later: whoever runs libfdt first calls this once
 * the image is where it will run. Both addresses are taken relative to the
 * program counter, so a second call, or a call in a moved copy, is harmless,
 * and the fix-up never touches the word.
 *
 * In: nothing. Out: nothing. Clobbers r0, r1. No stack. AAPCS-callable.
 */
	.syntax	unified
	.arm

	.section .data.rt_fdt_stack_guard_ref, "aw", %progbits
	.balign	4
	.global	rt_fdt_stack_guard_ref
	.hidden	rt_fdt_stack_guard_ref
	.type	rt_fdt_stack_guard_ref, %object
rt_fdt_stack_guard_ref:
	.word	0			/* not set yet */
	.size	rt_fdt_stack_guard_ref, 4

	.section .text.rt_fdt_stack_guard_set, "ax", %progbits
	.balign	4
	.global	rt_fdt_stack_guard_set
	.type	rt_fdt_stack_guard_set, %function
rt_fdt_stack_guard_set:
	ldr	r0, 3f
1:	add	r0, r0, pc			@ running address of the reference word
	ldr	r1, 4f
2:	add	r1, r1, pc			@ running address of the guard
	str	r1, [r0]
	mov	pc, lr
3:	.word	rt_fdt_stack_guard_ref - (1b + 8)
4:	.word	__stack_chk_guard - (2b + 8)
	.size	rt_fdt_stack_guard_set, . - rt_fdt_stack_guard_set
