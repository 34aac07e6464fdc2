// The injected faults that the tools' tests lean on, and wire timing.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <ostream>

#include "expected.h"
#include "host_port.h"

using namespace simtest;
using tbsim::Options;

namespace {

// Starts with the cartridge already powered, so a test can send the address command straight away
// instead of going through power_on first.
Options powered() {
    Options o;
    o.cart_powered = true;
    return o;
}

}  // namespace

// The test plays the host by hand because it needs to see the separate arrivals. Command 0x83
// brings the first chunk by itself, each '1' asks for one more and '0' ends the stream, so four
// chunks cover window bytes 0 to 255.
TEST(Faults, SplitChunksReassembleToTheSameBytes) {
    Options o = powered();
    o.faults.split_chunks = 4;
    o.faults.split_delay_us = 20000;
    HostRig rig(o);
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(Bytes{0x83});
    Bytes all;
    size_t split_seen = 0;
    for (int c = 0; c < 4; ++c) {
        Bytes chunk;
        int reads = 0;
        while (chunk.size() < 64) {
            // Returns as soon as anything has arrived, so a chunk sent in pieces takes several
            // reads. Asking for just the missing bytes keeps the chunk at exactly 64, and an empty
            // result means nothing came within the 5 second default.
            const Bytes part = rig.host.read_some(64 - chunk.size());
            ASSERT_FALSE(part.empty()) << "chunk " << c << " stalled at " << chunk.size();
            chunk.insert(chunk.end(), part.begin(), part.end());
            ++reads;
        }
        // Pieces 20 ms apart are seen apart unless the host sleeps through every gap.
        split_seen += reads > 1;
        all.insert(all.end(), chunk.begin(), chunk.end());
        // The next chunk is requested only once this one is complete, so pieces of two chunks
        // can't mix. After chunk 3 the '0' closes the stream.
        rig.host.send(c < 3 ? "1" : "0");
    }
    EXPECT_EQ(all, slice(rig.box.window(), 0, 256));
    // The box counts a chunk once its last piece is written, which the host may read first.
    EXPECT_TRUE(tbsim::wait_until([&] { return rig.box.chunks_sent() == 4u; }, 5))
        << rig.box.chunks_sent();
    // One chunk seen in pieces is enough: a busy machine may let the pieces of the others pile up
    // before the host reads them.
    EXPECT_GE(split_seen, 1u);
}

// The fault index counts from 0, so the extra byte follows the second chunk. A host that read 64
// bytes each time would take it as the first byte of the third chunk and have that data displaced
// by one.
TEST(Faults, ShiftedStreamCarriesOneExtraByteAfterTheChunk) {
    Options o = powered();
    o.faults.stray_in_stream_after_chunk = 1;
    HostRig rig(o);
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(Bytes{0x83});
    Bytes got = rig.host.read_n(64);
    rig.host.send("1");
    // Takes the 64 data bytes and the extra one before asking for more, so the next read starts on
    // a chunk boundary. Asking for 64 here would leave the extra byte in front of the third chunk.
    Bytes more = rig.host.read_n(65);
    rig.host.send("1");
    Bytes last = rig.host.read_n(64);
    rig.host.send("0");
    EXPECT_TRUE(rig.host.read_for(0.1).empty());
    const Bytes w = rig.box.window();
    EXPECT_EQ(got, slice(w, 0, 64));
    ASSERT_EQ(more.size(), 65u);
    EXPECT_EQ(slice(more, 0, 64), slice(w, 64, 64));
    // The device's own position is unaffected: the third chunk still comes from window offset 128,
    // so the extra byte is an addition and replaces no data.
    EXPECT_EQ(last, slice(w, 128, 64));
    EXPECT_EQ(rig.box.chunks_sent(), 3u);
}

