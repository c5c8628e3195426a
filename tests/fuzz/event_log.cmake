# The firmware's TPM event log through the stub's copy, against the fake
# TPM protocols.
zorun_stub_fuzzer(fuzz_event_log
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_event_log.cpp
  ${ZORUN_ROOT}/stub/graphics.cpp)
