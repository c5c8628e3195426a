# Raw load options through the load-option files' name scanner, against the
# fake firmware (its file system and device-path text).
add_executable(fuzz_load_options
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_load_options.cpp
  ${ZORUN_ROOT}/stub/files.cpp
  ${ZORUN_ROOT}/stub/memory.cpp
  ${ZORUN_ROOT}/stub/options.cpp
  ${ZORUN_ROOT}/stub/tpm.cpp
  ${ZORUN_ROOT}/stub/graphics.cpp
  ${ZORUN_ROOT}/stub/log.cpp
  ${ZORUN_ROOT}/stub/console.cpp
  ${ZORUN_ROOT}/stub/format.cpp
  ${ZORUN_ROOT}/stub/format_integer.cpp
  ${ZORUN_ROOT}/stub/format_text.cpp
  ${ZORUN_ROOT}/stub/system_table.cpp
)
target_link_libraries(fuzz_load_options PRIVATE zorun_fuzz_fakefw)
target_compile_options(fuzz_load_options PRIVATE ${ZORUN_FUZZ_FLAGS})
target_link_options(fuzz_load_options PRIVATE ${ZORUN_FUZZ_FLAGS})
