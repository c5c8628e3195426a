/*
 * Start and semihosting calls of the formatter's ARM test program. It runs
 * at its link address under QEMU (-kernel with the ELF file), in the mode
 * QEMU starts it in, with the MMU off.
 */
#include "boot/asm.h"

#define SEMIHOSTING_SVC       0x123456
#define SYS_WRITE0            0x04
#define SYS_EXIT              0x18
#define ADP_STOPPED_EXIT      0x20026   /* QEMU exits with status 0 */
#define ADP_STOPPED_ERROR     0x20023   /* QEMU exits with status 1 */

/*
 * arm_test_start: sets the stack, clears the zero-initialised data, runs
 * arm_test_main and ends the emulation with its verdict.
 *   in: nothing used. out: never returns.
 */
func 0, arm_test_start
	ldr	sp, =arm_test_stack_top
	ldr	r0, =arm_test_bss_start
	ldr	r1, =arm_test_bss_end
	mov	r2, #0
1:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	1b
	bl	arm_test_main
	cmp	r0, #0
	ldreq	r1, =ADP_STOPPED_EXIT
	ldrne	r1, =ADP_STOPPED_ERROR
	mov	r0, #SYS_EXIT
	svc	#SEMIHOSTING_SVC
2:	b	2b
endfunc arm_test_start

/*
 * arm_test_write: writes a NUL-terminated text to the semihosting console.
 *   in: r0 text. out: nothing. clobbers: r0-r3, ip.
 */
func 1, arm_test_write
	push	{r4, lr}
	mov	r1, r0
	mov	r0, #SYS_WRITE0
	svc	#SEMIHOSTING_SVC
	pop	{r4, pc}
endfunc arm_test_write

	.ltorg
