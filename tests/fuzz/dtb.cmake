# The RAM-start search under libFuzzer, over the host's (i386) libfdt.
find_library(ZORUN_FUZZ_LIBFDT NAMES libfdt.a fdt
             PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
add_executable(fuzz_mem_start
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_mem_start.cpp
  ${ZORUN_ROOT}/boot/mem_start.cpp
  ${ZORUN_ROOT}/boot/fdt_structure.cpp)
target_include_directories(fuzz_mem_start PRIVATE ${ZORUN_ROOT} ${ZORUN_ROOT}/include)
target_compile_options(fuzz_mem_start PRIVATE ${ZORUN_FUZZ_FLAGS})
target_link_options(fuzz_mem_start PRIVATE ${ZORUN_FUZZ_FLAGS})
target_link_libraries(fuzz_mem_start PRIVATE ${ZORUN_FUZZ_LIBFDT})
