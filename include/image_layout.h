/*
 * Constants of the image's layout, shared by the assembly, the linker
 * script's users, the compiled code and the host tests. Plain #defines so
 * that assembly can use them too.
 */
#ifndef ZORUN_IMAGE_LAYOUT_H
#define ZORUN_IMAGE_LAYOUT_H

/* Boot header (first 64 bytes). */
#define BOOT_IMAGE_MAGIC        0x016f2818
#define BOOT_IMAGE_ENDIAN_WORD  0x04030201
#define BOOT_IMAGE_EXT_MARKER   0x45454545
#define BOOT_IMAGE_HEADER_SIZE  0x40

/* Extension table: one "KLSZ" entry of six words, then a 0 terminator.
 * Word 3 is the kernel's zero-initialised size, which the UEFI stub reads
 * to size the kernel's reservation. */
#define BOOT_EXT_TAG_KLSZ       0x5a534c4b
#define BOOT_EXT_KERNEL_BSS_WORD 3

/* Memory layout around the kernel and the decompressor. */
#define BOOT_KERNEL_OFFSET      0x8000    /* kernel = RAM start + this */
#define BOOT_STACK_SIZE         0x1000
#define BOOT_HEAP_SIZE          0x10000
#define BOOT_GOT_WORDS          10
#define BOOT_ZERO_DATA_SIZE     1048
#define BOOT_TEXT_START         0x1000

/* PE/COFF header (at offset 0x40). */
#define PE_MACHINE_ARM               0x01c2
#define PE_CHARACTERISTICS           0x0306
#define PE_MAGIC_PE32                0x010b
#define PE_SECTION_ALIGNMENT         0x1000
#define PE_FILE_ALIGNMENT            0x200
#define PE_SIZE_OF_HEADERS           0x1000
#define PE_SUBSYSTEM_EFI_APPLICATION 10
#define PE_SCN_TEXT                  0x60000020
#define PE_SCN_DATA                  0xc0000040

#endif
