// Console bar and the LUMA board's LED steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected.h"
#include "fake_rs232.h"
#include "setup.h"
#include "tool.h"

namespace {

// Position 0 is a multiple of 512 too but prints nothing. The call for 32768 prints one mark and
// not 64: the function looks at the given position alone and does not make up for positions it was
// not called with.
TEST(ProgressBar, MarksOnlyAtMultiplesOfTheStep) {
    struct Case {
        uint32_t done;
        const char* out;
    } cases[] = {{0, ""}, {64, ""}, {448, ""}, {511, ""}, {512, "#"}, {1024, "#"}, {32768, "#"}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        print_progress_percent(c.done, 512);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.done;
    }
}

// The product's own header, printed as the tools print it, and the whole transfer's marks.
TEST(ProgressBar, FullTransferFillsTheScaleLine) {
    testing::internal::CaptureStdout();
    // The header is itself the format string, so a percent sign has to be doubled in it to come
    // out as the single one checked below.
    std::printf(PROGRESS_HEADER);
    // The 512 calls print 32768 / 512 = 64 marks, one at every eighth call.
    for (uint32_t done = 64; done <= 32768; done += 64) {
        print_progress_percent(done, 512);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, kProgressHeader + std::string(64, '#'));
    std::string scale = out.substr(0, out.find('\n'));
    // The bar line opens with '[' in column 0, which puts the first mark in column 1 and the 64th,
    // for 100%, in column 64.
    std::string bar = out.substr(out.find('\n') + 1);
    EXPECT_EQ(bar, "[" + std::string(64, '#'));
    EXPECT_EQ(scale.size(), 66u);
    // The k-th mark lands in column k: under the percent signs of 25%, 50%, 75% and 100%.
    for (size_t column : {16u, 32u, 48u, 64u}) {
        EXPECT_EQ(scale[column], '%');
        EXPECT_EQ(bar[column], '#');
    }
}

// One command decoded from the wire. The kind can also be '?', for a byte that starts no known
// command, with that byte in decimal as the value.
struct LedCommand {
    char kind;          // 'G' guard, 'L' mask, 'B' blink
    std::string value;  // hex digits, or the LED number in decimal
};

// Splits the sent bytes by the form of each command: '#' and 'L' carry digits up to a zero byte,
// 'B' carries one raw byte. So '#', 'a', 'b', 0, 'B', 0x0E gives a guard "ab" and a blink "14".
std::vector<LedCommand> parse_led(const fake::Bytes& wire) {
    std::vector<LedCommand> out;
    for (size_t i = 0; i < wire.size();) {
        char c = static_cast<char>(wire[i++]);
        if (c == '#' || c == 'L') {
            std::string digits;
            while (i < wire.size() && wire[i] != 0) {
                digits += static_cast<char>(wire[i++]);
            }
            // Steps over the zero that ended the digits, which would otherwise come out as a '?'
            // command.
            i++;
            out.push_back({c == '#' ? 'G' : 'L', digits});
        } else if (c == 'B' && i < wire.size()) {
            out.push_back({'B', std::to_string(wire[i++])});
        } else {
            out.push_back({'?', std::to_string(static_cast<unsigned char>(c))});
        }
    }
    return out;
}

// Revision 90 is the board that gets LED steps. The counters live outside the fixture and would
// carry over from one test to the next, so they are zeroed along with the driver.
class Leds : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        cport_nr = 0;
        fake::ports[0].open = true;
        tarsellPcbVersion = 90;
        *led_counters() = {};
    }
};

