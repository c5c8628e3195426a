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
zorun_stub_fuzzer(fuzz_cmdline
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_cmdline.cpp
  ${ZORUN_ROOT}/stub/cmdline.cpp)
