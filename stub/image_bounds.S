/*
 * The running addresses of the decompressor's stack end and heap limit,
 * for the UEFI stub: the heap lies beyond the image's loaded size, and the
 * stub keeps its pages clear before it allocates anything. Plain AAPCS
 * functions returning the address in r0, each found relative to the
 * program counter (the image runs wherever the firmware loaded it, and
 * nothing has adjusted its addresses yet); host tests supply their own.
 */
#include "boot/asm.h"

/*
 * stub_image_stack_end: the running address of the image's stack end,
 * where the decompressor's heap begins.
 * In: nothing. Out: r0 the address. Clobbers nothing else.
 */
func 91, stub_image_stack_end
	ldr	r0, .Lstack_end_distance
.Lstack_end_pc:
	add	r0, r0, pc
	ret_lr
.Lstack_end_distance:
	.word	boot_stack_end - (.Lstack_end_pc + 8)
endfunc stub_image_stack_end

/*
 * stub_image_heap_limit: the running address of the first byte beyond the
 * decompressor's heap.
 * In: nothing. Out: r0 the address. Clobbers nothing else.
 */
func 91, stub_image_heap_limit
	ldr	r0, .Lheap_limit_distance
.Lheap_limit_pc:
	add	r0, r0, pc
	ret_lr
.Lheap_limit_distance:
	.word	boot_heap_limit - (.Lheap_limit_pc + 8)
endfunc stub_image_heap_limit
