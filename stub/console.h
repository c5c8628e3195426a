/*
 * Console output: the firmware console takes UTF-16; the stub's texts are
 * UTF-8. Both writers lose their text quietly when the system table has no
 * console-output protocol.
 */
#ifndef ZORUN_STUB_CONSOLE_H
#define ZORUN_STUB_CONSOLE_H

#include <stdint.h>

#include "uefi/status.h"

extern "C" {

/* OutputString of ConOut with a NUL-terminated UTF-16 text; its status, or
 * EFI_UNSUPPORTED (nothing written) when the system table has no ConOut. */
EFI_STATUS stub_console_out_utf16(const uint16_t *text);

/* A NUL-terminated UTF-8 text, in pieces of at most 127 UTF-16 units, each
 * line feed written as carriage return and line feed. Bytes that are not
 * valid UTF-8 are shown one by one as U+0000 to U+00FF. */
void stub_console_out_utf8(const char *text);
}

#endif
