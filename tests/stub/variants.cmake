# The stub's processor-state step on real cores (tests/stub/cpu_arm): its
# sources compiled with the image's flags, its register reads as the image
# assembles them, driven by a minimal firmware of the program's own.
# Scenarios: tests/qemu/scenarios_stub_cpu.py.
set(ZORUN_STUB_CPU_TEST_DIR ${ZORUN_ROOT}/tests/stub/cpu_arm)
add_library(zorun_stub_cpu_test_objs OBJECT
  ${ZORUN_STUB_CPU_TEST_DIR}/start.S
  ${ZORUN_STUB_CPU_TEST_DIR}/cpu_state_arm.cpp
  ${ZORUN_ROOT}/tests/probe/report.cpp
  ${ZORUN_ROOT}/stub/cpu_state.cpp
  ${ZORUN_ROOT}/stub/log.cpp
  ${ZORUN_ROOT}/stub/console.cpp
  ${ZORUN_ROOT}/stub/format.cpp
  ${ZORUN_ROOT}/stub/format_integer.cpp
  ${ZORUN_ROOT}/stub/format_text.cpp
  ${ZORUN_ROOT}/stub/system_table.cpp
  ${ZORUN_ROOT}/stub/cpu_regs.S)
target_compile_options(zorun_stub_cpu_test_objs PRIVATE
  $<$<COMPILE_LANGUAGE:ASM>:${ZORUN_TARGET_ASM}>
  $<$<COMPILE_LANGUAGE:CXX>:${ZORUN_STUB_CFLAGS} ${ZORUN_TARGET_CXX}>)
target_include_directories(zorun_stub_cpu_test_objs PRIVATE
  ${ZORUN_ROOT} ${ZORUN_ROOT}/include ${ZORUN_ROOT}/tests/probe)
zorun_probe_link(stub-cpu-state zorun_stub_cpu_test_objs
  ${ZORUN_STUB_CPU_TEST_DIR}/cpu_state_arm.ld)
