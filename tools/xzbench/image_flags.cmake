# Prints the image's compile flags for the decoder (cmake -P helper of
# image_build_check.sh).
include(${ZORUN_ROOT}/cmake/target-flags.cmake)
string(REPLACE ";" " " flags "${ZORUN_BOOT_CFLAGS};${ZORUN_TARGET_CXX}")
message("${flags}")
