// Checks on a save image read from the cartridge: its CRC-32, a comparison of two images as ranges
// of differing device addresses, and the test for a read that came back all one value. Pure
// functions: nothing here prints or touches the device.
#ifndef WS_TOOLS_IMAGE_CHECK_H
#define WS_TOOLS_IMAGE_CHECK_H

#include <cstddef>
#include <cstdint>

// CRC-32 of the zlib and PNG formats (reflected polynomial 0xEDB88320, initial value and final
// xor 0xFFFFFFFF), so that a user can check an image with any common tool. crc32_update continues
// a CRC: start with crc = 0, pass the previous result for the following bytes.
uint32_t crc32_update(uint32_t crc, const unsigned char* data, std::size_t size);
uint32_t crc32_of(const unsigned char* data, std::size_t size);

// How many differing ranges a comparison keeps; a report lists these and says when there are
// more.
#define DIFF_RANGES_KEPT 8

// Result of compare_images. Addresses are device addresses: base + offset in the image.
struct ImageDiff {
    uint32_t differing;                    // number of differing bytes; 0 when the images agree
    uint32_t first;                        // address of the first differing byte (when differing)
    uint32_t range_count;                  // ranges kept in ranges, at most DIFF_RANGES_KEPT
    uint32_t ranges[DIFF_RANGES_KEPT][2];  // first and last address of each, inclusive, rising
    bool more;                             // more differing ranges follow the kept ones
};

// Compares size bytes of a and b. A range is a run of consecutive differing bytes: two runs with
// an equal byte between them are two ranges.
void compare_images(const unsigned char* a, const unsigned char* b, std::size_t size, uint32_t base,
                    ImageDiff* diff);

// True when all size bytes (size > 0) hold one value, which goes to *value: the read of a
// cartridge that is missing, badly seated or unpowered, or of a blank save memory.
bool image_is_blank(const unsigned char* data, std::size_t size, unsigned char* value);

// The size of the smaller chip an image of size bytes was read from, when it shows one: an 8 or
// 16 KiB chip answers the whole window, its bytes repeated every 8 or 16 KiB. Gives the smallest
// such period (8192 or 16384) for an image that repeats it and is not blank; 0 for any other
// image, and for one whose size is not a multiple of the period twice over.
uint32_t mirrored_chip_size(const unsigned char* data, std::size_t size);

#endif
