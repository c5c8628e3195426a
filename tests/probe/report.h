/*
 * The probe's report: `probe: key=value ...` lines written through
 * semihosting. A line is built in a fixed buffer and written at once, so a
 * reader never sees half a topic.
 */
#ifndef ZORUN_PROBE_REPORT_H
#define ZORUN_PROBE_REPORT_H
#include <stdint.h>

void semihosting_write0(const char *text);

/* Starts a line ("probe:"); the put functions add " key=value". */
void line_begin();
void put_hex(const char *key, uint32_t value);
void put_hex64(const char *key, uint32_t hi, uint32_t lo);
void put_dec(const char *key, uint32_t value);
void put_text(const char *key, const char *value);
/* Raw text appended to the line (for lists: "0x..,0x.."). */
void put_raw(const char *text);
void put_raw_hex(uint32_t value);
void put_hex64_raw(uint32_t hi, uint32_t lo);
void put_dec_raw(uint32_t value);
void line_end();

/* Records the first failure; later ones are only reported. */
void fail(const char *why);
bool failed();
const char *failure_reason();

/* Semihosting exit reasons (ADP_Stopped_*): QEMU exits with status 0 for
 * ApplicationExit and 1 for any other reason. */
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t ADP_STOPPED_RUN_TIME_ERROR_UNKNOWN = 0x20023;

/* Prints the final "PASS" or "FAIL <why>" line and returns the semihosting
 * exit reason that makes QEMU's exit status tell the same. */
uint32_t report_verdict();

#endif
