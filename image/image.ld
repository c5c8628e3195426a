/*
 * Layout of the boot image. Linked at 0, it runs at any address that is a
 * multiple of 32; offsets are file offsets and link addresses at once.
 *
 *   0x0000  boot header (64 bytes) and PE/COFF header, zero to 0x1000
 *   0x1000  .text: hand-written decompressor routines (raw entry first),
 *           compiled code, extension table, read-only data, payload
 *           (XZ stream + unpacked-size word), zero fill to 4 KiB
 *   .data   address table (boot_got), the stub's variables, the linker's
 *           .got.plt (zero), zero fill to a multiple of 512: the end of the
 *           file and of the loaded image
 *   .bss    zero-initialised data of the decompressor (not in the file),
 *           then the 4 KiB stack; the 64 KiB heap lies above the stack end
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_start)

BOOT_STACK_SIZE = 0x1000;
BOOT_HEAP_SIZE = 0x10000;

SECTIONS
{
  . = 0;
  .text : {
    boot_image_start = .;
    KEEP(*(.image.header))
    . = 0x1000;
    boot_text_start = .;
    /* The raw entry must be the first instruction at 0x1000. */
    KEEP(*(.text.boot_entry))
    /* Hand-written routines, in the order their files give. */
    KEEP(*(SORT_BY_NAME(.text.boot.*)))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    . = ALIGN(4);
    KEEP(*(.image.extension_table))
    *(.rodata .rodata.*)
    . = ALIGN(4);
    KEEP(*(.image.payload))
    . = ALIGN(0x1000);
    boot_text_end = .;
  }

  .data : {
    boot_data_start = .;
    boot_got = .;
    *(.got)
    boot_got_table_end = .;
    *(.data .data.*)
    /* The linker's three reserved words (zero, never written): only the
     * origin that address-table offsets count from. Here, after the
     * variables, it separates nothing the layout keeps together. */
    *(.got.plt)
    . = ALIGN(0x200);
    boot_image_end = .;
  }

  /* The decompressor's zero-initialised data, in a fixed order. */
  .bss (NOLOAD) : {
    boot_zero_start = .;
    *(.bss.boot_heap_end)
    *(.bss.boot_heap_start)
    *(.bss.boot_output_address)
    *(.bss.boot_machine_number)
    *(.bss.xz_crc32_table)
    *(.bss.boot_heap_live_blocks)
    *(.bss.boot_heap_cursor)
    boot_zero_known_end = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    boot_zero_end = .;
    . += BOOT_STACK_SIZE;
    boot_stack_end = .;
  }

  /* Values the headers are computed from. */
  boot_text_size = boot_text_end - boot_text_start;
  boot_data_raw_size = boot_image_end - boot_data_start;
  boot_data_virtual_size = ALIGN(boot_stack_end - boot_data_start, 0x200);
  boot_size_of_image = boot_data_start + boot_data_virtual_size;
  boot_heap_limit = boot_stack_end + BOOT_HEAP_SIZE;

  /DISCARD/ : {
    *(.ARM.exidx* .ARM.extab* .eh_frame* .comment .note* .ARM.attributes)
    *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash .rel.dyn .rela.dyn)
  }

  /* The fix-up adjusts exactly the decompressor's ten words; nothing else
   * may be reached through the address table. */
  boot_got_end = boot_got + 40;
  ASSERT(boot_got_table_end == boot_got_end,
         "the address table must hold exactly the decompressor's ten words")
  ASSERT(boot_zero_known_end == boot_zero_end,
         "only the decompressor's seven variables may be zero-initialised")
  ASSERT(boot_zero_end - boot_zero_start == 1048, "zero-initialised data must be 1048 bytes")
}
