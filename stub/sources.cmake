# Sources of the UEFI boot stub, for the image build.
set(ZORUN_STUB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_to.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_read_int.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_integer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_decimal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_digits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format_wide.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_utf16.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_level.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_marker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
)
