# The graphics-mode request after "video=efifb:", against a model of its
# grammar.
zorun_stub_fuzzer(fuzz_video_request
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_video_request.cpp
  ${ZORUN_ROOT}/stub/graphics.cpp)
