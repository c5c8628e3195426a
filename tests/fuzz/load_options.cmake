# Raw load options through the load-option files' name scanner, against the
# fake firmware (its file system and device-path text).
zorun_stub_fuzzer(fuzz_load_options
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_load_options.cpp
  ${ZORUN_ROOT}/stub/files.cpp
  ${ZORUN_ROOT}/stub/graphics.cpp)
