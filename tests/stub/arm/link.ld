/* The formatter's ARM test program, run by QEMU at its link address in the
 * RAM of -M virt. */
ENTRY(arm_test_start)
SECTIONS
{
  . = 0x40010000;
  .text : { *(.text.boot.0.*) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.got*) }
  . = ALIGN(8);
  .bss : {
    arm_test_bss_start = .;
    *(.bss*) *(COMMON)
    . = ALIGN(4);
    arm_test_bss_end = .;
  }
  . = ALIGN(8) + 0x4000;
  arm_test_stack_top = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