// Streams the same three chunks three times to show that the fault belongs to one pass, counted
// from 0. This is the kind of error that comparing two reads of the same save brings to light.
TEST(Faults, MisreadFlipsOneByteOfOneStreamOnly) {
    Options o = powered();
    o.faults.flip_in_read = 1;
    // The window starts at 0x10000, so this address is offset 0x47, or 71: byte 7 of the second
    // chunk, well inside the 192 bytes read.
    o.faults.flip_address = 0x10047;
    HostRig rig(o);
    const Bytes w = slice(rig.box.window(), 0, 192);
    Bytes flipped = w;
    // The bad byte arrives with its eight bits inverted, so it differs from the true one whatever
    // the chip holds there.
    flipped[0x47] ^= 0xFF;
    EXPECT_EQ(stream(rig, 0x10000, 3), w) << "read 0 is clean";
    EXPECT_EQ(stream(rig, 0x10000, 3), flipped) << "read 1 has the bad byte";
    EXPECT_EQ(stream(rig, 0x10000, 3), w) << "read 2 is clean again";
    EXPECT_EQ(slice(rig.box.window(), 0, 192), w) << "the chip itself is unchanged";
}

// Two chunks come through and the stream is closed normally; the next stream command then gets
// nothing, though the line stays up and queries still work.
TEST(Faults, SilentStreamStaysConnectedAndAnswersQueries) {
    Options o = powered();
    o.faults.silence_after_chunks = 2;
    HostRig rig(o);
    const Bytes got = stream(rig, 0x10000, 2);
    EXPECT_EQ(got, slice(rig.box.window(), 0, 128));
    rig.host.send(Bytes{0x83});
    rig.host.send("h");  // answered after whatever the stream command produced
    // The 0x83 was sent before the query, so chunk data would have arrived ahead of this reply.
    // Reading 5, the revision of the default board, as the very first byte shows that none was
    // sent.
    EXPECT_EQ(rig.host.read_n(1), Bytes{5});
    EXPECT_TRUE(rig.host.read_for(0.1).empty());
    EXPECT_EQ(rig.box.chunks_sent(), 2u);
}

// One way of disturbing the write acknowledgements. The number of entries in replies also sets how
// many frames the test sends.
struct AckCase {
    const char* name;
    std::function<void(Options&)> setup;
    std::vector<Bytes> replies;  // what each of the frames gets back
    // Frames that reach the chip, counted from the first. It is separate from the replies because
    // a frame can be stored without a good acknowledgement: NoAckAfterTwo acknowledges two but
    // stores four.
    size_t stored;
};

// Names the case in test listings; the default dumps its bytes, std::function pointers included.
void PrintTo(const AckCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteAck : public ::testing::TestWithParam<AckCase> {};

// Sends the frames one after another from a single address command, checks the exact bytes that
// come back for each, then compares the whole chip with what the stored frames should have made of
// it.
TEST_P(WriteAck, FaultShapesTheAcknowledgements) {
    const AckCase& c = GetParam();
    Options o = powered();
    c.setup(o);
    HostRig rig(o);
    const Bytes before = rig.box.chip();
    const Bytes data = pattern_image(64 * c.replies.size(), 17);
    rig.host.send(hex_command('A', "10000"));
    for (size_t f = 0; f < c.replies.size(); ++f) {
        rig.host.send(frame(slice(data, f * 64, 64)));
        // The board-revision reply marks the end of what the device sent for this frame.
        rig.host.send("h");
        // Adding the revision reply makes a missing acknowledgement visible without waiting for a
        // timeout: {'1'} becomes {'1', 5}, while {} becomes {5}, so a stray '1' would show up in
        // place of the 5.
        Bytes expected = c.replies[f];
        expected.push_back(5);
        EXPECT_EQ(rig.host.read_n(expected.size()), expected) << "frame " << f;
    }
    EXPECT_TRUE(rig.host.read_for(0.1).empty());
    // Received counts frames that the fault then drops as well: SilenceAfterTwo receives three and
    // stores two.
    EXPECT_EQ(rig.box.frames_received(), c.replies.size());
    EXPECT_EQ(rig.box.frames_stored(), c.stored);
    Bytes expected = before;
    // The stored frames lie back to back from the start of the chip and the rest must keep its old
    // content. For SilenceAfterTwo that means 128 of the 192 bytes sent.
    std::copy_n(data.begin(), 64 * c.stored, expected.begin());
    EXPECT_EQ(rig.box.chip(), expected);
}

// The case name becomes part of the test's name, so it must be unique and hold nothing but
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteAck,
    ::testing::Values(AckCase{"StrayBytesBeforeEachAck",
                              [](Options& o) { o.faults.stray_before_ack = 3; },
                              {{0x30, 0x00, 0xAA, '1'}, {0x30, 0x00, 0xAA, '1'}},
                              2},
                      AckCase{"NoAckAfterTwo",
                              [](Options& o) { o.faults.no_ack_after_frames = 2; },
                              {{'1'}, {'1'}, {}, {}},
                              4},
                      AckCase{"WrongAckAfterOne",
                              [](Options& o) { o.faults.wrong_ack_after_frames = 1; },
                              {{'1'}, {'0'}, {'0'}},
                              3},
                      AckCase{"SilenceAfterTwo",
                              [](Options& o) { o.faults.silence_after_chunks = 2; },
                              {{'1'}, {'1'}, {}},
                              2}),
    [](const ::testing::TestParamInfo<AckCase>& i) { return std::string(i.param.name); });

