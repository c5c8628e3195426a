# The fake firmware for the stub's fuzzers, as a static library: each
# fuzzer pulls in only the pieces of the fake that its code reaches.
file(GLOB zorun_fuzz_fakefw_sources CONFIGURE_DEPENDS ${ZORUN_ROOT}/tests/fakefw/*.cpp)
add_library(zorun_fuzz_fakefw STATIC ${zorun_fuzz_fakefw_sources})
target_include_directories(zorun_fuzz_fakefw PUBLIC
  ${ZORUN_ROOT} ${ZORUN_ROOT}/include ${ZORUN_ROOT}/tests/fakefw)
target_compile_options(zorun_fuzz_fakefw PRIVATE ${ZORUN_FUZZ_FLAGS})
