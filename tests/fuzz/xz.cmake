# libFuzzer target of the XZ decoder: compares it with liblzma (i386).
include(${ZORUN_ROOT}/lib/xz/sources.cmake)
add_executable(xz_fuzz ${CMAKE_CURRENT_LIST_DIR}/xz_fuzz.cpp ${ZORUN_XZ_SOURCES}
  ${ZORUN_ROOT}/tools/xzdec/arena_heap.cpp)
target_include_directories(xz_fuzz PRIVATE ${ZORUN_ROOT} ${ZORUN_ROOT}/include
  ${ZORUN_ROOT}/tools/xzdec)
target_compile_options(xz_fuzz PRIVATE ${ZORUN_FUZZ_FLAGS})
target_link_options(xz_fuzz PRIVATE ${ZORUN_FUZZ_FLAGS})
target_link_libraries(xz_fuzz PRIVATE lzma)
