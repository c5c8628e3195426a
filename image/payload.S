/*
 * The payload: the kernel as one XZ stream directly followed by its
 * unpacked size as a little-endian word (the packing script appends it).
 * ZORUN_PAYLOAD names the packed file; ZORUN_KERNEL_BSS_SIZE is that
 * kernel's zero-initialised size, from its build, which the extension
 * table publishes as boot_kernel_bss_size.
 */
	.section .image.payload, "a"
	.balign	4
	.global	boot_payload_start, boot_payload_size_word, boot_payload_end
boot_payload_start:
	.incbin	ZORUN_PAYLOAD
boot_payload_end:
	.set	boot_payload_size_word, boot_payload_end - 4

	.global	boot_kernel_bss_size
	.set	boot_kernel_bss_size, ZORUN_KERNEL_BSS_SIZE
