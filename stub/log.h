/*
 * The stub's message printer. A message text may begin with a level
 * marker, byte 0x01 and a level digit; a leveled message is shown only
 * when its level is below stub_log_level, after the prefix "EFI stub: ".
 * The marker 0x01 'c' is dropped and its text always shown, unprefixed; a
 * text without a marker is always shown whole.
 */
#ifndef ZORUN_STUB_LOG_H
#define ZORUN_STUB_LOG_H

#include <stdint.h>

/* Markers to open a message with, by string concatenation. */
#define STUB_LOG_MARKER "\001"
#define STUB_LOG_ERROR STUB_LOG_MARKER "3"
#define STUB_LOG_WARNING STUB_LOG_MARKER "4"
#define STUB_LOG_INFO STUB_LOG_MARKER "6"
#define STUB_LOG_DEBUG STUB_LOG_MARKER "7"
#define STUB_LOG_CONTINUE STUB_LOG_MARKER "c"

/* Levels that the option parser sets. */
constexpr int32_t STUB_LOG_LEVEL_QUIET = 4;
constexpr int32_t STUB_LOG_LEVEL_DEFAULT = 7;
constexpr int32_t STUB_LOG_LEVEL_DEBUG = 10;

/* What a text's first two bytes say. */
struct stub_log_level_marker {
  int32_t level;   /* 0 to 7, or -1: always shown, no prefix */
  uint32_t length; /* marker bytes to skip: 0 or 2 */
};

extern "C" {

extern int32_t stub_log_level;

stub_log_level_marker stub_log_read_marker(const char *text);

/* Formats the message into 256 bytes and writes it. Returns 0 when it was
 * suppressed, -1 when it was longer than 255 bytes (then cut and followed
 * by "[Message truncated]\n"), else its length without marker and prefix. */
int32_t stub_log(const char *format, ...);
}

#endif
