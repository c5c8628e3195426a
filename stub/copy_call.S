/*
 * The step into a copy of the image: when someone else's memory lies
 * behind the image, where the decompressor's heap would be, the stub
 * copies the image into a block that holds the heap too and goes on there.
 *
 * The copy was written through the data cache (the firmware runs with the
 * MMU and caches on), so before any of it runs its code is cleaned to the
 * point of unification and the instruction cache and branch predictor are
 * invalidated. UEFI on 32-bit ARM means ARMv7: its operations and barrier
 * instructions are used as such. Every address is the running one (found
 * relative to the program counter) plus the copy's offset.
 */
#include "boot/asm.h"
#include "boot/cp15.h"

#define V7_LINE_UNIT		4		/* bytes per word of CTR.DminLine */

/*
 * stub_call_in_copy: makes the copy's code visible to instruction fetch
 * and calls the copy's stub_boot_in_copy. AAPCS-callable.
 * In:  r0 offset of the copy from the running image (modulo 2^32), r1 the
 *      image handle.
 * Out: r0 the continuation's status (it returns only when the boot fails).
 * Keeps r4-r11 and sp; clobbers r1-r3, r12, lr, flags.
 */
func 92, stub_call_in_copy
	push	{r4, r5, r6, lr}		@ 8-byte aligned for the call
	mov	r4, r0				@ offset
	mov	r5, r1				@ image handle

	/* The copy's code: from the start of .text to the extension table,
	 * which follows the code directly. */
	ldr	r0, .Lcode_start_distance
.Lcode_start_pc:
	add	r0, r0, pc
	add	r0, r0, r4
	ldr	r1, .Lcode_end_distance
.Lcode_end_pc:
	add	r1, r1, pc
	add	r1, r1, r4

	read_cp15 r2, CP15_CTR
	mov	r2, r2, lsr #CTR_DMINLINE_SHIFT
	and	r2, r2, #CTR_DMINLINE_MASK
	mov	r3, #V7_LINE_UNIT
	mov	r3, r3, lsl r2			@ smallest data line, bytes
	sub	r2, r3, #1
	bic	r0, r0, r2			@ first line
1:	write_cp15 r0, CP15_DCCMVAU
	add	r0, r0, r3
	cmp	r0, r1
	blo	1b
	dsb
	mov	r0, #0
	write_cp15 r0, CP15_ICIALLU
	write_cp15 r0, CP15_BPIALL
	dsb
	isb

	ldr	r2, .Lcontinue_distance
.Lcontinue_pc:
	add	r2, r2, pc
	add	r2, r2, r4
	mov	r0, r5
	blx	r2
	pop	{r4, r5, r6, pc}

.Lcode_start_distance:
	.word	boot_text_start - (.Lcode_start_pc + 8)
.Lcode_end_distance:
	.word	boot_image_extension_table - (.Lcode_end_pc + 8)
.Lcontinue_distance:
	.word	stub_boot_in_copy - (.Lcontinue_pc + 8)
endfunc stub_call_in_copy
