# The XZ decoder (single-call mode), for the image build.
set(ZORUN_XZ_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/xz_dec.cpp
)
