/*
 * Entry of the bare-metal XZ decoder test: a stack, then xz_arm_main; the
 * result leaves through semihosting (the test runs under QEMU).
 */
	.syntax unified
	.arm
	.section .text.start, "ax"
	.global _start
_start:
	ldr	sp, =xz_arm_stack_top
	bl	xz_arm_main
	/* SYS_EXIT with ADP_Stopped_ApplicationExit; r0 from main: status. */
	mov	r2, r0
	ldr	r1, =xz_arm_exit_block
	str	r2, [r1, #4]
	mov	r0, #0x18
	svc	0x123456
1:	b	1b

	.section .data.exit, "aw"
	.align	2
xz_arm_exit_block:
	.word	0x20026
	.word	0
