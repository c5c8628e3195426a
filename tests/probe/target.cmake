# The probe kernel (the image's default payload), its padded variant and the
# loader shim, built in the cross project. Sets:
#   ZORUN_PROBE_BIN         the probe as a raw binary
#   ZORUN_PROBE_PADDED_BIN  the probe followed by ~15 MB of checked filler
#   ZORUN_PROBE_LARGE_BIN   a probe larger than the UEFI road's ordinary
#                           32 MiB reservation, claiming a bss as well
#   ZORUN_PROBE_LARGE_BSS   the bss it claims (for its image's extension table)
#   ZORUN_SHIM_BIN          the loader shim
set(ZORUN_PROBE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZORUN_PROBE_PAD_TOTAL 15000000 CACHE STRING "size in bytes of the padded probe")
find_program(ZORUN_READELF arm-none-eabi-readelf REQUIRED)

add_library(zorun_probe_objs OBJECT
  ${ZORUN_PROBE_DIR}/entry.S
  ${ZORUN_PROBE_DIR}/probe_main.cpp
  ${ZORUN_PROBE_DIR}/report.cpp
  ${ZORUN_PROBE_DIR}/entry_checks.cpp
  ${ZORUN_PROBE_DIR}/dt_check.cpp
  ${ZORUN_PROBE_DIR}/efi_check.cpp
  ${ZORUN_PROBE_DIR}/screen_check.cpp
  ${ZORUN_PROBE_DIR}/tt_check.cpp
  ${ZORUN_PROBE_DIR}/pad_check.cpp
  ${ZORUN_PROBE_DIR}/mem.cpp)
# Everything hidden, so the compiled code reaches its data relative to the
# program counter: the probe runs wherever it was unpacked, unadjusted.
target_compile_options(zorun_probe_objs PRIVATE
  $<$<COMPILE_LANGUAGE:ASM>:${ZORUN_TARGET_ASM}>
  $<$<COMPILE_LANGUAGE:CXX>:${ZORUN_TARGET_COMMON} ${ZORUN_TARGET_CXX} -O2
    -include ${ZORUN_ROOT}/include/hidden_visibility.h>)
target_include_directories(zorun_probe_objs PRIVATE ${ZORUN_ROOT} ${ZORUN_ROOT}/include
  ${ZORUN_PROBE_DIR})

add_library(zorun_shim_objs OBJECT ${ZORUN_PROBE_DIR}/shim.S)
target_compile_options(zorun_shim_objs PRIVATE ${ZORUN_TARGET_ASM})
target_include_directories(zorun_shim_objs PRIVATE ${ZORUN_ROOT} ${ZORUN_PROBE_DIR})

# zorun_probe_link(NAME OBJLIB LDSCRIPT): NAME.elf and NAME.bin, checked for
# absolute relocations. Other targets depend on these files directly (the
# image packs the probe), so the rule may run in several targets at once:
# link.py writes each file under a name of its own and renames it.
function(zorun_probe_link name objlib ldscript)
  set(elf ${CMAKE_BINARY_DIR}/${name}.elf)
  set(bin ${CMAKE_BINARY_DIR}/${name}.bin)
  add_custom_command(OUTPUT ${elf} ${bin}
    COMMAND ${ZORUN_PYTHON} ${ZORUN_PROBE_DIR}/link.py ${ZORUN_LD} ${ZORUN_READELF}
            ${CMAKE_OBJCOPY} ${ldscript} ${CMAKE_BINARY_DIR}/${name} $<TARGET_OBJECTS:${objlib}>
    DEPENDS $<TARGET_OBJECTS:${objlib}> ${objlib} ${ldscript}
            ${ZORUN_PROBE_DIR}/link.py ${ZORUN_PROBE_DIR}/check_pic.py
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.bin")
  add_custom_target(${name} ALL DEPENDS ${bin})
endfunction()

zorun_probe_link(probe zorun_probe_objs ${ZORUN_PROBE_DIR}/probe.ld)
zorun_probe_link(shim zorun_shim_objs ${ZORUN_PROBE_DIR}/shim.ld)
set(ZORUN_PROBE_BIN ${CMAKE_BINARY_DIR}/probe.bin)
set(ZORUN_SHIM_BIN ${CMAKE_BINARY_DIR}/shim.bin)

set(ZORUN_PROBE_PADDED_BIN ${CMAKE_BINARY_DIR}/probe-padded.bin)
add_custom_command(OUTPUT ${ZORUN_PROBE_PADDED_BIN}
  COMMAND ${ZORUN_PYTHON} ${ZORUN_PROBE_DIR}/make_padded.py ${ZORUN_PROBE_BIN}
          ${ZORUN_PROBE_PADDED_BIN} ${ZORUN_PROBE_PAD_TOTAL}
  DEPENDS ${ZORUN_PROBE_BIN} ${ZORUN_PROBE_DIR}/make_padded.py
  COMMENT "Padding the probe to ${ZORUN_PROBE_PAD_TOTAL} bytes")
add_custom_target(probe_padded ALL DEPENDS ${ZORUN_PROBE_PADDED_BIN})
add_dependencies(probe_padded probe)

# Larger than 32 MiB - 0x5000 with or without its bss, and over the next
# 2 MiB step only with it: the UEFI road must count both. Checked filler
# for its first 4 MB, then zero bytes (which pack in a second; filler of
# this size would take the compressor most of a minute).
set(ZORUN_PROBE_LARGE_BIN ${CMAKE_BINARY_DIR}/probe-large.bin)
set(ZORUN_PROBE_LARGE_BSS 0x100000)
add_custom_command(OUTPUT ${ZORUN_PROBE_LARGE_BIN}
  COMMAND ${ZORUN_PYTHON} ${ZORUN_PROBE_DIR}/make_padded.py ${ZORUN_PROBE_BIN}
          ${ZORUN_PROBE_LARGE_BIN} 37000000 --filler 4000000 --bss ${ZORUN_PROBE_LARGE_BSS}
  DEPENDS ${ZORUN_PROBE_BIN} ${ZORUN_PROBE_DIR}/make_padded.py
  COMMENT "Padding the probe to 37000000 bytes")
add_custom_target(probe_large ALL DEPENDS ${ZORUN_PROBE_LARGE_BIN})
add_dependencies(probe_large probe)
