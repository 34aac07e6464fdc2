// The page's CRC-32 of a kept save (the saves list), computed by the tools' own code.
#include <emscripten.h>

#include <cstddef>
#include <cstdint>

#include "image_check.h"

extern "C" EMSCRIPTEN_KEEPALIVE uint32_t ws_crc32(const unsigned char* data, std::size_t size) {
    return crc32_of(data, size);
}
