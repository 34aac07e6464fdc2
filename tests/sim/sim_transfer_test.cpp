// Streamed reads and framed writes of the whole save, mirrors and cartridge power.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

#include "expected.h"
#include "host_port.h"
#include "temp_dir.h"

using namespace simtest;
using tbsim::Options;

namespace {

constexpr size_t kSave = 32768;
constexpr size_t kChunks = kSave / 64;

Options powered_chip(size_t chip_size) {
    Options o;
    o.chip_size = chip_size;
    o.cart_powered = true;
    return o;
}

}  // namespace

class ChipSize : public ::testing::TestWithParam<size_t> {};

TEST_P(ChipSize, StreamedReadOfTheWholeSaveRepeatsTheChipThroughTheWindow) {
    HostRig rig(powered_chip(GetParam()));
    const Bytes chip = rig.box.chip();
    ASSERT_EQ(chip.size(), GetParam());
    EXPECT_GT(std::set<uint8_t>(chip.begin(), chip.end()).size(), 200u);

    const Bytes got = stream(rig, 0x10000, kChunks);
    ASSERT_EQ(got.size(), kSave);
    Bytes expected(kSave);
    for (size_t i = 0; i < kSave; ++i) {
        expected[i] = chip[i % chip.size()];
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got, slice(rig.box.window(), 0, kSave));
    EXPECT_TRUE(rig.host.read_for(0.1).empty());
    EXPECT_EQ(rig.box.chunks_sent(), kChunks);

    const auto cmds = rig.box.commands();
    ASSERT_EQ(cmds.size(), 2 + kChunks);
    EXPECT_EQ(cmds[0].text, "A10000");
    EXPECT_EQ(cmds[1].text, "83");
    EXPECT_EQ(cmds[2].text, "1");
    EXPECT_EQ(cmds.back().text, "0");
}

TEST_P(ChipSize, WriteFramesAreStoredAtSuccessiveAddressesAndAcknowledged) {
    HostRig rig(powered_chip(GetParam()));
    Bytes expected = rig.box.chip();
    const Bytes data = pattern_image(kSave, 99);
    for (size_t i = 0; i < kSave; ++i) {
        expected[i % expected.size()] = data[i];  // a smaller chip keeps the last lap
    }
    rig.host.send(hex_command('A', "10000"));
    for (size_t f = 0; f < kChunks; ++f) {
        rig.host.send(frame(slice(data, f * 64, 64)));
        ASSERT_EQ(rig.host.read_n(1), Bytes{'1'}) << "frame " << f;
    }
    EXPECT_TRUE(rig.host.read_for(0.1).empty());
    EXPECT_EQ(rig.box.frames_stored(), kChunks);
    EXPECT_EQ(rig.box.chip(), expected);
    EXPECT_EQ(rig.box.address(), 0x10000u + kSave);
    EXPECT_EQ(rig.box.commands().back().text, "84");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChipSize, ::testing::Values(65536, 32768, 8192));

TEST(Transfer, StreamedReadStartsAtTheAddressAndEndsOnAnyCommand) {
    HostRig rig(powered_chip(65536));
    const Bytes window = rig.box.window();
    EXPECT_EQ(stream(rig, 0x1fdc0, 2), slice(window, 0xfdc0, 128));
    EXPECT_EQ(stream(rig, 0x1abe0, 1), slice(window, 0xabe0, 64));
    // A query in the middle of a stream ends it and is answered as a command.
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(Bytes{0x83});
    EXPECT_EQ(rig.host.read_n(64), slice(window, 0, 64));
    rig.host.send("h");
    EXPECT_EQ(rig.host.read_n(1), Bytes{5});
    rig.host.send("1");  // no stream any more: ignored
    EXPECT_TRUE(rig.host.read_for(0.2).empty());
}

