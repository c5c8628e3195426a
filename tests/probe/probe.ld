/*
 * The probe kernel, linked at 0 and run anywhere. Everything it writes
 * (its entry-state record, its variables and its 4 KiB stack) lies inside
 * the raw binary, so it uses no memory beyond its own image: the padded
 * variant's filler follows directly after it.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(probe_entry)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.boot.0.probe_entry))
    KEEP(*(.text.probe_vectors))
    *(.text.probe_guarded_reads)
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.*)
    *(.got.plt)
    *(.got)
  }
  .data : {
    /* A word of contents keeps this section in the raw binary even when
     * everything else in it is zero-initialised. */
    LONG(0x41544144)
    *(.data .data.*)
    /* Zero bytes in the binary: nothing needs clearing at run time. */
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    probe_image_end = .;
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
