# Sources of the UEFI boot stub, for the image build.
set(ZORUN_STUB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
)
