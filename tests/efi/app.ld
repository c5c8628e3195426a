/*
 * Layout of a test application, linked at 0 (file offsets and relative
 * virtual addresses are the same numbers):
 *
 *   0x0000  PE/COFF header
 *   0x1000  .text: code, read-only data, the address-table base
 *   .data   variables, zero-initialised ones included (the file holds their
 *           zeros: nothing clears memory at run time), to a page boundary
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(efi_app_entry)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.efi_app.header))
    . = 0x1000;
    app_text_start = .;
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.*)
    *(.got.plt)
    *(.got)
    . = ALIGN(0x1000);
    app_text_end = .;
  }
  .data : {
    app_data_start = .;
    /* A word of contents keeps the section in the file even when all of
     * it is zero-initialised. */
    LONG(0x41544144)
    *(.data .data.*)
    *(.bss .bss.* COMMON)
    . = ALIGN(0x1000);
    app_data_end = .;
  }
  app_text_size = app_text_end - app_text_start;
  app_data_size = app_data_end - app_data_start;
  app_size_of_image = app_data_end;

  /DISCARD/ : {
    *(.ARM.exidx* .ARM.extab* .eh_frame* .comment .note* .ARM.attributes)
    *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash .rel.dyn .rela.dyn)
  }
}
