# The fake firmware for the stub's fuzzers, as a static library: each
# fuzzer pulls in only the pieces of the fake that its code reaches.
file(GLOB zorun_fuzz_fakefw_sources CONFIGURE_DEPENDS ${ZORUN_ROOT}/tests/fakefw/*.cpp)
add_library(zorun_fuzz_fakefw STATIC ${zorun_fuzz_fakefw_sources})
target_include_directories(zorun_fuzz_fakefw PUBLIC
  ${ZORUN_ROOT} ${ZORUN_ROOT}/include ${ZORUN_ROOT}/tests/fakefw)
target_compile_options(zorun_fuzz_fakefw PRIVATE ${ZORUN_FUZZ_FLAGS})

# A fuzzer of the stub's code against the fake: the sources named, with the
# stub's printer, memory services, options and measurements that they all
# call, linked with the fake.
set(zorun_fuzz_stub_common_sources
  ${ZORUN_ROOT}/stub/memory.cpp
  ${ZORUN_ROOT}/stub/options.cpp
  ${ZORUN_ROOT}/stub/tpm.cpp
  ${ZORUN_ROOT}/stub/system_table.cpp
  ${ZORUN_ROOT}/stub/log.cpp
  ${ZORUN_ROOT}/stub/console.cpp
  ${ZORUN_ROOT}/stub/format.cpp
  ${ZORUN_ROOT}/stub/format_integer.cpp
  ${ZORUN_ROOT}/stub/format_text.cpp)
function(zorun_stub_fuzzer name)
  add_executable(${name} ${ARGN} ${zorun_fuzz_stub_common_sources})
  target_link_libraries(${name} PRIVATE zorun_fuzz_fakefw)
  target_compile_options(${name} PRIVATE ${ZORUN_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE ${ZORUN_FUZZ_FLAGS})
endfunction()
