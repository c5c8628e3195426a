// Unpacking of the payload: the decompressor's compiled entry points.
#ifndef ZORUN_BOOT_UNPACK_H
#define ZORUN_BOOT_UNPACK_H

#include <stdint.h>

extern "C" {

// Decodes the payload to output, with the heap [heap_start, heap_end).
// Returns 0, or halts.
int32_t boot_unpack_kernel(uint32_t output, uint32_t heap_start, uint32_t heap_end,
                           uint32_t machine_number);

// Decodes one XZ stream in single-call mode. 0 on success; otherwise calls
// error with a message and, should it return, returns -1.
int32_t boot_xz_unpack_once(const uint8_t *input, uint32_t input_size, uint8_t *output,
                            void (*error)(const char *message));

// The decompressor's variables in the zero-initialised data.
extern uint32_t boot_heap_start;
extern uint32_t boot_heap_end;
extern uint32_t boot_heap_cursor;
extern int32_t boot_heap_live_blocks;
extern uint32_t boot_output_address;
extern uint32_t boot_machine_number;

// The payload area: the XZ stream, then the unpacked-size word.
extern const uint8_t boot_payload_start[];
extern const uint8_t boot_payload_end[];

}

#endif
