# The hypervisor-stub test program (tests/hyp): boot/hyp.S linked with a
# small driver that runs its call protocol in HYP and SVC mode. Scenarios:
# tests/qemu/scenarios_hyp.py.
set(ZORUN_HYP_TEST_DIR ${ZORUN_ROOT}/tests/hyp)
add_library(zorun_hyp_protocol_objs OBJECT
  ${ZORUN_HYP_TEST_DIR}/protocol.S
  ${ZORUN_HYP_TEST_DIR}/report.cpp
  ${ZORUN_ROOT}/tests/probe/report.cpp
  ${ZORUN_ROOT}/boot/hyp.S)
target_compile_options(zorun_hyp_protocol_objs PRIVATE
  $<$<COMPILE_LANGUAGE:ASM>:${ZORUN_TARGET_ASM}>
  $<$<COMPILE_LANGUAGE:CXX>:${ZORUN_TARGET_COMMON} ${ZORUN_TARGET_CXX} -O2
    -include ${ZORUN_ROOT}/include/hidden_visibility.h>)
target_include_directories(zorun_hyp_protocol_objs PRIVATE
  ${ZORUN_ROOT} ${ZORUN_HYP_TEST_DIR} ${ZORUN_ROOT}/tests/probe)
zorun_probe_link(hyp-protocol zorun_hyp_protocol_objs ${ZORUN_HYP_TEST_DIR}/hyp_test.ld)

# boot_entry_from_uefi without firmware: the image with a stand-in for the
# UEFI stub's last step as its PE entry point.
add_library(zorun_uefi_entry_stand_in OBJECT ${ZORUN_HYP_TEST_DIR}/uefi_entry_stand_in.S)
target_compile_options(zorun_uefi_entry_stand_in PRIVATE ${ZORUN_TARGET_ASM})
target_include_directories(zorun_uefi_entry_stand_in PRIVATE ${ZORUN_ROOT})
zorun_image(zorun-uefi-entry PAYLOAD ${CMAKE_BINARY_DIR}/kernel.xzp HOOK semihosting
            STUB zorun_uefi_entry_stand_in)
