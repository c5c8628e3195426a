/*
 * The running addresses of the image's own bounds, for the UEFI stub: its
 * first byte, the end of its loaded bytes, the decompressor's stack end
 * and heap limit. The heap lies beyond the image's loaded size; the stub
 * keeps its pages clear before it allocates anything, or copies the whole
 * stretch from the first byte to the heap limit into a block of its own.
 * Plain AAPCS functions returning the address in r0, each found relative
 * to the program counter (the image runs wherever the firmware loaded it,
 * or in such a copy, and nothing has adjusted its addresses yet); host
 * tests supply their own.
 */
#include "boot/asm.h"

/*
 * stub_image_start: the running address of the image's first byte.
 * In: nothing. Out: r0 the address. Clobbers nothing else.
 */
func 91, stub_image_start
	ldr	r0, .Lstart_distance
.Lstart_pc:
	add	r0, r0, pc
	ret_lr
.Lstart_distance:
	.word	boot_image_start - (.Lstart_pc + 8)
endfunc stub_image_start

/*
 * stub_image_loaded_end: the running address of the first byte beyond the
 * image's loaded bytes, where the zero-initialised data begins.
 * In: nothing. Out: r0 the address. Clobbers nothing else.
 */
func 91, stub_image_loaded_end
	ldr	r0, .Lloaded_end_distance
.Lloaded_end_pc:
	add	r0, r0, pc
	ret_lr
.Lloaded_end_distance:
	.word	boot_image_end - (.Lloaded_end_pc + 8)
endfunc stub_image_loaded_end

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