// A held acknowledgement: the frame's '1' comes late, after a zero byte every stray period, and
// no earlier.
TEST(Faults, HeldAcknowledgementComesLateAfterBytesThatAreNone) {
    Options o = powered();
    // Counted from 0: the first frame is acknowledged normally and the second one is held.
    o.faults.held_ack_frame = 1;
    o.faults.held_ack_ms = 500;
    o.faults.held_ack_stray_ms = 200;
    HostRig rig(o);
    const Bytes data = pattern_image(128, 3);
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(frame(slice(data, 0, 64)));
    EXPECT_EQ(rig.host.read_n(1), Bytes{'1'});
    // Taken before the frame is sent, so the measured time includes the whole hold and load on the
    // machine can only lengthen it.
    const auto sent = std::chrono::steady_clock::now();
    rig.host.send(frame(slice(data, 64, 64)));
    // With a 500 ms hold and a zero byte every 200 ms, zeros fall at 200 and 400 ms and the '1'
    // follows at 500 ms.
    EXPECT_EQ(rig.host.read_n(3), (Bytes{0, 0, '1'}));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 0.5);
    EXPECT_EQ(rig.box.frames_stored(), 2u);
}

// One way for the line to drop, either by the box's own fault setting or by the test pulling it,
// during a streamed read or a series of frames.
struct HangUpCase {
    const char* name;
    bool frames;      // restore-like exchange instead of a streamed read
    int fault_after;  // hangup_after_chunks; -1: hang_up() from the test after `done` exchanges
    size_t done;      // exchanges completed before the hang-up
};

// Names the case in test listings; the default dumps its bytes, std::function pointers included.
void PrintTo(const HangUpCase& c, std::ostream* os) {
    *os << c.name;
}

class HangUp : public ::testing::TestWithParam<HangUpCase> {};

// Completes c.done exchanges, brings about the hang-up, then checks what the host sees on its
// descriptor and that the box's counters still hold the completed exchanges.
TEST_P(HangUp, HostSeesHangUpAndStateIsKept) {
    const HangUpCase& c = GetParam();
    Options o = powered();
    o.faults.hangup_after_chunks = c.fault_after;
    HostRig rig(o);
    rig.host.send(hex_command('A', "10000"));
    if (c.frames) {
        for (size_t f = 0; f < c.done; ++f) {
            rig.host.send(frame(Bytes(64, static_cast<uint8_t>(f))));
            ASSERT_EQ(rig.host.read_n(1), Bytes{'1'});
        }
    } else {
        rig.host.send(Bytes{0x83});
        for (size_t i = 0; i < c.done; ++i) {
            ASSERT_EQ(rig.host.read_n(64).size(), 64u);
            // With the fault set, the '1' after the last chunk is the request that sets off the
            // hang-up. In the unplugged case it is left out, because another chunk could be sent
            // and counted before hang_up() runs. With done at 0 the loop is skipped and the 0x83
            // itself sets off the fault.
            if (i + 1 < c.done || c.fault_after >= 0) {
                rig.host.send("1");
            }
        }
    }
    if (c.fault_after < 0) {
        rig.box.hang_up();
    } else if (c.frames) {
        // The frame that sets off the fault. It must not be stored, so the count checked at the
        // end stays at c.done.
        rig.host.send(frame(Bytes(64, 0xEE)));
    }
    // poll reports POLLHUP whether or not it was asked for, so requesting POLLIN is enough.
    pollfd p{rig.host.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    // A read on the slave after the master's close ends the line: mostly with 0, but now and then
    // (about one run in a hundred) the pty driver fails it with EIO instead.
    uint8_t b;
    // Cleared so that the value printed on failure belongs to this read and not to an earlier
    // call.
    errno = 0;
    const ssize_t got = read(rig.host.fd(), &b, 1);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == EIO)) << got << ", errno " << errno;
    EXPECT_FALSE(rig.box.slave_open());
    EXPECT_EQ(c.frames ? rig.box.frames_stored() : rig.box.chunks_sent(), c.done);
}

