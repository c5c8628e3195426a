# The kernel the shipped images wrap: KERNEL, the kernel image file (empty:
# the project's probe kernel), and KERNEL_BSS, the size in bytes of the
# kernel's zero-initialised data, which the extension table tells outside
# boot loaders. Both are checked when the build is configured, before
# anything is built from them: a refused value stops the configuration
# with one line naming the setting, and the images of an earlier choice are
# removed, so that none looks built from the refused one.

# What a kernel choice produces in the cross build's directory: the shipped
# image, its diagnostic twin and their payload.
set(ZORUN_SHIPPED_IMAGE zorun)
set(ZORUN_DIAG_IMAGE zorun-diag)
set(ZORUN_KERNEL_IMAGES ${ZORUN_SHIPPED_IMAGE} ${ZORUN_DIAG_IMAGE})
set(ZORUN_KERNEL_PAYLOAD kernel.xzp)

# The prefix of the build's own refusals (scripts/build.sh shows these lines
# alone when the configuration fails).
set(ZORUN_REFUSAL_PREFIX "build: ")

function(zorun_refuse_kernel_choice setting value why target_dir)
  foreach(image ${ZORUN_KERNEL_IMAGES})
    foreach(ext img elf map)
      file(REMOVE ${target_dir}/${image}.${ext})
    endforeach()
  endforeach()
  file(REMOVE ${target_dir}/${ZORUN_KERNEL_PAYLOAD})
  # NOTICE prints the line as it is; the fatal error's own text is wrapped.
  message(NOTICE "${ZORUN_REFUSAL_PREFIX}${setting}=${value}: ${why}")
  message(FATAL_ERROR "${setting} refused (see the line above)")
endfunction()

# zorun_check_kernel_choice(TARGET_DIR BSS_VAR): refuses a bad KERNEL or
# KERNEL_BSS, and sets BSS_VAR to KERNEL_BSS as a hex number (the assembler
# would read a decimal with a leading zero as octal).
function(zorun_check_kernel_choice target_dir bss_var)
  if(NOT KERNEL STREQUAL "")
    if(IS_DIRECTORY "${KERNEL}")
      zorun_refuse_kernel_choice(KERNEL "${KERNEL}" "a directory, not a kernel image file"
                                 ${target_dir})
    elseif(NOT EXISTS "${KERNEL}")
      zorun_refuse_kernel_choice(KERNEL "${KERNEL}" "no such file" ${target_dir})
    endif()
    file(SIZE "${KERNEL}" kernel_bytes)
    if(kernel_bytes EQUAL 0)
      zorun_refuse_kernel_choice(KERNEL "${KERNEL}" "the file is empty" ${target_dir})
    endif()
  endif()

  set(bss_why "not a size in bytes (a decimal number, or hex with 0x, of at most 32 bits)")
  if(NOT KERNEL_BSS MATCHES "^([0-9]+|0[xX][0-9a-fA-F]+)$")
    zorun_refuse_kernel_choice(KERNEL_BSS "${KERNEL_BSS}" "${bss_why}" ${target_dir})
  endif()
  # Leading zeros aside, more than ten decimal or eight hex digits cannot
  # fit 32 bits (and could overflow the arithmetic below).
  string(REGEX REPLACE "^0[xX]" "" digits "${KERNEL_BSS}")
  string(REGEX REPLACE "^0+" "" digits "${digits}")
  string(LENGTH "${digits}" length)
  if(length GREATER 10)
    zorun_refuse_kernel_choice(KERNEL_BSS "${KERNEL_BSS}" "${bss_why}" ${target_dir})
  endif()
  math(EXPR bss "${KERNEL_BSS}" OUTPUT_FORMAT DECIMAL)
  if(bss GREATER 4294967295)
    zorun_refuse_kernel_choice(KERNEL_BSS "${KERNEL_BSS}" "${bss_why}" ${target_dir})
  endif()
  math(EXPR bss_hex "${bss}" OUTPUT_FORMAT HEXADECIMAL)
  set(${bss_var} ${bss_hex} PARENT_SCOPE)
endfunction()
