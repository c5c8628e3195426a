# Image variants for the layout tests and the halt tests.
set(make_payload ${ZORUN_ROOT}/tests/image/make_payload.py)
foreach(mode plain crc64 truncated flipped)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/payload-${mode}.xzp
    COMMAND ${ZORUN_PYTHON} ${make_payload} ${mode} ${ZORUN_PROBE_BIN} ${CMAKE_BINARY_DIR}/payload-${mode}.xzp
    DEPENDS ${make_payload} ${ZORUN_PROBE_BIN}
    COMMENT "Test payload: ${mode}")
endforeach()

# A second payload of another size, for the layout comparison: the probe
# followed by 64 KiB of incompressible bytes.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/probe-grown.bin
  COMMAND ${ZORUN_PYTHON} ${make_payload} grown ${ZORUN_PROBE_BIN} ${CMAKE_BINARY_DIR}/probe-grown.bin
  DEPENDS ${make_payload} ${ZORUN_PROBE_BIN})
zorun_pack(${CMAKE_BINARY_DIR}/probe-grown.xzp ${CMAKE_BINARY_DIR}/probe-grown.bin)
zorun_image(zorun-layout-b PAYLOAD ${CMAKE_BINARY_DIR}/probe-grown.xzp HOOK silent)

# Halts: each of these stops before the kernel with its message.
foreach(mode plain crc64 truncated flipped)
  zorun_image(zorun-halt-${mode} PAYLOAD ${CMAKE_BINARY_DIR}/payload-${mode}.xzp HOOK semihosting)
endforeach()

# The probe padded to the size of a real kernel (it verifies every byte).
zorun_pack(${CMAKE_BINARY_DIR}/probe-padded.xzp ${ZORUN_PROBE_PADDED_BIN})
zorun_image(zorun-padded-diag PAYLOAD ${CMAKE_BINARY_DIR}/probe-padded.xzp HOOK semihosting)
zorun_image(zorun-padded PAYLOAD ${CMAKE_BINARY_DIR}/probe-padded.xzp HOOK silent)

# A kernel larger than the UEFI road's ordinary 32 MiB reservation, with a
# bss of its own in the extension table.
zorun_pack(${CMAKE_BINARY_DIR}/probe-large.xzp ${ZORUN_PROBE_LARGE_BIN})
zorun_image(zorun-large PAYLOAD ${CMAKE_BINARY_DIR}/probe-large.xzp HOOK silent
            KERNEL_BSS ${ZORUN_PROBE_LARGE_BSS})
