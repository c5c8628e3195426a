# The stub's formatter under libFuzzer: the bound and the result's
# independence from the buffer size.
add_executable(fuzz_format
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_format.cpp
  ${ZORUN_ROOT}/stub/format.cpp
  ${ZORUN_ROOT}/stub/format_integer.cpp
  ${ZORUN_ROOT}/stub/format_text.cpp
)
target_include_directories(fuzz_format PRIVATE ${ZORUN_ROOT} ${ZORUN_ROOT}/include)
target_compile_options(fuzz_format PRIVATE ${ZORUN_FUZZ_FLAGS})
target_link_options(fuzz_format PRIVATE ${ZORUN_FUZZ_FLAGS})

# The command-line conversion and the option parser over raw load options,
# against the fake firmware.
add_executable(fuzz_cmdline
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_cmdline.cpp
  ${ZORUN_ROOT}/stub/cmdline.cpp
  ${ZORUN_ROOT}/stub/options.cpp
  ${ZORUN_ROOT}/stub/tpm.cpp
  ${ZORUN_ROOT}/stub/memory.cpp
  ${ZORUN_ROOT}/stub/system_table.cpp
  ${ZORUN_ROOT}/stub/format.cpp
  ${ZORUN_ROOT}/stub/format_integer.cpp
  ${ZORUN_ROOT}/stub/format_text.cpp
  ${ZORUN_ROOT}/stub/console.cpp
  ${ZORUN_ROOT}/stub/log.cpp
)
target_link_libraries(fuzz_cmdline PRIVATE zorun_fuzz_fakefw)
target_compile_options(fuzz_cmdline PRIVATE ${ZORUN_FUZZ_FLAGS})
target_link_options(fuzz_cmdline PRIVATE ${ZORUN_FUZZ_FLAGS})