TEST(Transfer, LedCommandsBetweenChunksLeaveTheStreamRunning) {
    // The LED board's progress steps go out right after a continue byte, while that chunk is
    // being streamed; the stream must carry on through them.
    Options o;
    o.board = 90;
    HostRig rig(o);
    const Bytes window = rig.box.window();
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(Bytes{0x83});
    Bytes got = rig.host.read_n(64);
    for (int c = 1; c < 4; ++c) {
        rig.host.send("1");
        rig.host.send(hex_command('#', "1234567"));
        rig.host.send(hex_command('L', "1"));
        rig.host.send(hex_command('#', "1234567"));
        rig.host.send(Bytes{'B', 0x0E});
        const Bytes chunk = rig.host.read_n(64);
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    rig.host.send("0");
    rig.host.send("1");  // after the stop: ignored
    EXPECT_TRUE(rig.host.read_for(0.1).empty());
    EXPECT_EQ(got, slice(window, 0, 256));
    const auto cmds = rig.box.commands();
    ASSERT_EQ(cmds.size(), 2u + 3 * 5 + 2);
    EXPECT_EQ(cmds[2].text, "1");
    EXPECT_EQ(cmds[3].text, "#1234567");
    EXPECT_EQ(cmds[4].text, "L1");
    EXPECT_EQ(cmds[6].text, "B0e");
}

struct PowerCase {
    int board;
    bool gated;
};

void PrintTo(const PowerCase& c, std::ostream* os) {
    *os << "board " << c.board;
}

class CartridgePower : public ::testing::TestWithParam<PowerCase> {};

TEST_P(CartridgePower, UnpoweredBoardsReadBlankAndDropWrites) {
    const PowerCase& c = GetParam();
    Options o;
    o.board = c.board;
    o.unpowered_slot = tbsim::UnpoweredSlot::ErasedAcknowledged;
    HostRig rig(o);
    const Bytes window = rig.box.window();
    const Bytes chip = rig.box.chip();

    const Bytes blank(128, 0xFF);
    EXPECT_EQ(stream(rig, 0x10000, 2), c.gated ? blank : slice(window, 0, 128));
    const Bytes payload = pattern_image(64, 5);
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(frame(payload));
    EXPECT_EQ(rig.host.read_n(1), Bytes{'1'});  // acknowledged either way
    ASSERT_TRUE(tbsim::wait_until([&] { return rig.box.frames_received() == 1; }, 5));
    EXPECT_EQ(rig.box.frames_stored(), c.gated ? 0u : 1u);
    EXPECT_EQ(slice(rig.box.chip(), 0, 64), c.gated ? slice(chip, 0, 64) : payload);

    power_on(rig);
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(frame(payload));
    EXPECT_EQ(rig.host.read_n(1), Bytes{'1'});
    EXPECT_EQ(slice(rig.box.chip(), 0, 64), payload);
    EXPECT_EQ(stream(rig, 0x10000, 2), slice(rig.box.window(), 0, 128));
    rig.host.send(".");
    ASSERT_TRUE(tbsim::wait_until([&] { return !rig.box.cart_powered(); }, 5));
}

INSTANTIATE_TEST_SUITE_P(Boards, CartridgePower,
                         ::testing::Values(PowerCase{5, true}, PowerCase{89, true},
                                           PowerCase{4, false}, PowerCase{90, false},
                                           PowerCase{101, false}),
                         [](const ::testing::TestParamInfo<PowerCase>& i) {
                             return "Board" + std::to_string(i.param.board);
                         });

TEST(Transfer, AnUnpoweredSlotCanLeaveWriteFramesUnacknowledged) {
    Options o;
    o.board = 37;
    o.unpowered_slot = tbsim::UnpoweredSlot::ErasedSilent;
    HostRig rig(o);
    const Bytes chip = rig.box.chip();
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(frame(pattern_image(64, 5)));
    ASSERT_TRUE(tbsim::wait_until([&] { return rig.box.frames_received() == 1; }, 5));
    EXPECT_TRUE(rig.host.read_for(0.2).empty());
    EXPECT_EQ(rig.box.frames_stored(), 0u);
    EXPECT_EQ(rig.box.chip(), chip);
    power_on(rig);
    rig.host.send(hex_command('A', "10000"));
    rig.host.send(frame(pattern_image(64, 5)));
    EXPECT_EQ(rig.host.read_n(1), Bytes{'1'});
    EXPECT_EQ(rig.box.frames_stored(), 1u);
}

// The chip is loaded from the save file, and the file written back at the end only when the
// device changed the chip, at its own size: a 32 KiB backup handed to the emulator must stay that
// backup. Bytes written past its end grow it to the power of two that holds them; a missing file
// gets the whole chip, and only once something was written.
TEST(Transfer, SaveFileIsWrittenBackOnlyWhenChangedAndAtItsOwnSize) {
    struct Case {
        const char* what;
        size_t file_size;  // 0: no file
        size_t chip_size;
        const char* address;  // of the one frame written, or nullptr
        size_t size_after;    // 0: no file after
        size_t written_at;    // offset of the frame in the file
    } cases[] = {
        {"32 KiB backup, nothing written", 32768, 65536, nullptr, 32768, 0},
        {"short file, written within", 100, 8192, "12000", 100, 0},
        {"short file, written past its end", 100, 8192, "10080", 256, 128},
        {"no file, nothing written", 0, 65536, nullptr, 0, 0},
        {"no file, written", 0, 65536, "10000", 65536, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string path = dir / "save.sav";
        const Bytes original = pattern_image(c.file_size, 3);
        if (c.file_size > 0) {
            write_file(path, original);
            // An old time, so that a file written again shows.
            const struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(utimes(path.c_str(), old_times), 0);
        }
        Options o = powered_chip(c.chip_size);
        o.save_file = path;
        {
            HostRig rig(o);
            Bytes expected(c.chip_size, 0xFF);
            std::copy(original.begin(), original.end(), expected.begin());
            EXPECT_EQ(rig.box.chip(), expected);
            if (c.address) {
                rig.host.send(hex_command('A', c.address));
                rig.host.send(frame(Bytes(64, 0x5A)));
                EXPECT_EQ(rig.host.read_n(1), Bytes{'1'});
            }
        }
        struct stat info;
        const bool exists = stat(path.c_str(), &info) == 0;
        EXPECT_EQ(exists, c.size_after > 0);
        if (exists) {
            Bytes back = read_file(path);
            ASSERT_EQ(back.size(), c.size_after);
            if (c.address) {
                EXPECT_EQ(slice(back, c.written_at, 64), Bytes(64, 0x5A));
                Bytes before = original;
                before.resize(c.size_after, 0xFF);
                std::copy_n(Bytes(64, 0x5A).begin(), 64, before.begin() + c.written_at);
                EXPECT_EQ(back, before) << "the rest as the file had it (0xFF past its end)";
            } else {
                EXPECT_EQ(back, original);
                EXPECT_EQ(info.st_mtime, 1000000000) << "written again";
            }
        }
    }
}

// A file larger than the chip is no image of it: written back at the chip's size it would lose
// its end, so the emulator refuses it and leaves it alone.
TEST(Transfer, SaveFileLargerThanTheChipIsRefused) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir / "big.sav";
    const Bytes original = pattern_image(8193, 3);
    write_file(path, original);
    Options o = powered_chip(8192);
    o.save_file = path;
    EXPECT_THROW(tbsim::TarsellBox box(o), std::runtime_error);
    EXPECT_EQ(read_file(path), original);
}
