# Sources of the boot decompressor, for the image build.
# Hand-written routines: their order in the image is fixed by the section
# names they use (see boot/asm.h), not by this list.
set(ZORUN_BOOT_ASM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/entry.S
  ${CMAKE_CURRENT_LIST_DIR}/hyp.S
  ${CMAKE_CURRENT_LIST_DIR}/uefi_entry.S
  ${CMAKE_CURRENT_LIST_DIR}/cache.S
)
# Compiled code (C++, reached through the address table).
set(ZORUN_BOOT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/halt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mem_start.cpp
)
