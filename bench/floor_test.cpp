// The floor model on small hand-made wire logs whose shortest timeline can be worked out by hand.
// At 1 000 000 baud one byte is 10 us on the wire, at 1 700 000 baud 5.882 us.
#include "floor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using tbsim::Dir;
using tbsim::WireEvent;

struct LogBuilder {
    std::vector<WireEvent> log;
    uint32_t speed = 1000000;

    LogBuilder& host(const std::string& bytes) {
        for (char c : bytes) {
            const auto b = static_cast<uint8_t>(c);
            log.push_back({0, Dir::HostToDevice, b, speed, true, false, b, speed});
        }
        return *this;
    }
    LogBuilder& host_byte(uint8_t b) {
        return host(std::string(1, static_cast<char>(b)));
    }
    LogBuilder& device(size_t n, uint8_t b = 0x55) {
        for (size_t i = 0; i < n; ++i) {
            log.push_back({0, Dir::DeviceToHost, b, speed, true, false, b, speed});
        }
        return *this;
    }
    LogBuilder& board(uint8_t code) {
        return host("h").device(1, code);
    }
};

// Backup streams on the LUMA board, one after the other (a verify reads twice): n chunks each,
// the mask LED command after the last one, the stop byte.
std::vector<WireEvent> luma_streams(unsigned chunks, unsigned streams = 1) {
    LogBuilder b;
    b.board(90);
    for (unsigned s = 0; s < streams; ++s) {
        b.host_byte(0x83).device(64);
        for (unsigned i = 1; i < chunks; ++i) {
            b.host("1").device(64);
        }
        b.host(std::string("L1\0", 3)).host("0");
    }
    return b.log;
}

// The streamed-read command, two chunks with a continue byte between them, the stop byte.
std::vector<WireEvent> two_chunks(uint8_t board) {
    return LogBuilder().board(board).host_byte(0x83).device(64).host("1").device(64).host("0").log;
}

// One write frame at 1.7 Mbaud whose payload bytes look like commands ('/' would be a 501 ms
// pause), and its ack.
std::vector<WireEvent> fast_frame() {
    LogBuilder b;
    b.speed = 1700000;
    return b.host_byte(0x84).host(std::string(64, '/')).device(1, '1').log;
}

struct Case {
    const char* what;
    std::function<std::vector<WireEvent>()> log;
    unsigned latency_us;
    double floor_us;
    unsigned sleep_calls;
    unsigned usb_timer_ms = 0;  // through the emulator's USB adapter with this latency timer
    unsigned crossing_us = 0;   // the pseudo-terminal's round trip, left in the emulator's pacing
};

