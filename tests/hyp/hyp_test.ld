/* The hypervisor-stub test program: linked at 0, runs anywhere (QEMU's
 * generic loader places it and starts it in HYP mode). Its stack and
 * variables lie inside the raw binary. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(hyp_test_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.boot.0.hyp_test_start))
    KEEP(*(SORT_BY_NAME(.text.boot.*)))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.*)
    *(.got.plt)
    *(.got)
  }
  .data : {
    LONG(0x41544144)
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
