# The stub's formatter under libFuzzer: the bound, the result's
# independence from the buffer size, and the output against a model.
add_executable(fuzz_format
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_format.cpp
  ${ZORUN_ROOT}/stub/format.cpp
  ${ZORUN_ROOT}/stub/format_integer.cpp
  ${ZORUN_ROOT}/stub/format_text.cpp
)
target_include_directories(fuzz_format PRIVATE ${ZORUN_ROOT} ${ZORUN_ROOT}/include)
# The fake firmware's UTF-8 writer serves the model of the wide conversions.
target_link_libraries(fuzz_format PRIVATE zorun_fuzz_fakefw)
target_compile_options(fuzz_format PRIVATE ${ZORUN_FUZZ_FLAGS})
target_link_options(fuzz_format PRIVATE ${ZORUN_FUZZ_FLAGS})

# The command-line conversion and the option parser over raw load options,
# against the fake firmware.
zorun_stub_fuzzer(fuzz_cmdline
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_cmdline.cpp
  ${ZORUN_ROOT}/stub/cmdline.cpp)