TEST(Floor, MatchesTheTimelineWorkedOutByHand) {
    const Case cases[] = {
        // 'C' 10 us, its 1 ms pause; the reply (10 us) is in long before the pause ends.
        {"query answered within its pause", [] { return LogBuilder().host("C").device(1).log; }, 0,
         1010, 1},
        // The reply is in at 10 + 980 + 10 us, just before the pause ends at 1010: the first
        // poll finds it.
        {"query answered just within its pause",
         [] { return LogBuilder().host("C").device(1).log; }, 980, 1010, 1},
        // The reply is in at 10 + 1000 + 10 = 1020 us, 10 us after the first poll at 1010; the
        // second poll, after a 10 ms sleep, finds it at 11010.
        {"query answered 10 us after its first poll",
         [] { return LogBuilder().host("C").device(1).log; }, 1000, 11010, 2},
        // In at 25020 us: the polls at 1010, 11010 and 21010 are empty, the one at 31010 takes
        // it.
        {"query answered after three polls", [] { return LogBuilder().host("C").device(1).log; },
         25000, 31010, 4},
        // In at 240020 us: the polls at 1010 to 231010 are empty, the 25th and last, at
        // 1010 + 24 x 10000 = 241010, takes it.
        {"query answered by its last poll", [] { return LogBuilder().host("C").device(1).log; },
         240000, 241010, 25},
        // In at 241030 us, after the 25th poll at 241010: the query times out 10 ms later.
        {"query answered after its last poll", [] { return LogBuilder().host("C").device(1).log; },
         241010, 251010, 26},
        // Stop command and its 1 ms, query and its 1 ms, then 25 polls 10 ms apart.
        {"silent port", [] { return LogBuilder().host("0").host("C").log; }, 0,
         10 + 1000 + 10 + 1000 + 250000, 27},
        // 'h' 1010; 0x83 ends at 1020, chunk in at 1660, pause to 2020; '1' 2020-2030, chunk in
        // at 2670 with no pause on board 5; '0' 2670-2680.
        {"revE stream: the chunks add their wire time", [] { return two_chunks(5); }, 0, 2680, 2},
        // As above, but the 1 ms after '1' covers the second chunk's 640 us; '0' 3030-3040, then
        // its own 1 ms.
        {"LUMA stream: chunks travel during the pause after the continue byte",
         [] { return two_chunks(90); }, 0, 4040, 4},
        // 'h' reply at 1020, 10 us after the first poll: read at the second, 11010; 0x83 ends
        // 11020, chunk in 12660; '1' 12660-12670, chunk in 14310; '0' 14310-14320 and 1 ms.
        {"LUMA stream with 1 ms turnarounds", [] { return two_chunks(90); }, 1000, 15320, 5},
        // 65 bytes out, the ack back; no pause.
        {"write frame at 1.7 Mbaud", fast_frame, 0, 66 * 10 / 1.7, 0},
        {"write frame at 1.7 Mbaud with 1 ms turnarounds", fast_frame, 1000, 1000 + 66 * 10 / 1.7,
         0},
        // Seven bytes and one pause, not seven commands.
        {"hex-argument command", [] { return LogBuilder().host(std::string("A10000\0", 7)).log; },
         0, 70 + 1000, 1},
        // Guard (9 bytes) and mask (3 bytes), each 1 ms and 5 ms; blink 'B' 1 ms, LED number 1 ms
        // and 5 ms.
        {"LED commands",
         [] {
             return LogBuilder()
                 .host(std::string("#2b7d3a9\0", 9))
                 .host(std::string("L1\0", 3))
                 .host("B")
                 .host_byte(0x0E)
                 .log;
         },
         0, 90 + 6000 + 30 + 6000 + 10 + 1000 + 10 + 6000, 7},
        // The power-on status byte is read after the pause, not waited for.
        {"power-on, speed switch and the pause before a transfer",
         [] { return LogBuilder().host("/").device(1, 1).host(">").host_byte(0x80).log; }, 0,
         3 * 10 + 501000 + 201000 + 201000, 6},
        // As above up to the first chunk, in at 12660. Steady cycle: '1' at T, chunk in at
        // T + 1650. The 511th '1' goes at 12660 + 510 * 1650, its chunk is in 1650 later, and
        // only then the mask LED command (30 us, 6 ms) and the stop byte with its 1 ms.
        {"the last chunk is read before the LED step that follows it",
         [] { return luma_streams(512); }, 1000, 12660 + 511 * 1650.0 + 6030 + 1010,
         2 + 1 + 511 + 2 + 1},
        // The second stream starts at T0 = 12660 + 511 * 1650 + 7040 with its 0x83, whose chunk
        // is in at T0 + 1650; then the same cycle, and its last chunk, in at T0 + 512 * 1650, is
        // read before its mask LED command too.
        {"each of two streams ends with its 512th chunk", [] { return luma_streams(512, 2); }, 1000,
         12660 + 511 * 1650.0 + 7040 + 512 * 1650.0 + 7040, 2 + (1 + 511 + 2 + 1) * 2},
        // The backup's second read and the restore's write each follow a 0x80 and its 1 + 200
        // ms and their address command (70 us, 1 ms): the revE stream above (2680), 0x80
        // (201010), address (1070), a second stream (0x83 10 us and 1 ms, the chunk in at 650
        // within it; '1' 1010-1020, chunk in at 1660; '0' to 1670), 0x80, address, one frame
        // of 65 bytes out and its ack back (660).
        {"later transfers after their 0x80",
         [] {
             LogBuilder b;
             b.log = two_chunks(5);
             b.host_byte(0x80).host(std::string("A10000\0", 7));
             b.host_byte(0x83).device(64).host("1").device(64).host("0");
             b.host_byte(0x80).host(std::string("A10000\0", 7));
             return b.host_byte(0x84).host(std::string(64, '\0')).device(1, '1').log;
         },
         0, 2680 + 201010 + 1070 + 1670 + 201010 + 1070 + 660, 2 + 2 + 1 + 1 + 2 + 1},
        // Through a USB adapter: one 1 ms frame more before each response, and a short reply
        // held for the latency timer. 'C' 0-10 us, the reply starts at 1010 and is in the
        // adapter at 1020, held to 17020; the polls at 1010 and 11010 miss it, the one at 21010
        // takes it.
        {"query through a USB adapter, 16 ms latency timer",
         [] { return LogBuilder().host("C").device(1).log; }, 0, 21010, 3, 16},
        // Held to 2020: the second poll, at 11010.
        {"query through a USB adapter, 1 ms latency timer",
         [] { return LogBuilder().host("C").device(1).log; }, 0, 11010, 2, 1},
        // 'h' as above, read at 11010; 0x83 11010-11020; the chunk starts at 12020, its first 62
        // bytes are in at 12640 and leave at once, the last 2 are in from 12650 and held to
        // 13650; '1' 13650-13660, the next chunk's 63rd byte is in at 14660 + 630 and leaves
        // at 16290; '0' 16290-16300.
        {"revE stream through a USB adapter, 1 ms latency timer", [] { return two_chunks(5); }, 0,
         16300, 3, 1},
        // 65 bytes out, one frame, the ack in the adapter one byte later and held 16 ms.
        {"write frame at 1.7 Mbaud through a USB adapter, 16 ms latency timer", fast_frame, 0,
         66 * 10 / 1.7 + 1000 + 16000, 0, 16},
        // A 100 us crossing: the 'h' reply in at 120, within its pause; the first chunk starts
        // at 1120 and is in at 1760, within the pause after 0x83; '1' 2020-2030, the second
        // chunk in at 2030 + 100 + 640; '0' 2770-2780.
        {"revE stream with a 100 us pseudo-terminal crossing", [] { return two_chunks(5); }, 0,
         2780, 2, 0, 100},
        // On the LUMA board both chunks are in before the pauses after 0x83 and '1' end.
        {"LUMA stream with a 100 us pseudo-terminal crossing", [] { return two_chunks(90); }, 0,
         4040, 4, 0, 100},
        {"write frame at 1.7 Mbaud with a 100 us pseudo-terminal crossing", fast_frame, 0,
         100 + 66 * 10 / 1.7, 0, 0, 100},
        // The crossing adds to the latency: the reply misses the first poll by 110 us.
        {"query answered after its first poll with a 100 us pseudo-terminal crossing",
         [] { return LogBuilder().host("C").device(1).log; }, 1000, 11010, 2, 0, 100},
    };
    for (const Case& c : cases) {
        const wsbench::Floor f = wsbench::compute_floor(
            c.log(), c.latency_us * 1e-6, c.usb_timer_ms * 1e-3, c.crossing_us * 1e-6);
        EXPECT_NEAR(f.seconds * 1e6, c.floor_us, 0.01) << c.what;
        EXPECT_EQ(f.sleep_calls, c.sleep_calls) << c.what;
    }
}

