/*
 * The running addresses of the image's own bounds, for the UEFI stub: its
 * first byte, the end of its loaded bytes, the decompressor's stack end
 * and heap limit; and of the two words that give the kernel's extent (the
 * payload's unpacked-size word, the extension table), from which the stub
 * sizes the kernel's reservation. The heap lies beyond the image's loaded
 * size; the stub keeps its pages clear before it allocates anything, or
 * copies the whole stretch from the first byte to the heap limit into a
 * block of its own.
 * Plain AAPCS functions returning the address in r0, each found relative
 * to the program counter (the image runs wherever the firmware loaded it,
 * or in such a copy, and nothing has adjusted its addresses yet); host
 * tests supply their own.
 */
#include "boot/asm.h"

/*
 * image_address order, name, symbol: a function `name` that returns the
 * running address of the image's `symbol`.
 * In: nothing. Out: r0 the address. Clobbers nothing else.
 */
.macro	image_address order, name, symbol
func \order, \name
	ldr	r0, 2f
1:	add	r0, r0, pc
	ret_lr
2:	.word	\symbol - (1b + 8)
endfunc \name
.endm

/* The image's first byte. */
image_address 91, stub_image_start, boot_image_start
/* The first byte beyond its loaded bytes, where the zero-initialised data
 * begins. */
image_address 91, stub_image_loaded_end, boot_image_end
/* Its stack end, where the decompressor's heap begins. */
image_address 91, stub_image_stack_end, boot_stack_end
/* The first byte beyond the decompressor's heap. */
image_address 91, stub_image_heap_limit, boot_heap_limit
/* The payload's unpacked-size word (at any alignment). */
image_address 91, stub_image_kernel_size_word, boot_payload_size_word
/* The extension table, whose word 3 is the kernel's zero-initialised
 * size. */
image_address 91, stub_image_extension_table, boot_image_extension_table
