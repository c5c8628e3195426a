/*
 * Assembly helpers for the hand-written routines.
 *
 * func/endfunc give each routine its own section (so the linker script can
 * order the families), alignment, ELF type and size. Sections are named
 * .text.boot.<order>.<name>: the linker script sorts them by name, so the
 * order key fixes where a family lies in the image.
 */
#ifndef ZORUN_BOOT_ASM_H
#define ZORUN_BOOT_ASM_H

#ifdef __ASSEMBLER__

	.syntax	unified
	.arm
	.arch	armv7-a
	.arch_extension sec
	.arch_extension virt

/* A routine in its own section: func <order key>, <name>. */
.macro	func order, name, align=2
	.section .text.boot.\order\().\name, "ax", %progbits
	.balign	(1 << \align)
	.global	\name
	.type	\name, %function
\name:
.endm

/* A routine that continues the section of the routine before it (for code
 * that must lie in one stretch in a fixed order). */
.macro	func_here name, align=2
	.balign	(1 << \align)
	.global	\name
	.type	\name, %function
\name:
.endm

.macro	endfunc name
	.size	\name, . - \name
.endm

/* A 32-byte aligned table of eight exception vectors. */
.macro	vector_table name
	.balign	32
	.global	\name
	.type	\name, %function
\name:
.endm

/* Return on every processor family: ARMv4 has no BX. */
.macro	ret_lr
	mov	pc, lr
.endm

#endif /* __ASSEMBLER__ */
#endif
