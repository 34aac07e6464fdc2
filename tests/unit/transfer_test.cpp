// Block reads, continue/stop bytes, write frames and acknowledgements.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "fake_rs232.h"
#include "setup.h"

namespace {

using fake::Bytes;

// Drives the serial transfer code against a fake port and checks both what goes out on the wire
// and what is stored. Each test queues deliveries on port 0, where an empty one is a poll that
// brings nothing, then calls a transfer function and looks at the port's recorded writes, drains
// and leftover deliveries. The derived fixtures answer the tool's writes through fake::on_write,
// so a whole save can pass in either direction. Port and selection are globals, which is why SetUp
// resets them before each test.
class Transfer : public ::testing::Test {
   protected:
    // The calls under test take no port argument, so the globals set here have to agree with
    // port(), which looks at entry 0. A derived fixture calls this first and installs its device
    // afterwards.
    void SetUp() override {
        fake::reset();
        cport_nr = 0;
        tarsellPcbVersion = 5;
        fake::ports[0].open = true;
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override {
        std::fclose(file);
    }
    fake::Port& port() {
        return fake::ports[0];
    }
    // Reads the whole file back whatever its position was, and leaves it at the end; a test that
    // wants to read on has to rewind first.
    Bytes file_bytes() {
        std::fflush(file);
        std::rewind(file);
        Bytes b;
        // The int keeps a 0xFF byte apart from EOF; in a char type the two could compare equal and
        // cut the result short.
        for (int c; (c = std::fgetc(file)) != EOF;) {
            b.push_back(static_cast<uint8_t>(c));
        }
        return b;
    }
    // Counts up from first and wraps past 255 to 0, so run(0, 30) followed by run(30, 64) equals
    // run(0, 94), and a lost or swapped piece shows up as a break in the count.
    static Bytes run(uint8_t first, size_t n) {
        Bytes b(n);
        std::iota(b.begin(), b.end(), first);
        return b;
    }
    FILE* file = nullptr;
};

TEST_F(Transfer, SilentDeviceCostsTwentyThousandEmptyPolls) {
    EXPECT_EQ(com_read_bytes(file, 64), 0);
    EXPECT_EQ(port().empty_polls, 20000);
    EXPECT_TRUE(file_bytes().empty());
}

// The return value is the number of bytes that came, not an error code, so a caller sees a short
// read only by comparing it with what it asked for. The poll that brought the 40 bytes is not
// counted as empty.
TEST_F(Transfer, BytesBeforeSilenceAreAlreadyInTheFile) {
    port().deliveries.push_back(run(0, 40));
    EXPECT_EQ(com_read_bytes(file, 64), 40);
    EXPECT_EQ(file_bytes(), run(0, 40));
    EXPECT_EQ(port().empty_polls, 20000);
}

// The count is when to stop, not a limit on what is returned: after 30 bytes the call still wants
// 34, takes the next delivery of 64 and returns 94. Callers have to allow for more than they asked
// for.
TEST_F(Transfer, OverlongDeliveryIsPassedOnWhole) {
    port().deliveries.push_back(run(0, 30));
    port().deliveries.push_back(run(30, 64));
    EXPECT_EQ(com_read_bytes(file, 64), 94);
    EXPECT_EQ(file_bytes(), run(0, 94));
}

// Data arriving does not restart the count. The loop queues 19999 empty polls and a byte at i = 0,
// 1000, ... 19000, which makes 20 bytes. The next empty poll is the last one allowed, so {2} stays
// queued; a counter reset by data would have gone on to read it.
TEST_F(Transfer, EmptyPollsCountOverTheWholeCall) {
    for (int i = 0; i < 19999; i++) {
        port().deliveries.push_back({});
        if (i % 1000 == 0) {
            port().deliveries.push_back({1});
        }
    }
    port().deliveries.push_back({});
    port().deliveries.push_back({2});
    EXPECT_EQ(com_read_bytes(file, 64), 20) << "the 20 000th empty poll ends the call";
    EXPECT_EQ(port().deliveries.size(), 1u);
}

TEST_F(Transfer, WithoutAFileEachCallStoresFromTheStartOfReadBuffer) {
    port().deliveries.push_back(run(0, 64));
    port().deliveries.push_back(run(100, 64));
    EXPECT_EQ(com_read_bytes(nullptr, 64), 64);
    EXPECT_EQ(com_read_bytes(nullptr, 64), 64);
    EXPECT_EQ(Bytes(readBuffer, readBuffer + 64), run(100, 64));
}

// One empty poll instead of 20000 shows that the failure is noticed right after a poll brings
// nothing, without sitting out the silence limit.
TEST_F(Transfer, FailedPortEndsTheReadAtOnce) {
    port().failed = true;
    EXPECT_EQ(com_read_bytes(file, 64), 0);
    EXPECT_EQ(port().empty_polls, 1);
}

TEST_F(Transfer, ContinueAndStopBytesAreOneByteEach) {
    com_read_cont();
    com_read_stop();
    EXPECT_EQ(port().writes, (std::vector<Bytes>{{'1'}, {'0'}}));
    EXPECT_EQ(port().drains, 2);
}

// The first call takes all 64 bytes from the file's current position, hence the rewind after
// filling it. Command and payload have to be one write of 65 bytes, not two, with one drain per
// frame.
TEST_F(Transfer, WriteFrameIsOneWriteOfCommandAndPayload) {
    Bytes payload = run(7, 64);
    std::fwrite(payload.data(), 1, payload.size(), file);
    std::rewind(file);
    com_write_bytes_from_file(0x84, file, 64);
    com_write_bytes_from_file(0x84, file, 0);
    ASSERT_EQ(port().writes.size(), 2u);
    Bytes frame{0x84};
    frame.insert(frame.end(), payload.begin(), payload.end());
    EXPECT_EQ(port().writes[0], frame);
    EXPECT_EQ(port().writes[1], Bytes{0x84}) << "count 0 sends the command byte alone";
    EXPECT_EQ(port().drains, 2);
}

// The frame keeps its full length when the file runs out: 1 command byte, 10 from the file and 54
// of 0xFF make 65.
TEST_F(Transfer, FramePastTheEndOfTheFileIsPaddedWithErasedBytes) {
    Bytes payload = run(1, 10);
    std::fwrite(payload.data(), 1, payload.size(), file);
    std::rewind(file);
    com_write_bytes_from_file(0x84, file, 64);
    ASSERT_EQ(port().writes.size(), 1u);
    Bytes frame{0x84};
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(65, 0xFF);
    EXPECT_EQ(port().writes[0], frame);
}

// The frame writer keeps every frame within its command byte and FRAME_PAYLOAD_MAX bytes, and a
// frame without a file comes from writeBuffer.
TEST_F(Transfer, FramesStayWithinTheirBoundsWhateverTheCount) {
    // 300 bytes, so that even the largest count stays inside the source and the cut is seen in the
    // frame: count 300 sends 256 payload bytes and the command, 257 in all. A negative count is
    // treated like 0.
    Bytes source = run(3, 300);
    struct Case {
        int32_t count;
        size_t sent;
    } cases[] = {{-1, 1}, {0, 1}, {64, 65}, {256, 257}, {300, 257}};
    for (const auto& c : cases) {
        port().writes.clear();
        send_frame(0x84, source.data(), c.count);
        ASSERT_EQ(port().writes.size(), 1u) << c.count;
        Bytes frame{0x84};
        frame.insert(frame.end(), source.begin(), source.begin() + (c.sent - 1));
        EXPECT_EQ(port().writes[0], frame) << c.count;
    }
    port().writes.clear();
    std::memcpy(writeBuffer, source.data(), 64);
    com_write_bytes_from_file(0x84, nullptr, 64);
    Bytes frame{0x84};
    frame.insert(frame.end(), source.begin(), source.begin() + 64);
    EXPECT_EQ(port().writes, std::vector<Bytes>{frame});
}

// The empty poll, '0' and 0xAA are passed over and '1' ends the wait with 0. The '9' has to stay
// queued, since whatever follows an acknowledgement belongs to the next read.
TEST_F(Transfer, AcknowledgementWaitDropsOtherBytes) {
    port().deliveries.push_back({});
    port().deliveries.push_back({'0'});
    port().deliveries.push_back({0xAA});
    port().deliveries.push_back({'1'});
    port().deliveries.push_back({'9'});
    EXPECT_EQ(com_wait_for_ack(), 0);
    EXPECT_EQ(port().deliveries.size(), 1u) << "returns right after the '1'";
}

// No '1' is ever queued, so the port's failure is what ends the wait; the result 1 lets the caller
// tell that from an acknowledgement's 0.
TEST_F(Transfer, AcknowledgementWaitEndsWhenThePortFails) {
    port().deliveries.push_back({'0'});
    port().failed = true;
    EXPECT_EQ(com_wait_for_ack(), 1);
}

// A device that streams the save on CMD_STREAM_READ and on every continue byte, each chunk in two
// pieces, so that the reader has to complete chunks; fault() may change what a chunk brings.
class SaveRead : public Transfer {
   protected:
    void SetUp() override {
        Transfer::SetUp();
        for (size_t i = 0; i < save.size(); i++) {
            // i * 7 alone would repeat every 256 bytes. Adding i / 256 shifts each block, so byte
            // 0 is 0 but byte 256 is 1, and a chunk stored at the wrong place is noticed.
            save[i] = static_cast<uint8_t>(i * 7 + i / 256);
        }
        fake::on_write = [this](int index, const Bytes& written) {
            // The address command's digits go out as bytes of their own: its "1" and "0" are no
            // continue or stop bytes.
            streaming = streaming || written == Bytes{CMD_STREAM_READ};
            if (streaming &&
                (written == Bytes{CMD_STREAM_READ} || written == Bytes{CMD_CONTINUE})) {
                send_chunk(index);
            } else if (streaming && written == Bytes{CMD_STOP} && after_stop) {
                fake::ports[index].deliveries.push_back({0x55});
            }
        };
    }
    // Queues chunk number next, which has to be below SAVE_CHUNKS. The stream command brings chunk
    // 0 and the k-th continue byte brings chunk k; the expected counts in the tests below rest on
    // this numbering.
    void send_chunk(int index) {
        Bytes chunk(save.begin() + next * CHUNK_SIZE, save.begin() + (next + 1) * CHUNK_SIZE);
        if (next == extra_at) {
            chunk.push_back(0xEE);
        }
        // The chunk is neither delivered nor counted: with unplug_at 100, chunks 0 to 99 arrive
        // and the 100th continue byte gets no answer.
        if (next == unplug_at) {
            fake::ports[index].failed = true;
            return;
        }
        if (next == stall_after) {
            // The next write (the continue or stop byte) or drain takes nothing.
            (stall_drain ? fake::ports[index].stall_drains : fake::ports[index].stall_writes) = 1;
        }
        fake::ports[index].deliveries.push_back(Bytes(chunk.begin(), chunk.begin() + 20));
        // The empty poll between the pieces makes sure that a pause inside a chunk is not taken
        // for its end.
        fake::ports[index].deliveries.push_back({});
        fake::ports[index].deliveries.push_back(Bytes(chunk.begin() + 20, chunk.end()));
        next++;
    }
    // Continue bytes on the wire, and whether the stream ended with the stop byte.
    size_t continues() {
        // Counting starts at the stream command because the address holds a '1' that looks just
        // like a continue byte. If the stream command was never sent, the search ends at w.end()
        // and the count is 0.
        auto& w = port().writes;
        auto start = std::find(w.begin(), w.end(), Bytes{CMD_STREAM_READ});
        return static_cast<size_t>(std::count(start, w.end(), Bytes{CMD_CONTINUE}));
    }
    bool stopped_last() {
        return !port().writes.empty() && port().writes.back() == Bytes{CMD_STOP};
    }
    Bytes save = Bytes(SAVE_SIZE);
    uint32_t next = 0;
    // SAVE_CHUNKS is one past the last chunk index, so a fault left at this value never happens.
    uint32_t extra_at = SAVE_CHUNKS;
    uint32_t unplug_at = SAVE_CHUNKS;
    uint32_t stall_after = SAVE_CHUNKS + 1;  // a chunk index, after whose delivery a write stalls
    bool stall_drain = false;
    bool after_stop = false;
    bool streaming = false;
};

TEST_F(SaveRead, IntoMemoryExactlyAsTheBackupReads) {
    Bytes image(SAVE_SIZE, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(com_read_save_to_memory(image.data(), true), SAVE_READ_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(64, '#'));
    EXPECT_EQ(image, save);
    Bytes head = {CMD_ADDRESS, '1', '0', '0', '0', '0', CMD_ARG_END, CMD_STREAM_READ};
    Bytes wire = fake::sent(0);
    // The 8 head bytes are followed by SAVE_CHUNKS - 1 continue bytes and one stop byte, which add
    // up to SAVE_CHUNKS.
    ASSERT_EQ(wire.size(), head.size() + SAVE_CHUNKS);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), head);
    EXPECT_EQ(continues(), SAVE_CHUNKS - 1u) << "no continue byte after the last chunk";
    EXPECT_TRUE(stopped_last());
}

// An extra byte in chunk 10 is found before the next chunk is asked for, so 10 continue bytes were
// sent. The stop byte still goes out after an extra byte or a refusing sink, to end the device's
// stream, but not once the port is gone.
TEST_F(SaveRead, FaultsEndTheStreamWithTheirOutcome) {
    struct Case {
        const char* fault;
        uint32_t extra_at, unplug_at;
        bool after_stop, sink_refuses;
        SaveReadResult result;
        size_t continues;
        bool stopped;
    } cases[] = {
        {"a chunk with a byte too many", 10, SAVE_CHUNKS, false, false, SAVE_READ_EXTRA_BYTES, 10,
         true},
        {"the last chunk with a byte too many", SAVE_CHUNKS - 1, SAVE_CHUNKS, false, false,
         SAVE_READ_EXTRA_BYTES, SAVE_CHUNKS - 1, true},
        {"a byte after the stop", SAVE_CHUNKS, SAVE_CHUNKS, true, false, SAVE_READ_EXTRA_BYTES,
         SAVE_CHUNKS - 1, true},
        {"unplugged", SAVE_CHUNKS, 100, false, false, SAVE_READ_DISCONNECTED, 100, false},
        {"the sink refuses", SAVE_CHUNKS, SAVE_CHUNKS, false, true, SAVE_READ_WRITE_ERROR, 0, true},
    };
    for (const auto& c : cases) {
        fake::ports[0] = fake::Port{};
        fake::ports[0].open = true;
        next = 0;
        // Left set from the case before, this would make the fake device answer the '1' in the
        // address command with a chunk.
        streaming = false;
        extra_at = c.extra_at;
        unplug_at = c.unplug_at;
        after_stop = c.after_stop;
        ByteSink refuse = [](void*, const unsigned char*, size_t) { return false; };
        Bytes image(SAVE_SIZE, 0);
        testing::internal::CaptureStdout();
        SaveReadResult result = c.sink_refuses ? com_read_save_image(refuse, nullptr, true)
                                               : com_read_save_to_memory(image.data(), true);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.fault;
        EXPECT_EQ(continues(), c.continues) << c.fault;
        EXPECT_EQ(stopped_last(), c.stopped) << c.fault;
    }
}

TEST_F(SaveRead, StrayInputIsPurgedBeforeTheAddressCommand) {
    port().deliveries.push_back({0x31});
    // inner is copied from the old handler before the new one is assigned, so the call at the end
    // reaches the streaming device and not this wrapper again.
    fake::on_write = [this, inner = fake::on_write](int index, const Bytes& written) {
        if (written == Bytes{CMD_ADDRESS}) {
            // Whatever the purge dropped is gone; only the stream's bytes follow.
            EXPECT_EQ(port().rx_flushes, 1) << "the purge comes before the address command";
            port().deliveries.clear();
        }
        inner(index, written);
    };
    Bytes image(SAVE_SIZE, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(com_read_save_to_memory(image.data(), true), SAVE_READ_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(image, save);
}

// A device that stops taking bytes: a write or a drain that gives up ends the read at once, with
// no wait for a chunk that was never asked for.
TEST_F(SaveRead, AWriteOrDrainNotTakenEndsTheRead) {
    // A stalled write is not recorded, a stalled drain comes after its write was. After chunk 100
    // the write case loses continue byte 101, while the drain case gives up on byte 100 itself, as
    // the chunk is queued during that byte's write; both leave 100 continue bytes and 8 + 100
    // writes. The address command is 7 writes, so its failed drain leaves 7.
    struct Case {
        const char* fault;
        int stall_writes, stall_drains;  // from the first write (the address command) on
        uint32_t stall_after;            // or after this chunk
        bool drain;
        size_t continues, writes;
    } cases[] = {
        {"the address command is not taken", 1, 0, SAVE_CHUNKS + 1, false, 0, 0},
        {"the address command's drain gives up", 0, 1, SAVE_CHUNKS + 1, false, 0, 7},
        {"a continue byte is not taken", 0, 0, 100, false, 100, 8 + 100},
        {"a continue byte's drain gives up", 0, 0, 100, true, 100, 8 + 100},
        {"the stop byte is not taken", 0, 0, SAVE_CHUNKS - 1, false, SAVE_CHUNKS - 1,
         8 + SAVE_CHUNKS - 1},
    };
    for (const auto& c : cases) {
        // A fresh port drops the earlier case's writes and faults. The device's handler is not
        // part of the port and stays installed, so its own state has to be reset separately.
        fake::ports[0] = fake::Port{};
        fake::ports[0].open = true;
        fake::ports[0].stall_writes = c.stall_writes;
        fake::ports[0].stall_drains = c.stall_drains;
        fake::ports[0].fail_when_stalled = true;
        next = 0;
        streaming = false;
        stall_after = c.stall_after;
        stall_drain = c.drain;
        Bytes image(SAVE_SIZE, 0);
        testing::internal::CaptureStdout();
        SaveReadResult result = com_read_save_to_memory(image.data(), true);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, SAVE_READ_STALLED) << c.fault;
        EXPECT_EQ(continues(), c.continues) << c.fault;
        EXPECT_EQ(port().writes.size(), c.writes) << c.fault << ": nothing sent after the stall";
    }
}

// A device that acknowledges every write frame, until it is unplugged after unplug_after frames.
class SaveWrite : public Transfer {
   protected:
    void SetUp() override {
        Transfer::SetUp();
        fake::on_write = [this](int index, const Bytes& written) {
            // Anything that is not a full write frame, such as the bytes of the address command,
            // gets no acknowledgement and is not counted.
            if (written.size() != CHUNK_SIZE + 1 || written[0] != CMD_WRITE_FRAME) {
                return;
            }
            frames.emplace_back(written.begin() + 1, written.end());
            if (frames.size() == SAVE_CHUNKS && last_frame_pause_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(last_frame_pause_ms));
            }
            // With stall_after 7, frames 0 to 6 are taken and acknowledged and frame 7, counted
            // from 0, is refused, so it never reaches this handler.
            if (frames.size() == stall_after) {
                fake::ports[index].stall_writes = 1;  // the next frame is not taken
            }
            // The frame is already recorded at this point. With unplug_after 5 the sixth frame is
            // stored but not acknowledged, which is why the tests expect one frame more than were
            // acknowledged.
            if (frames.size() > unplug_after) {
                fake::ports[index].failed = true;
            } else {
                // The '0' ahead of the acknowledgement makes the writer skip a byte that is none
                // before it goes on.
                fake::ports[index].deliveries.push_back({'0', REPLY_ACK});
            }
        };
        for (size_t i = 0; i < image.size(); i++) {
            image[i] = static_cast<uint8_t>(i ^ (i >> 8));
        }
    }
    Bytes image = Bytes(SAVE_SIZE);
    std::vector<Bytes> frames;
    size_t unplug_after = SAVE_CHUNKS;
    size_t stall_after = SAVE_CHUNKS + 1;
    int last_frame_pause_ms = 0;  // the device takes this long to acknowledge the last frame
};

// The seconds shown are the whole transfers' added up, a write's timed to its last
// acknowledgement; the run is slow once one transfer took longer than SLOW_TRANSFER_SECONDS,
// however long they took together. Each write here waits once, at its last frame, so that no
// overshoot of many short waits on a loaded machine adds up: a 1 s write stays far below 3 s.
TEST_F(SaveWrite, SlowIsOneTransferAboveTheBoundNotTheirSum) {
    // The slow mark and the seconds outlive a single transfer, so this test needs a process in
    // which no transfer was slow yet, and measures its seconds against a starting value.
    ASSERT_FALSE(save_transfer_was_slow());
    const double before = save_transfer_seconds();
    auto write = [&](int pause_ms) {
        // The device counts frames across writes. Without this, the second write would go past
        // unplug_after and fail the port, and the pause at frame SAVE_CHUNKS would not come again.
        frames.clear();
        last_frame_pause_ms = pause_ms;
        uint32_t acknowledged = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(com_write_save_image(image.data(), &acknowledged, false), SAVE_WRITE_OK);
        testing::internal::GetCapturedStdout();
    };
    for (int i = 0; i < 4; i++) {
        write(1000);
    }
    EXPECT_GE(save_transfer_seconds() - before, 4.0) << "every write counted, each to its end";
    EXPECT_FALSE(save_transfer_was_slow()) << "four transfers of 1 s are not slow";
    write(static_cast<int>(SLOW_TRANSFER_SECONDS * 1000) + 500);
    EXPECT_TRUE(save_transfer_was_slow());
    EXPECT_GE(save_transfer_seconds() - before, 4.0 + SLOW_TRANSFER_SECONDS + 0.5);
}

TEST_F(SaveWrite, FramesOfTheImageEachAfterTheLastOnesAcknowledgement) {
    // Starts at a value that no outcome here gives, so the test fails if the call leaves it
    // untouched.
    uint32_t acknowledged = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(com_write_save_image(image.data(), &acknowledged, true), SAVE_WRITE_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(64, '#'));
    EXPECT_EQ(acknowledged, SAVE_SIZE);
    EXPECT_EQ(port().rx_flushes, 1) << "stray input is purged before the first frame";
    EXPECT_EQ(port().writes.front(), Bytes{CMD_ADDRESS});
    Bytes all;
    for (const Bytes& f : frames) {
        all.insert(all.end(), f.begin(), f.end());
    }
    EXPECT_EQ(frames.size(), SAVE_CHUNKS);
    EXPECT_EQ(all, image);
}

// Unplugged at a frame's write: before the first nothing was written; from the second on, the
// acknowledged frames are.
TEST_F(SaveWrite, UnplugTellsHowMuchWasAcknowledged) {
    // Unplugged at the first frame, nothing is acknowledged and the result says the restore did
    // not start, though one frame went out. With 5 acknowledged, the count is 5 * CHUNK_SIZE and
    // six frames were sent.
    const struct {
        size_t after;
        SaveWriteResult result;
    } cases[] = {
        {0, SAVE_WRITE_NOT_STARTED}, {1, SAVE_WRITE_DISCONNECTED}, {5, SAVE_WRITE_DISCONNECTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        fake::ports[0] = fake::Port{};
        fake::ports[0].open = true;
        frames.clear();
        unplug_after = c.after;
        uint32_t acknowledged = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(com_write_save_image(image.data(), &acknowledged, true), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(acknowledged, c.after * CHUNK_SIZE);
        EXPECT_EQ(frames.size(), c.after + 1) << "no frame after the one left unacknowledged";
    }
}

// A stall keeps its own result even when it hits the address command and no frame was sent, unlike
// an unplug before the first acknowledgement, which counts as not started. The acknowledged bytes
// still cover just the frames that were answered.
TEST_F(SaveWrite, AWriteOrDrainNotTakenEndsTheRestoreWithoutWaitingForAnAcknowledgement) {
    struct Case {
        const char* fault;
        int stall_writes, stall_drains;
        size_t stall_after;
        size_t frames;
    } cases[] = {
        {"the address command is not taken", 1, 0, SAVE_CHUNKS + 1, 0},
        {"the address command's drain gives up", 0, 1, SAVE_CHUNKS + 1, 0},
        {"frame 7 is not taken", 0, 0, 7, 7},
    };
    for (const auto& c : cases) {
        fake::ports[0] = fake::Port{};
        fake::ports[0].open = true;
        fake::ports[0].stall_writes = c.stall_writes;
        fake::ports[0].stall_drains = c.stall_drains;
        fake::ports[0].fail_when_stalled = true;
        frames.clear();
        stall_after = c.stall_after;
        uint32_t acknowledged = 1;
        testing::internal::CaptureStdout();
        SaveWriteResult result = com_write_save_image(image.data(), &acknowledged, true);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, SAVE_WRITE_STALLED) << c.fault;
        EXPECT_EQ(frames.size(), c.frames) << c.fault;
        EXPECT_EQ(acknowledged, c.frames * CHUNK_SIZE) << c.fault;
    }
}

}  // namespace
