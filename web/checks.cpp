// The page's checks of a kept save (the saves list), computed by the tools' own code: its CRC-32,
// the size of the smaller chip its image repeats, and the smallest file the restore takes.
#include <emscripten.h>

#include <cstddef>
#include <cstdint>

#include "image_check.h"
#include "save_file.h"

extern "C" EMSCRIPTEN_KEEPALIVE uint32_t ws_crc32(const unsigned char* data, std::size_t size) {
    return crc32_of(data, size);
}

extern "C" EMSCRIPTEN_KEEPALIVE uint32_t ws_mirrored_chip_size(const unsigned char* data,
                                                               std::size_t size) {
    return mirrored_chip_size(data, size);
}

extern "C" EMSCRIPTEN_KEEPALIVE uint32_t ws_smallest_save_size() {
    return SMALLEST_SAVE_SIZE;
}
