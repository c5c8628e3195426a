/* The bare-metal XZ test at QEMU virt's kernel load address. */
ENTRY(_start)
SECTIONS
{
    . = 0x40010000;
    .text : { *(.text.start) *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data*) }
    .got : { *(.got*) }
    .bss : { *(.bss*) *(COMMON) }
    . = ALIGN(8);
    . += 0x1000;
    xz_arm_stack_top = .;
}
