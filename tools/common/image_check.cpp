/*
 * Computes CRC-32s bit by bit, lists where two images differ, and detects images that hold one
 * value or repeat a block. No function keeps state between calls. The mirror test rules out blank
 * images first, since those repeat at every period.
 */
#include "image_check.h"

#include <cstring>

namespace {

const uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;  // 0x04C11DB7 bit-reversed

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* data, std::size_t size) {
    // Undoes the previous call's final inversion so that chunks chain; a start of 0 becomes
    // 0xFFFFFFFF.
    crc = ~crc;
    for (std::size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            // 0u - 1 is all ones and 0u - 0 is zero, so the polynomial goes in only when the bit
            // shifted out is 1.
            crc = (crc >> 1) ^ (CRC32_POLYNOMIAL & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

uint32_t crc32_of(const unsigned char* data, std::size_t size) {
    return crc32_update(0, data, size);
}

void compare_images(const unsigned char* a, const unsigned char* b, std::size_t size, uint32_t base,
                    ImageDiff* diff) {
    std::memset(diff, 0, sizeof *diff);
    bool in_range = false;
    for (std::size_t i = 0; i < size; i++) {
        if (a[i] == b[i]) {
            in_range = false;
            continue;
        }
        uint32_t address = base + static_cast<uint32_t>(i);
        if (diff->differing++ == 0) {
            diff->first = address;
        }
        if (in_range) {
            // Once a ninth range has set more, its later bytes must not stretch the eighth; they
            // only add to differing.
            if (diff->range_count > 0 && !diff->more) {
                diff->ranges[diff->range_count - 1][1] = address;
            }
            continue;
        }
        in_range = true;
        if (diff->range_count < DIFF_RANGES_KEPT) {
            diff->ranges[diff->range_count][0] = address;
            diff->ranges[diff->range_count][1] = address;
            diff->range_count++;
        } else {
            diff->more = true;
        }
    }
}

bool image_is_blank(const unsigned char* data, std::size_t size, unsigned char* value) {
    if (size == 0) {
        return false;
    }
    for (std::size_t i = 1; i < size; i++) {
        if (data[i] != data[0]) {
            return false;
        }
    }
    *value = data[0];
    return true;
}

uint32_t mirrored_chip_size(const unsigned char* data, std::size_t size) {
    unsigned char value = 0;
    if (image_is_blank(data, size, &value)) {
        return 0;
    }
    // Smallest first: an image repeating every 8192 bytes also repeats every 16384, and would
    // otherwise be reported as 16384.
    const uint32_t periods[] = {8192, 16384};
    for (uint32_t period : periods) {
        if (size < 2 * static_cast<std::size_t>(period) || size % period != 0) {
            continue;
        }
        bool repeats = true;
        for (std::size_t at = period; repeats && at < size; at += period) {
            repeats = std::memcmp(data, data + at, period) == 0;
        }
        if (repeats) {
            return period;
        }
    }
    return 0;
}
