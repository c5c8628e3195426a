# Sources of the boot decompressor, for the image build.
# Hand-written routines: their order in the image is fixed by the section
# names they use (see boot/asm.h), not by this list.
set(ZORUN_BOOT_ASM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/entry.S
  ${CMAKE_CURRENT_LIST_DIR}/hyp.S
  ${CMAKE_CURRENT_LIST_DIR}/uefi_entry.S
  ${CMAKE_CURRENT_LIST_DIR}/cache.S
)
# Compiled code that the UEFI stub calls too (no global data, everything
# relative to the program counter; its header is in include/).
set(ZORUN_BOOT_SHARED_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fdt_structure.cpp
)
# Compiled code (C++, reached through the address table).
set(ZORUN_BOOT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/halt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mem_start.cpp
  ${ZORUN_BOOT_SHARED_SOURCES}
)