TEST_F(Leds, FullTransferStepsMasksAndBlinks) {
    std::vector<int> step_chunks;
    for (uint32_t chunk = 1; chunk <= 512; chunk++) {
        // A step shows itself by new writes on the port, so comparing the count before and after
        // each call finds the chunks that caused one.
        size_t before = fake::ports[0].writes.size();
        led_progress_percent(chunk * 64, 1170);
        if (fake::ports[0].writes.size() != before) {
            step_chunks.push_back(static_cast<int>(chunk));
        }
    }
    // Step n is due at (n - 1) * 1170 bytes and falls on the first chunk that gets there. Step 2
    // at 1170 needs chunk 19 (1216 bytes), and step 29 at 32760 just fits into the last chunk, 512
    // (32768 bytes).
    EXPECT_EQ(step_chunks, (std::vector<int>{1,   19,  37,  55,  74,  92,  110, 128, 147, 165,
                                             183, 202, 220, 238, 256, 275, 293, 311, 330, 348,
                                             366, 384, 403, 421, 439, 458, 476, 494, 512}));
    std::vector<std::string> masks;
    std::vector<int> blinks;
    char guard_digits[16];
    std::snprintf(guard_digits, sizeof guard_digits, "%x", LED_GUARD_VALUE);
    EXPECT_EQ(std::string(guard_digits).size(), 7u);
    auto commands = parse_led(fake::sent(0));
    for (size_t i = 0; i < commands.size(); i++) {
        if (commands[i].kind == 'G') {
            EXPECT_EQ(commands[i].value, guard_digits);
            // A guard as the last command would have nothing to protect, and the next line would
            // read past the end.
            ASSERT_LT(i + 1, commands.size());
            EXPECT_NE(commands[i + 1].kind, 'G') << "every guard precedes one LED command";
        } else if (commands[i].kind == 'L') {
            masks.push_back(commands[i].value);
            EXPECT_EQ(commands[i - 1].kind, 'G');
        } else {
            // Stops the test on a '?', whose value is no LED number.
            ASSERT_EQ(commands[i].kind, 'B');
            EXPECT_EQ(commands[i - 1].kind, 'G');
            blinks.push_back(std::stoi(commands[i].value));
        }
    }
    // Steps add bits in turn from two halves: bit 0, bit 14, bit 1, bit 15 and so on. After step
    // 27 bits 0 to 26 are set (7ffffff), and step 28 adds bit 27.
    ASSERT_EQ(masks.size(), 29u);
    EXPECT_EQ(masks[0], "1");
    EXPECT_EQ(masks[1], "4001");
    EXPECT_EQ(masks[2], "4003");
    EXPECT_EQ(masks[26], "7ffffff");
    EXPECT_EQ(masks[27], "fffffff");
    EXPECT_EQ(masks[28], "fffffff") << "step 29 sets bit 14 again";
    // There are 27 blinks for 29 steps, so not every step has one. From the third on they
    // alternate between 15 to 27 and 2 to 13.
    EXPECT_EQ(blinks, (std::vector<int>{14, 28, 15, 2, 16, 3,  17, 4,  18, 5,  19, 6,  20, 7,
                                        21, 8,  22, 9, 23, 10, 24, 11, 25, 12, 26, 13, 27}));
    EXPECT_EQ(led_counters()->ledProgress, 29);
}

TEST_F(Leds, OneStepPerCallCatchingUpOnLaterCalls) {
    led_progress_percent(5000, 1170);
    EXPECT_EQ(led_counters()->ledProgress, 1);
    EXPECT_EQ(led_counters()->bytesReadPrevious, 1170u)
        << "the due position advances from its old value";
    // Position 5000 is still ahead of the due one, 1170 and then 2340, so each repeat makes one
    // more step and leaves 3510 due.
    led_progress_percent(5000, 1170);
    led_progress_percent(5000, 1170);
    EXPECT_EQ(led_counters()->ledProgress, 3);
    size_t writes = fake::ports[0].writes.size();
    led_progress_percent(100, 1170);
    EXPECT_EQ(fake::ports[0].writes.size(), writes) << "a position below the due one sends nothing";
    EXPECT_EQ(led_counters()->ledProgress, 3);
}

TEST_F(Leds, OtherBoardsGetNothing) {
    for (int code : {0, 5, 89, 91, 100, 101}) {
        tarsellPcbVersion = static_cast<uint8_t>(code);
        for (uint32_t p = 64; p <= 32768; p += 64) {
            led_progress_percent(p, 1170);
        }
        // 89 and 91 are the neighbours of 90. A whole transfer must leave the counters untouched
        // as well as the wire.
        EXPECT_TRUE(fake::ports[0].writes.empty()) << code;
        EXPECT_EQ(led_counters()->ledStatus, 0u);
        EXPECT_EQ(led_counters()->ledProgress, 0);
    }
}

TEST_F(Leds, BlinkSendsTheNumberAsARawByte) {
    luma_blink_led(14);
    auto wire = fake::sent(0);
    // The guard command goes out first, so the check takes the last two bytes. LED 14 is the
    // single byte 0x0E, not digits.
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire[wire.size() - 2], 'B');
    EXPECT_EQ(wire.back(), 0x0E);
}

}  // namespace
