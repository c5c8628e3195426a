# EFI test applications, built in the cross project with the image's
# compiler and flags. Each is linked at 0 with its own PE/COFF header
# (tests/efi/pe_header.S, tests/efi/app.ld) and no relocations: it reaches
# everything relative to the program counter, so the firmware can load it
# anywhere; the link fails on an absolute relocation.
#
#   zorun_efi_app(NAME SOURCES...)  ->  NAME.efi (and NAME.elf, NAME.map)
#
# The sources define efi_app_main (tests/efi/app.h); the shared entry,
# console and option helpers and the string functions come with every app.
set(ZORUN_EFI_APP_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(zorun_efi_app_common OBJECT
  ${ZORUN_EFI_APP_DIR}/pe_header.S
  ${ZORUN_EFI_APP_DIR}/app.cpp
  ${ZORUN_ROOT}/lib/rt/string.cpp)

function(zorun_efi_app_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:ASM>:${ZORUN_TARGET_ASM}>
    $<$<COMPILE_LANGUAGE:CXX>:${ZORUN_TARGET_COMMON} ${ZORUN_TARGET_CXX} -Os
      -include ${ZORUN_ROOT}/include/hidden_visibility.h>)
  target_include_directories(${target} PRIVATE ${ZORUN_ROOT} ${ZORUN_ROOT}/include
    ${ZORUN_EFI_APP_DIR})
endfunction()
zorun_efi_app_flags(zorun_efi_app_common)

function(zorun_efi_app name)
  add_library(${name}_objs OBJECT ${ARGN})
  zorun_efi_app_flags(${name}_objs)
  set(prefix ${CMAKE_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${prefix}.efi ${prefix}.elf
    COMMAND ${ZORUN_PYTHON} ${ZORUN_EFI_APP_DIR}/link_app.py ${ZORUN_LD} ${ZORUN_READELF}
            ${CMAKE_OBJCOPY} ${ZORUN_EFI_APP_DIR}/app.ld ${prefix}
            $<TARGET_OBJECTS:zorun_efi_app_common> $<TARGET_OBJECTS:${name}_objs>
            ${ZORUN_LIBGCC}
    DEPENDS $<TARGET_OBJECTS:zorun_efi_app_common> $<TARGET_OBJECTS:${name}_objs>
            zorun_efi_app_common ${name}_objs ${ZORUN_EFI_APP_DIR}/app.ld
            ${ZORUN_EFI_APP_DIR}/link_app.py ${ZORUN_PROBE_DIR}/link.py
            ${ZORUN_PROBE_DIR}/check_pic.py
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.efi")
  add_custom_target(${name} ALL DEPENDS ${prefix}.efi)
endfunction()

zorun_efi_app(tpm-reader ${ZORUN_EFI_APP_DIR}/tpm_reader.cpp)
zorun_efi_app(echo-options ${ZORUN_EFI_APP_DIR}/echo_options.cpp)
zorun_efi_app(initrd-loader ${ZORUN_EFI_APP_DIR}/initrd_loader.cpp)
