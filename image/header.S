/*
 * The first 0x1000 bytes of the image: the 64-byte boot header that plain
 * boot loaders read and jump into, and the PE/COFF header that makes the
 * same file a UEFI application. Every value that depends on the code or
 * payload size comes from the linker script.
 */
#include "image_layout.h"

	.section .image.header, "ax"
	.arm

/* Boot header. The first nine words run as code: two identical EORs that
 * together leave r5 and the flags alone (their first bytes spell "MZ", the
 * signature a PE/COFF file begins with), six no-ops, and the branch into
 * the decompressor. */
	.global boot_image_header
boot_image_header:
	.word	0xe2255a4d		/* eor r5, r5, #0x4d000: "MZ" */
	.word	0xe2255a4d		/* the same again: r5 unchanged */
	.rept	6
	.word	0xe1a00000		/* mov r0, r0 */
	.endr
	b	boot_entry		/* 0x20 */
	.word	BOOT_IMAGE_MAGIC	/* 0x24 */
	.word	0			/* 0x28: linked for address 0, runs anywhere */
	.word	boot_image_end		/* 0x2c: loaded size */
	.word	BOOT_IMAGE_ENDIAN_WORD	/* 0x30 */
	.word	BOOT_IMAGE_EXT_MARKER	/* 0x34 */
	.word	boot_image_extension_table	/* 0x38 */
	.word	stub_pe_header		/* 0x3c: e_lfanew */

/* PE/COFF header (32-bit ARM, EFI application, no relocations). */
	.global stub_pe_header
stub_pe_header:
	.ascii	"PE\0\0"
	.hword	PE_MACHINE_ARM		/* Machine */
	.hword	2			/* NumberOfSections */
	.word	0			/* TimeDateStamp */
	.word	0			/* PointerToSymbolTable */
	.word	0			/* NumberOfSymbols */
	.hword	pe_optional_header_end - pe_optional_header	/* SizeOfOptionalHeader */
	.hword	PE_CHARACTERISTICS	/* Characteristics */

pe_optional_header:
	.hword	PE_MAGIC_PE32		/* Magic */
	.byte	0x02			/* MajorLinkerVersion */
	.byte	0x14			/* MinorLinkerVersion */
	.word	boot_text_size		/* SizeOfCode */
	.word	boot_data_virtual_size	/* SizeOfInitializedData */
	.word	0			/* SizeOfUninitializedData */
	.word	stub_image_entry	/* AddressOfEntryPoint */
	.word	boot_text_start		/* BaseOfCode */
	.word	boot_data_start		/* BaseOfData */
	.word	0			/* ImageBase */
	.word	PE_SECTION_ALIGNMENT	/* SectionAlignment */
	.word	PE_FILE_ALIGNMENT	/* FileAlignment */
	.hword	0, 0			/* OperatingSystemVersion */
	.hword	3, 0			/* ImageVersion */
	.hword	0, 0			/* SubsystemVersion */
	.word	0			/* Win32VersionValue */
	.word	boot_size_of_image	/* SizeOfImage */
	.word	PE_SIZE_OF_HEADERS	/* SizeOfHeaders */
	.word	0			/* CheckSum */
	.hword	PE_SUBSYSTEM_EFI_APPLICATION	/* Subsystem */
	.hword	0			/* DllCharacteristics */
	.word	0, 0, 0, 0		/* stack and heap reserve/commit */
	.word	0			/* LoaderFlags */
	.word	(pe_data_directories_end - pe_data_directories) / 8	/* NumberOfRvaAndSizes */
pe_data_directories:
	.rept	6			/* export, import, resource, exception,
					   certificate, base relocation: none */
	.word	0, 0
	.endr
pe_data_directories_end:
pe_optional_header_end:

pe_section_table:
	.ascii	".text\0\0\0"
	.word	boot_text_size		/* VirtualSize */
	.word	boot_text_start		/* VirtualAddress */
	.word	boot_text_size		/* SizeOfRawData */
	.word	boot_text_start		/* PointerToRawData */
	.word	0, 0			/* PointerToRelocations, PointerToLinenumbers */
	.hword	0, 0			/* NumberOfRelocations, NumberOfLinenumbers */
	.word	PE_SCN_TEXT		/* Characteristics */

	.ascii	".data\0\0\0"
	.word	boot_data_virtual_size	/* VirtualSize */
	.word	boot_data_start		/* VirtualAddress */
	.word	boot_data_raw_size	/* SizeOfRawData */
	.word	boot_data_start		/* PointerToRawData */
	.word	0, 0
	.hword	0, 0
	.word	PE_SCN_DATA		/* Characteristics */

	.word	0xe320f000, 0xe320f000	/* A32 NOPs; nothing runs or reads them */
pe_header_end:
	.if	pe_header_end - stub_pe_header != 256
	.error	"the PE/COFF header must be 256 bytes"
	.endif

/* The extension table, read only by outside boot loaders. */
	.section .image.extension_table, "a"
	.balign	4
	.global	boot_image_extension_table
boot_image_extension_table:
	.word	6			/* words in this entry */
	.word	BOOT_EXT_TAG_KLSZ	/* "KLSZ" */
	.word	boot_payload_size_word	/* offset of the unpacked-size word */
	.word	boot_kernel_bss_size	/* the kernel's zero-initialised size */
	.word	BOOT_KERNEL_OFFSET	/* kernel offset from the RAM start */
	.word	BOOT_HEAP_SIZE		/* decompressor heap */
	.word	0			/* end of the list */
