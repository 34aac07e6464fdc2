// The tools' start-up against the scripted driver, for what no pseudo-terminal can show: a
// reader that stops taking bytes in the middle of it, and late bytes put exactly where each query
// would take them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "expected.h"
#include "fake_rs232.h"
#include "setup.h"
#include "temp_dir.h"
#include "tool.h"

namespace {

using fake::Bytes;

// A board 5 on the default port that answers every query, and stops taking bytes at the nth
// time it gets the command stall_at: the next write takes nothing, or this command's own drain
// gives up.
struct StallingBoard {
    uint8_t stall_at;
    int nth;
    bool drain;
    std::string commands;

    void install() {
        fake::on_write = [this](int index, const Bytes& written) {
            fake::Port& p = fake::ports[index];
            uint8_t b = written[0];
            commands.push_back(static_cast<char>(b));
            if (b == CMD_CART_MODE) {
                p.deliveries.push_back({1});
            } else if (b == CMD_BOARD_REVISION) {
                p.deliveries.push_back({5});
            } else if (b == CMD_FIRMWARE_VERSION) {
                p.deliveries.push_back({12});
            } else if (b == CMD_POWER_STATE) {
                p.deliveries.push_back({0});
            }
            if (b == stall_at && --nth == 0) {
                (drain ? p.stall_drains : p.stall_writes) = 1;
            }
        };
    }
};

TEST(StartUp, ADeviceThatStopsTakingBytesEndsItWithAMessage) {
    struct Case {
        const char* fault;
        uint8_t stall_at;
        int nth;
        bool drain;
        std::string commands;  // all the board got; discovery's probe is "0C"
        int opens;
    } cases[] = {
        // A revision query not taken is neither waited for nor asked again.
        {"the revision query is not taken", CMD_CART_MODE, 2, false, "0C0C", 1},
        {"the revision query's drain gives up", CMD_BOARD_REVISION, 1, true, "0C0Ch", 1},
        // The port is not reopened at the high speed: that would forget the stall.
        {"the high-speed command is not taken", CMD_BOARD_REVISION, 1, false, "0C0Ch", 1},
        {"the firmware query is not taken", CMD_HIGH_SPEED, 1, false, "0C0Ch>", 2},
        {"the power-on command is not taken", CMD_POWER_STATE, 1, false, "0C0Ch>V3]", 2},
        {"the 0x80 command's drain gives up", CMD_PRE_TRANSFER, 1, true, "0C0Ch>V3]/C\x80", 2},
    };
    for (const auto& c : cases) {
        TempDir dir(true);
        std::ofstream("config.ini") << "8\n1000000\n";
        std::ofstream("input") << "\n";
        ASSERT_NE(std::freopen("input", "r", stdin), nullptr);
        fake::reset();
        cport_nr = 7;
        tarsellPcbVersion = 0;
        StallingBoard board{c.stall_at, c.nth, c.drain, {}};
        board.install();
        testing::internal::CaptureStdout();
        int result = tool_start_up();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 1) << c.fault;
        EXPECT_NE(out.find("\nThe device stopped responding.\n"), std::string::npos)
            << c.fault << "\n"
            << out;
        EXPECT_EQ(board.commands, c.commands) << c.fault << ": nothing sent after the stall";
        EXPECT_EQ(fake::ports[7].opens, c.opens) << c.fault;
        // Nor waited for: after the last command's drain only its own 1 ms, none of the pauses
        // that follow a command taken (the power-on's 500 ms, the 0x80's 200 ms).
        const std::vector<fake::Event>& events = fake::events;
        auto last_drain = std::find_if(events.rbegin(), events.rend(), [](const fake::Event& e) {
            return e.kind == fake::EventKind::Drain;
        });
        for (auto e = events.rbegin(); e != last_drain; ++e) {
            EXPECT_FALSE(e->kind == fake::EventKind::Pause && e->value > 1)
                << c.fault << ": " << fake::describe(*e) << " after the stall";
        }
    }
}

// A board whose every reply comes twice, the second time late, as a board slow to answer and
// asked again, or a USB adapter that holds short packets, can send it: the late copy is already
// in the input when the next query is sent. During the power-on pause it sends a packet more than
// the one read of that pause takes. No query may take any of these bytes for its reply: read as
// the firmware version the revision code misleads the user, and read as the power state the
// firmware version leaves the cartridge unpowered (a blank backup, a restore that stores nothing).
TEST(StartUp, NoQueryTakesAByteThatCameBeforeItWasSent) {
    struct Case {
        uint8_t board;
        std::string commands;
    } cases[] = {
        {5, "0C0Ch>V3]/C\x80"}, {BOARD_LUMA, "0C0Ch!V3C\x80"}, {BOARD_KOVA_REV_B, "0C0Ch>V3C\x80"}};
    for (const auto& c : cases) {
        TempDir dir(true);
        std::ofstream("config.ini") << "8\n1000000\n";
        fake::reset();
        cport_nr = 7;
        tarsellPcbVersion = 0;
        cartridgeMode = 0;
        std::string commands;
        fake::on_write = [&](int index, const Bytes& written) {
            fake::Port& p = fake::ports[index];
            const uint8_t b = written[0];
            commands.push_back(static_cast<char>(b));
            const uint8_t replies[][2] = {{CMD_CART_MODE, 1},
                                          {CMD_BOARD_REVISION, c.board},
                                          {CMD_FIRMWARE_VERSION, 12},
                                          {CMD_POWER_STATE, 0}};
            for (const auto& reply : replies) {
                if (b == reply[0]) {
                    p.received.insert(p.received.end(), {reply[1], reply[1]});
                }
            }
            if (b == CMD_POWER_ON) {
                p.received.insert(p.received.end(), CHUNK_SIZE, 0x5A);
            }
        };
        testing::internal::CaptureStdout();
        const int result = tool_start_up();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string what = "board " + std::to_string(c.board);
        EXPECT_EQ(result, 0) << what;
        EXPECT_EQ(out, start_up_text(8, c.board, 12)) << what;
        EXPECT_EQ(commands, c.commands) << what;
        EXPECT_EQ(cartridgeMode, 1) << what << ": the second cartridge-mode query's own reply";
    }
}

}  // namespace