INSTANTIATE_TEST_SUITE_P(Cases, HangUp,
                         ::testing::Values(HangUpCase{"FaultInStream", false, 3, 3},
                                           HangUpCase{"FaultAtFirstStreamCommand", false, 0, 0},
                                           HangUpCase{"FaultBeforeThirdFrame", true, 2, 2},
                                           HangUpCase{"UnpluggedMidStream", false, -1, 1},
                                           HangUpCase{"UnpluggedBetweenFrames", true, -1, 2}),
                         [](const ::testing::TestParamInfo<HangUpCase>& i) {
                             return std::string(i.param.name);
                         });

// Lower bounds only: pacing can make a transfer slow but a correct emulator can never beat the
// wire, whatever the machine's load.
TEST(WireTiming, StreamCannotOutrunTheLinkSpeed) {
    Options o = powered();
    o.wire_timing = true;
    HostRig rig(o);
    // The clock starts before the first command. 64 chunks of 65 bytes at 10 bits make 41,600
    // bits, or 41.6 ms at this speed, so the floor checked below is 37.44 ms.
    const auto t0 = std::chrono::steady_clock::now();
    const Bytes got = stream(rig, 0x10000, 64);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(got, slice(rig.box.window(), 0, 64 * 64));
    // 65 bytes of 10 bits at 1 000 000 baud per chunk; the 10% margin absorbs the emulator's
    // compensation for the pty's own delay, while ignoring the pacing would finish in a few ms.
    EXPECT_GE(elapsed, 0.9 * 64 * 65 * 10 / 1e6);
}

// The queries go out one at a time, each with its own clock, so the second can't pass on the
// strength of the first one's delay.
TEST(WireTiming, LatencyDelaysEveryResponse) {
    Options o = powered();
    o.latency_us = 30000;
    HostRig rig(o);
    for (const char* q : {"C", "h"}) {
        const auto t0 = std::chrono::steady_clock::now();
        rig.host.send(q);
        EXPECT_EQ(rig.host.read_n(1).size(), 1u);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30)) << q;
    }
}

// The same two queries are sent before and after the '3' command, and only the second pair is
// affected.
TEST(Faults, GarbledRepliesCanWaitForACommand) {
    Options o;
    o.faults.query_reply_garbage = 3;
    o.faults.garbled_queries = "]C";
    o.faults.garble_after = "3";
    HostRig rig(o);
    rig.host.send("C]");
    EXPECT_EQ(rig.host.read_n(2), (Bytes{1, 0})) << "answered before the '3' command";
    rig.host.send("3C]h");
    // Both unanswered queries were sent ahead of the 'h', so a reply to either would have been
    // read here in place of the 5.
    EXPECT_EQ(rig.host.read_n(1), Bytes{5}) << "the power state and cartridge mode go unanswered";
    EXPECT_TRUE(rig.host.read_for(0.1).empty());
    // The box still logs the commands it leaves unanswered, so a test can check what a tool sent
    // even where no reply came.
    EXPECT_EQ(command_texts(rig.box), (Texts{"C", "]", "3", "C", "]", "h"}));
}

