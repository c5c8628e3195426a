# Compiler flags for code that runs inside the image (and the probe kernel).
#
# The floor of the compiled code is ARMv5TE A32: the device-tree library
# archive is built for it. Enums are 32 bits wide, as UEFI and that library
# expect. Everything is position independent (-fpic): the
# image is linked at 0 and runs wherever it was loaded. Nothing may use
# hosted library calls, exceptions, RTTI or global constructors.
set(ZORUN_TARGET_COMMON
  -marm -march=armv5te -mfloat-abi=soft
  -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
  -fno-short-enums
  -fpic -fno-plt -fno-common -fno-stack-protector
  -ffunction-sections -fdata-sections
  -fstack-usage
  -Wall -Wextra
)
set(ZORUN_TARGET_CXX
  -std=gnu++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -fno-asynchronous-unwind-tables -fno-unwind-tables
)
# Hand-written routines are assembled for ARMv7-A with the virtualization
# extensions so that every instruction of every processor family can be
# named; each routine only executes what its processor has.
set(ZORUN_TARGET_ASM -marm -march=armv7-a -mfloat-abi=soft)

# Compiled code of the boot decompressor (and the XZ decoder): its globals
# are reached through the address table that the entry code adjusts, which
# is what -fpic with default visibility gives.
set(ZORUN_BOOT_CFLAGS ${ZORUN_TARGET_COMMON} -Os)

# Compiled code of the UEFI boot stub: everything reached relative to the
# program counter (hidden visibility, also for declarations, through the
# forced include), and no zero-initialised section: the stub's variables
# live in .data, the zero-initialised data belongs to the decompressor.
set(ZORUN_STUB_CFLAGS ${ZORUN_TARGET_COMMON} -Os
  -fno-zero-initialized-in-bss
  -include ${ZORUN_ROOT}/include/hidden_visibility.h)
