/*
 * The header of a test application: an "MZ" header of nothing but that
 * signature and the offset of the PE/COFF header, then a PE32 header for 32-bit ARM with two
 * sections and no base relocations. The application is linked at 0 and
 * reaches everything relative to the program counter, so the firmware may
 * load it anywhere without adjusting a word. Sizes come from app.ld.
 */
#include "image_layout.h"

	.section .efi_app.header, "a"

	.ascii	"MZ"
	.org	0x3c, 0
	.word	app_pe_header		/* e_lfanew */

app_pe_header:
	.ascii	"PE\0\0"
	.hword	PE_MACHINE_ARM		/* Machine */
	.hword	2			/* NumberOfSections */
	.word	0, 0, 0			/* TimeDateStamp, symbol table, symbols */
	.hword	app_optional_header_end - app_optional_header	/* SizeOfOptionalHeader */
	.hword	PE_CHARACTERISTICS	/* Characteristics: relocations not stripped */

app_optional_header:
	.hword	PE_MAGIC_PE32		/* Magic */
	.byte	0, 0			/* linker version */
	.word	app_text_size		/* SizeOfCode */
	.word	app_data_size		/* SizeOfInitializedData */
	.word	0			/* SizeOfUninitializedData */
	.word	efi_app_entry		/* AddressOfEntryPoint */
	.word	app_text_start		/* BaseOfCode */
	.word	app_data_start		/* BaseOfData */
	.word	0			/* ImageBase */
	.word	PE_SECTION_ALIGNMENT	/* SectionAlignment */
	.word	PE_FILE_ALIGNMENT	/* FileAlignment */
	.hword	0, 0, 0, 0, 0, 0	/* OS, image and subsystem versions */
	.word	0			/* Win32VersionValue */
	.word	app_size_of_image	/* SizeOfImage */
	.word	app_text_start		/* SizeOfHeaders */
	.word	0			/* CheckSum */
	.hword	PE_SUBSYSTEM_EFI_APPLICATION	/* Subsystem */
	.hword	0			/* DllCharacteristics */
	.word	0, 0, 0, 0		/* stack and heap reserve/commit */
	.word	0			/* LoaderFlags */
	.word	6			/* NumberOfRvaAndSizes */
	.rept	6			/* export, import, resource, exception,
					   certificate, base relocation: none */
	.word	0, 0
	.endr
app_optional_header_end:

	.ascii	".text\0\0\0"
	.word	app_text_size		/* VirtualSize */
	.word	app_text_start		/* VirtualAddress */
	.word	app_text_size		/* SizeOfRawData */
	.word	app_text_start		/* PointerToRawData */
	.word	0, 0			/* relocations, line numbers */
	.hword	0, 0
	.word	PE_SCN_TEXT		/* Characteristics */

	.ascii	".data\0\0\0"
	.word	app_data_size
	.word	app_data_start
	.word	app_data_size
	.word	app_data_start
	.word	0, 0
	.hword	0, 0
	.word	PE_SCN_DATA
