// CRC-32, the comparison of two images as differing address ranges, and the blank-read test.
#include "image_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected.h"

namespace {

using Range = std::vector<uint32_t>;

// The pointer borrows the string's own storage, so the string must outlive its use. The length is
// passed separately by the callers, which lets data with zero bytes in it through whole.
const unsigned char* bytes_of(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

TEST(Crc32, KnownVectors) {
    struct Case {
        std::string data;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\0'), 0x190A55ADu},
        {std::string(32, '\xFF'), 0xFF6CAB0Bu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crc32_of(bytes_of(c.data), c.data.size()), c.crc) << c.data;
    }
}

TEST(Crc32, ContinuedInPiecesEqualsTheWhole) {
    std::string text = "The quick brown fox jumps over the lazy dog";
    uint32_t crc = 0;
    // The text has 43 bytes, so the pieces start at 0, 5 and so on up to 40, and the last holds
    // only 3. Each result is fed back in as the next start value, beginning with 0, the CRC of no
    // data.
    for (size_t at = 0; at < text.size(); at += 5) {
        crc = crc32_update(crc, bytes_of(text) + at, std::min<size_t>(5, text.size() - at));
    }
    EXPECT_EQ(crc, 0x414FA339u);
}

// The e2e and wine tests check the tools' CRC with the test's own table-driven one.
TEST(Crc32, AgreesWithTheTestsReference) {
    std::string text = "123456789";
    // The reference is first held to a published check value, so that the agreement below cannot
    // come from both functions sharing one mistake.
    EXPECT_EQ(reference_crc32(Bytes(text.begin(), text.end())), 0xCBF43926u);
    for (uint32_t seed : {1u, 2u, 3u}) {
        Bytes image = pattern_image(32768, seed);
        EXPECT_EQ(crc32_of(image.data(), image.size()), reference_crc32(image)) << seed;
    }
}

// Flips the bytes at the given offsets of a copy of a.
Bytes with_changes(const Bytes& a, const std::vector<size_t>& offsets) {
    Bytes b = a;
    for (size_t at : offsets) {
        // XOR with a nonzero value changes the byte whatever it held. An offset listed twice would
        // restore it, and each offset must lie inside the image.
        b[at] ^= 0x5A;
    }
    return b;
}

// Turns the kept ranges into vectors that gtest can compare and print. Both ends are inclusive, so
// a single byte gives the same address twice, and entries from range_count on are not read.
std::vector<Range> ranges_of(const ImageDiff& d) {
    std::vector<Range> out;
    for (uint32_t i = 0; i < d.range_count; i++) {
        out.push_back({d.ranges[i][0], d.ranges[i][1]});
    }
    return out;
}

TEST(CompareImages, RangesOfDifferingAddresses) {
    Bytes a(32768);
    for (size_t i = 0; i < a.size(); i++) {
        a[i] = static_cast<unsigned char>(i * 13 + 1);
    }
    // Nine single bytes two apart: nine ranges, of which eight are kept.
    std::vector<size_t> nine;
    for (size_t i = 0; i < 9; i++) {
        // Offsets 100, 102 up to 116. With the base 0x10000 the first is 0x10064 and the ninth
        // 0x10074, which the last case expects to be missing from the ranges but counted in
        // differing.
        nine.push_back(100 + 2 * i);
    }
    std::vector<size_t> eight(nine.begin(), nine.end() - 1);
    struct Case {
        const char* what;
        std::vector<size_t> changed;
        uint32_t differing, first;
        std::vector<Range> ranges;
        bool more;
    } cases[] = {
        {"equal", {}, 0, 0, {}, false},
        {"first byte", {0}, 1, 0x10000, {{0x10000, 0x10000}}, false},
        {"last byte", {32767}, 1, 0x17FFF, {{0x17FFF, 0x17FFF}}, false},
        {"adjacent bytes are one range", {5, 6, 7}, 3, 0x10005, {{0x10005, 0x10007}}, false},
        {"an equal byte between makes two",
         {5, 7},
         2,
         0x10005,
         {{0x10005, 0x10005}, {0x10007, 0x10007}},
         false},
        {"ranges at both ends",
         {0, 1, 32766, 32767},
         4,
         0x10000,
         {{0x10000, 0x10001}, {0x17FFE, 0x17FFF}},
         false},
        {"exactly eight",
         eight,
         8,
         0x10064,
         {{0x10064, 0x10064},
          {0x10066, 0x10066},
          {0x10068, 0x10068},
          {0x1006A, 0x1006A},
          {0x1006C, 0x1006C},
          {0x1006E, 0x1006E},
          {0x10070, 0x10070},
          {0x10072, 0x10072}},
         false},
        {"nine: the ninth is not kept",
         nine,
         9,
         0x10064,
         {{0x10064, 0x10064},
          {0x10066, 0x10066},
          {0x10068, 0x10068},
          {0x1006A, 0x1006A},
          {0x1006C, 0x1006C},
          {0x1006E, 0x1006E},
          {0x10070, 0x10070},
          {0x10072, 0x10072}},
         true},
    };
    for (const auto& c : cases) {
        Bytes b = with_changes(a, c.changed);
        ImageDiff d;
        compare_images(a.data(), b.data(), a.size(), 0x10000, &d);
        EXPECT_EQ(d.differing, c.differing) << c.what;
        // With equal images there is no first address, so the 0 in that case's row is not checked.
        if (c.differing > 0) {
            EXPECT_EQ(d.first, c.first) << c.what;
        }
        EXPECT_EQ(ranges_of(d), c.ranges) << c.what;
        EXPECT_EQ(d.more, c.more) << c.what;
    }
}

TEST(CompareImages, LongNinthRangeDoesNotStretchTheEighth) {
    Bytes a(32768, 0x11);
    Bytes b = a;
    for (size_t i = 0; i < 8; i++) {
        // Offsets 0, 10 up to 70 fill all eight places. The eighth is 70, or 0x46, hence the
        // address 0x10046 below.
        b[10 * i] = 0x22;
    }
    for (size_t i = 1000; i < 2000; i++) {
        b[i] = 0x22;
    }
    ImageDiff d;
    compare_images(a.data(), b.data(), a.size(), 0x10000, &d);
    EXPECT_EQ(d.differing, 8u + 1000u);
    // An assertion that stops the test, because the next lines read the eighth entry.
    ASSERT_EQ(d.range_count, 8u);
    EXPECT_EQ(d.ranges[7][0], 0x10046u);
    // Were the unkept run to move the end of the last kept range, this would read 0x107CF, the
    // address of offset 1999.
    EXPECT_EQ(d.ranges[7][1], 0x10046u);
    EXPECT_TRUE(d.more);
}

TEST(BlankRead, AllOneValueWhateverTheValue) {
    struct Case {
        Bytes data;
        bool blank;
        unsigned char value;
    } cases[] = {
        {Bytes(32768, 0xFF), true, 0xFF},
        {Bytes(32768, 0x00), true, 0x00},
        {Bytes(32768, 0xA5), true, 0xA5},
        {[] {
             Bytes b(32768, 0xFF);
             // A difference in the very last byte shows that the check reads to the end.
             b[32767] = 0xFE;
             return b;
         }(),
         false, 0},
        {[] {
             Bytes b(32768, 0x00);
             b[0] = 0x01;
             return b;
         }(),
         false, 0},
    };
    for (const auto& c : cases) {
        // A start value that no case expects, so a call that reports blank without storing the
        // value fails.
        unsigned char value = 0x42;
        EXPECT_EQ(image_is_blank(c.data.data(), c.data.size(), &value), c.blank);
        if (c.blank) {
            EXPECT_EQ(value, c.value);
        }
    }
    unsigned char value = 0;
    EXPECT_FALSE(image_is_blank(nullptr, 0, &value)) << "nothing read is not a blank read";
}

// An image repeated from a smaller chip: the smallest period, only for a whole repeat and a save
// that is not blank.
TEST(MirroredChip, SmallestWholePeriodOfASaveThatIsNotBlank) {
    auto repeated = [](std::size_t period, std::size_t size) {
        Bytes b(size);
        for (std::size_t i = 0; i < size; i++) {
            // The multiple of 7 alone would repeat every 256 bytes, giving a smaller period than
            // asked for. The quotient breaks that: position 0 gives 0, while position 256 gives
            // 1792 + 1, which is 1 in a byte.
            b[i] = static_cast<unsigned char>((i % period) * 7 + (i % period) / 251);
        }
        return b;
    };
    // Takes the image by value and returns it, so calls can be nested to change several bytes.
    auto changed = [](Bytes b, std::size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    // A size of 0 means no mirror. Changing bytes 8191 and 24575 alike spoils the 8192 period but
    // keeps both halves equal, so 16384 is found; changing only byte 32767 spoils both. An image
    // of exactly one period is no repeat.
    struct Case {
        Bytes data;
        uint32_t size;
    } cases[] = {
        {repeated(8192, 32768), 8192},
        {repeated(16384, 32768), 16384},
        {repeated(32768, 32768), 0},
        {changed(changed(repeated(8192, 32768), 8191), 16384 + 8191), 16384},
        {changed(repeated(8192, 32768), 32767), 0},
        {changed(repeated(8192, 32768), 8192), 0},
        {changed(repeated(16384, 32768), 16384 + 8192), 0},
        {Bytes(32768, 0xFF), 0},
        {Bytes(32768, 0x00), 0},
        {repeated(8192, 8192), 0},
        {repeated(8192, 16384), 8192},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mirrored_chip_size(c.data.data(), c.data.size()), c.size);
    }
}

}  // namespace
