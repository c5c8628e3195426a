/*
 * Start of the processor-state test program: linked at 0, placed anywhere
 * by QEMU's generic loader and started there in the mode the machine
 * starts in, MMU off. Its stack lies inside the program.
 */
#include "boot/asm.h"

#define SEMIHOSTING_SVC		0x123456
#define SYS_EXIT		0x18

/*
 * cpu_arm_start: sets the stack, runs cpu_arm_main and ends the emulation
 * with the exit reason it returns.
 *   in: nothing used. out: never returns.
 */
func 0, cpu_arm_start
	ldr	r0, .Lstack_distance
.Lstack_pc:
	add	sp, r0, pc
	bl	cpu_arm_main
	mov	r1, r0
	mov	r0, #SYS_EXIT
	svc	#SEMIHOSTING_SVC
	b	.
.Lstack_distance:
	.word	cpu_arm_stack_top - (.Lstack_pc + 8)
endfunc cpu_arm_start
