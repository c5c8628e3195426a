// The names of the decoder's results, for tools and test messages.
#ifndef ZORUN_TOOLS_XZDEC_XZ_RET_NAME_H
#define ZORUN_TOOLS_XZDEC_XZ_RET_NAME_H

#include "lib/xz/xz.h"

// Returns string literals, so the caller frees nothing and the pointer stays valid.
inline const char *xz_ret_name(xz_ret r)
{
    switch (r) {
    case XZ_OK: return "XZ_OK";
    case XZ_STREAM_END: return "XZ_STREAM_END";
    case XZ_UNSUPPORTED_CHECK: return "XZ_UNSUPPORTED_CHECK";
    case XZ_MEM_ERROR: return "XZ_MEM_ERROR";
    case XZ_MEMLIMIT_ERROR: return "XZ_MEMLIMIT_ERROR";
    case XZ_FORMAT_ERROR: return "XZ_FORMAT_ERROR";
    case XZ_OPTIONS_ERROR: return "XZ_OPTIONS_ERROR";
    case XZ_DATA_ERROR: return "XZ_DATA_ERROR";
    case XZ_BUF_ERROR: return "XZ_BUF_ERROR";
    }
    // Reached for a value with no case above, so callers can print the result with %s without a
    // null check.
    return "unknown xz_ret";
}

#endif
