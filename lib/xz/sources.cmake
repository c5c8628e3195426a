# The XZ decoder (single-call mode), for the image build and the host.
set(ZORUN_XZ_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/xz_crc32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xz_dec_arm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xz_dec_lzma2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xz_dec_stream.cpp
)
