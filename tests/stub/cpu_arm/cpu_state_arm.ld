/* The processor-state test program: linked at 0, runs anywhere. Its
 * variables and stack lie inside the raw binary. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(cpu_arm_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.boot.0.cpu_arm_start))
    KEEP(*(SORT_BY_NAME(.text.boot.*)))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.*)
    *(.got.plt)
    *(.got)
  }
  .data : {
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    . += 0x2000;
    cpu_arm_stack_top = .;
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
