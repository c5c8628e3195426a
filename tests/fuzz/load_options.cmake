# Raw load options through the load-option files' name scanner, against the
# fake firmware (its file system and device-path text).
set(zorun_fakefw_dir ${ZORUN_ROOT}/tests/fakefw)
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
  ${zorun_fakefw_dir}/firmware.cpp
  ${zorun_fakefw_dir}/memory.cpp
  ${zorun_fakefw_dir}/protocols.cpp
  ${zorun_fakefw_dir}/runtime.cpp
  ${zorun_fakefw_dir}/console.cpp
  ${zorun_fakefw_dir}/unmodelled.cpp
  ${zorun_fakefw_dir}/cpu.cpp
  ${zorun_fakefw_dir}/device_path.cpp
  ${zorun_fakefw_dir}/device_path_text.cpp
  ${zorun_fakefw_dir}/file_system.cpp
)
target_include_directories(fuzz_load_options PRIVATE
  ${ZORUN_ROOT} ${ZORUN_ROOT}/include ${zorun_fakefw_dir})
target_compile_options(fuzz_load_options PRIVATE ${ZORUN_FUZZ_FLAGS})
target_link_options(fuzz_load_options PRIVATE ${ZORUN_FUZZ_FLAGS})