TEST(Floor, FindsTheTransferAndItsTurnarounds) {
    LogBuilder b;
    b.host("C").device(1, 1).host(std::string("A10000\0", 7));
    const size_t address = 2;
    b.host_byte(0x84).host(std::string(64, 0)).device(1, '1');
    const size_t first_ack = b.log.size() - 1;
    b.host_byte(0x84).host(std::string(64, 0)).device(1, '1');
    const size_t second = first_ack + 1;

    const wsbench::Floor f = wsbench::compute_floor(b.log, 0);
    EXPECT_EQ(f.transfer_start, address);
    EXPECT_EQ(f.chunks, 2u);
    EXPECT_EQ(f.turnarounds, 3u);
    ASSERT_EQ(f.transfer_turnarounds.size(), 2u);
    EXPECT_EQ(f.transfer_turnarounds[0].request, address + 7);
    EXPECT_EQ(f.transfer_turnarounds[0].response, first_ack);
    EXPECT_EQ(f.transfer_turnarounds[0].next, second);
    EXPECT_EQ(f.transfer_turnarounds[1].next, static_cast<size_t>(-1));
    // 'C' and its pause end at 1010; the address command at 1010 + 70 + 1000; each frame then
    // takes 650 us out and 10 us back.
    EXPECT_NEAR(f.ideal[address] * 1e6, 1010, 0.01);
    EXPECT_NEAR(f.ideal[second] * 1e6, 2080 + 660, 0.01);
    EXPECT_NEAR(f.ideal.back() * 1e6, 2080 + 2 * 660, 0.01);
    EXPECT_NEAR(f.seconds * 1e6, 2080 + 2 * 660, 0.01);
}

}  // namespace