// revision_silent is the number of queries ignored first, and revision_late_ms delays the first
// one that is answered. In the last case the first query gets nothing, the second is answered
// after 300 ms and the third at once.
TEST(Faults, RevisionQueryAnsweredLateOrOnlyTheSecondTime) {
    struct Case {
        const char* name;
        int silent, late_ms;
    } cases[] = {{"late", 0, 300}, {"second time", 1, 0}, {"second time and late", 1, 300}};
    for (const auto& c : cases) {
        Options o;
        o.board = 37;
        o.faults.revision_silent = c.silent;
        o.faults.revision_late_ms = c.late_ms;
        HostRig rig(o);
        for (int i = 0; i < c.silent; ++i) {
            rig.host.send("h");
            EXPECT_TRUE(rig.host.read_for(0.3).empty()) << c.name;
        }
        rig.host.send("h");
        // Past the tools' 250 ms: a lower bound, which no load on the machine can break.
        if (c.late_ms > 0) {
            EXPECT_TRUE(rig.host.read_for(0.26).empty()) << c.name;
        }
        EXPECT_EQ(rig.host.read_n(1), Bytes{37}) << c.name;
        rig.host.send("h");
        // The 0.2 second limit is shorter than the 300 ms delay, so a delay applied a second time
        // would fail here.
        EXPECT_EQ(rig.host.read_n(1, 0.2), Bytes{37}) << c.name << ": later queries are prompt";
    }
}

// stray_nth counts from 1, unlike the chunk and frame indices: 2 means the second '0'. Three '1'
// bytes then follow 50 ms later.
TEST(Faults, StrayBytesFollowTheChosenCommand) {
    Options o;
    o.faults.stray_after = "0";
    o.faults.stray_nth = 2;
    o.faults.stray_delay_ms = 50;
    o.faults.stray_count = 3;
    HostRig rig(o);
    rig.host.send("0");
    // 150 ms is well past the 50 ms delay, so bytes triggered by the first '0' would have been
    // caught.
    EXPECT_TRUE(rig.host.read_for(0.15).empty()) << "not after the first stop command";
    rig.host.send("0");
    EXPECT_TRUE(rig.host.read_for(0.04).empty()) << "not before the delay";
    EXPECT_EQ(rig.host.read_n(3), (Bytes{'1', '1', '1'}));
    rig.host.send("0");
    EXPECT_TRUE(rig.host.read_for(0.15).empty()) << "once only";
}

// Cuts the line part way through a chunk or frame, where the HangUp cases cut it between whole
// ones. The index counts from 0, and the byte count covers data alone, without a frame's command
// byte.
TEST(Faults, HangUpInsideAChunkOrAFrame) {
    struct Case {
        const char* name;
        bool frames;
        int at, bytes;
    } cases[] = {{"chunk 2 after 10 bytes", false, 2, 10},
                 {"chunk 0 before its first byte", false, 0, 0},
                 {"frame 1 after 30 bytes", true, 1, 30},
                 {"frame 0 after its command byte", true, 0, 0}};
    for (const auto& c : cases) {
        Options o = powered();
        o.faults.hangup_inside = c.at;
        o.faults.hangup_inside_bytes = c.bytes;
        HostRig rig(o);
        rig.host.send(hex_command('A', "10000"));
        Bytes got;
        if (c.frames) {
            for (int f = 0; f < c.at; ++f) {
                rig.host.send(frame(Bytes(64, static_cast<uint8_t>(f))));
                ASSERT_EQ(rig.host.read_n(1), Bytes{'1'}) << c.name;
            }
            Bytes part = frame(Bytes(64, 0xEE));
            // Sends just the part the box takes before it hangs up: the command byte and c.bytes
            // of payload, so 31 bytes for the 30-byte case and the command byte alone for 0.
            part.resize(1 + static_cast<size_t>(c.bytes));
            rig.host.send(part);
        } else {
            rig.host.send(Bytes{0x83});
            for (int i = 0; i < c.at; ++i) {
                ASSERT_EQ(rig.host.read_n(64).size(), 64u) << c.name;
                rig.host.send("1");
            }
            // Asks for a whole chunk but returns early when the line hangs up, with the 10 bytes
            // that came, or none for chunk 0.
            got = rig.host.read_n(64);
        }
        ASSERT_TRUE(tbsim::wait_until([&] { return !rig.box.slave_open(); }, 5)) << c.name;
        EXPECT_EQ(got.size(), c.frames ? 0u : static_cast<size_t>(c.bytes)) << c.name;
        // The broken chunk or frame isn't counted, so the total equals its index: two whole chunks
        // before chunk 2, one whole frame before frame 1.
        EXPECT_EQ(c.frames ? rig.box.frames_received() : rig.box.chunks_sent(),
                  static_cast<size_t>(c.at))
            << c.name;
        pollfd p{rig.host.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << c.name;
        EXPECT_TRUE(p.revents & POLLHUP) << c.name;
    }
}
