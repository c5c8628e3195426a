/*
 * The payload: the kernel as one XZ stream directly followed by its
 * unpacked size as a little-endian word (the packing script appends it).
 * ZORUN_PAYLOAD names the packed file.
 */
	.section .image.payload, "a"
	.balign	4
	.global	boot_payload_start, boot_payload_size_word, boot_payload_end
boot_payload_start:
	.incbin	ZORUN_PAYLOAD
boot_payload_end:
	.set	boot_payload_size_word, boot_payload_end - 4
