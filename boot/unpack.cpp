// Unpacks the payload straight to the kernel address, with the output
// buffer as the decoder's dictionary.
#include "unpack.h"

#include "halt.h"
#include "lib/xz/xz.h"

extern "C" {

uint32_t boot_output_address;
uint32_t boot_machine_number;

namespace {

void send_text(const char *text)
{
    for (; *text; text++)
        boot_char_out_hook(static_cast<uint8_t>(*text));
}

const char *message_for(enum xz_ret ret)
{
    switch (ret) {
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return "XZ-compressed data is corrupt";
    default:
        return "Bug in the XZ decompressor";
    }
}

} // namespace

int32_t boot_xz_unpack_once(const uint8_t *input, uint32_t input_size, uint8_t *output,
                            void (*error)(const char *message))
{
    xz_crc32_init();
    struct xz_dec *state = xz_dec_init(XZ_SINGLE, 0);
    if (!state) {
        error("XZ decompressor ran out of memory");
        return -1;
    }
    struct xz_buf buf;
    buf.in = input;
    buf.in_pos = 0;
    buf.in_size = input_size;
    buf.out = output;
    buf.out_pos = 0;
    buf.out_size = 0xffffffffu;  // no limit: the overlap test made room
    enum xz_ret ret = xz_dec_run(state, &buf);
    xz_dec_end(state);
    if (ret == XZ_STREAM_END)
        return 0;
    error(message_for(ret));
    return -1;
}

int32_t boot_unpack_kernel(uint32_t output, uint32_t heap_start, uint32_t heap_end,
                           uint32_t machine_number)
{
    boot_output_address = output;
    boot_heap_start = heap_start;
    boot_heap_end = heap_end;
    boot_machine_number = machine_number;

    send_text("Uncompressing Zorun...");
    // The input covers the stream and the size word behind it; the decoder
    // stops at the stream's end.
    int32_t r = boot_xz_unpack_once(boot_payload_start,
                                    static_cast<uint32_t>(boot_payload_end - boot_payload_start),
                                    reinterpret_cast<uint8_t *>(output), boot_halt_with_message);
    if (r != 0)
        boot_halt_with_message("decompressor returned an error");
    send_text(" done, booting the kernel.\n");
    return 0;
}

}
