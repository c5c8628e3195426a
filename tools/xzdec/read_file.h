// Reads a whole file for the host tools; reports the error itself.
#ifndef ZORUN_TOOLS_READ_FILE_H
#define ZORUN_TOOLS_READ_FILE_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

inline bool read_file(const char *path, std::vector<uint8_t> &data)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    bool ok = !ferror(f);
    fclose(f);
    if (!ok)
        perror(path);
    return ok;
}

#endif
