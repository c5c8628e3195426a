/* The loader shim: linked at 0, runs anywhere. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(shim_start)
SECTIONS
{
  . = 0;
  .text : { KEEP(*(.text.boot.0.shim_start)) KEEP(*(.text.boot.0.shim_monitor_svc)) *(.text .text.*) }
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) *(.note*) }
}
