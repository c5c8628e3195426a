# Sources of the UEFI boot stub, for the image build. Host tests take the
# compiled sources; the hand-written register reads, the image's own
# bounds and the step into a copy of the image are the image's alone (the
# fake firmware's processor replaces them).
set(ZORUN_STUB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_integer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmdline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cpu_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tpm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/initrd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graphics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_seed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secure_boot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pci.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit.cpp
)
set(ZORUN_STUB_ASM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cpu_regs.S
  ${CMAKE_CURRENT_LIST_DIR}/image_bounds.S
  ${CMAKE_CURRENT_LIST_DIR}/copy_call.S
)
