/* The test payload, made by the test's build: stream, size word, CRC-32. */
	.section .rodata.payload, "a"
	.global xz_arm_payload
	.global xz_arm_payload_end
	.align	2
xz_arm_payload:
	.incbin	XZ_ARM_PAYLOAD_FILE
xz_arm_payload_end:
