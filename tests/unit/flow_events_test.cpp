// Each flow's whole list of port events and pauses on the scripted driver, against the list that
// the device's rules give (expected_events.h). No clock is read: a pause cut, added or moved fails
// here however loaded the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "expected.h"
#include "expected_events.h"
#include "fake_rs232.h"
#include "flows.h"
#include "setup.h"
#include "temp_dir.h"
#include "tool.h"

namespace {

using expected_events::Flow;

constexpr int kFirst = 1000000;
constexpr int kHigh = 1700000;

// A TarsellBox behind one port of the scripted driver: it parses what is written there into
// commands, as the firmware does, and answers at its link speed only (bytes at another speed
// are noise to it).
struct ScriptedBox {
    int port = kDefaultPortIndex;
    int speed = kFirst;
    uint8_t board = 5;
    uint8_t firmware = 12;
    uint8_t cart_mode = 1;
    int reply_after = 0;          // polls that find nothing before each reply comes
    int revision_unanswered = 0;  // the first this many board-revision queries get no reply
    int flip_in_read = -1;  // >= 0: this streamed read (0-based) sends its first byte inverted
    Bytes save = pattern_image(kSaveSize, 11);
    std::vector<Bytes> frames;  // as received; each is also stored at the address reached

    void written(const Bytes& w) {
        if (fake::ports[port].baud != speed) {
            return;
        }
        if (w.size() > 1) {  // only a write frame goes out in one write of several bytes
            frames.emplace_back(w.begin() + 1, w.end());
            std::copy(w.begin() + 1, w.end(),
                      save.begin() + static_cast<std::ptrdiff_t>(next_chunk * CHUNK_SIZE));
            next_chunk++;
            reply(REPLY_ACK);
            return;
        }
        const uint8_t b = w[0];
        if (pending == CMD_LED_BLINK) {  // the LED number
            pending = 0;
            return;
        }
        if (pending != 0) {  // a hex argument, up to its 0x00
            pending = b == CMD_ARG_END ? 0 : pending;
            return;
        }
        switch (b) {
            case CMD_ADDRESS:  // always SAVE_BASE: the next chunk or frame is the first
                next_chunk = 0;
                pending = b;
                break;
            case CMD_LED_GUARD:
            case CMD_LED_MASK:
            case CMD_LED_BLINK:
                pending = b;
                break;
            case CMD_CART_MODE:
                reply(cart_mode);
                break;
            case CMD_BOARD_REVISION:
                if (revision_unanswered > 0) {
                    revision_unanswered--;
                } else {
                    reply(board);
                }
                break;
            case CMD_FIRMWARE_VERSION:
                reply(firmware);
                break;
            case CMD_POWER_STATE:
                reply(0);
                break;
            case CMD_HIGH_SPEED:
                speed = kHigh;
                break;
            case CMD_STREAM_READ:
                streaming = true;
                reads++;
                send_chunk();
                break;
            case CMD_CONTINUE:
                if (streaming) {
                    send_chunk();
                }
                break;
            case CMD_STOP:
                streaming = false;
                break;
            default:
                break;
        }
    }

   private:
    void reply(uint8_t byte) {
        auto& queue = fake::ports[port].deliveries;
        for (int i = 0; i < reply_after; i++) {
            queue.push_back({});
        }
        queue.push_back({byte});
    }
    void send_chunk() {
        auto at = save.begin() + static_cast<std::ptrdiff_t>(next_chunk * CHUNK_SIZE);
        Bytes chunk(at, at + CHUNK_SIZE);
        if (next_chunk == 0 && reads - 1 == flip_in_read) {
            chunk[0] ^= 0xFF;
        }
        fake::ports[port].deliveries.push_back(chunk);
        next_chunk++;
    }
    uint8_t pending = 0;
    uint32_t next_chunk = 0;
    int reads = 0;
    bool streaming = false;
};

class FlowEvents : public ::testing::Test {
   protected:
    void SetUp() override {
        fake::reset();
        cport_nr = kDefaultPortIndex;
        bdrate = kFirst;
        tarsellPcbVersion = 0;
        *led_counters() = {};
        fake::on_write = [this](int index, const Bytes& written) {
            for (auto& box : boxes) {
                if (box->port == index) {
                    box->written(written);
                }
            }
        };
    }
    void TearDown() override {
        fake::on_write = nullptr;
    }

   public:
    ScriptedBox& add_box(int port) {
        boxes.push_back(std::make_unique<ScriptedBox>());
        boxes.back()->port = port;
        return *boxes.back();
    }

   protected:
    // A port that is open already, as the start-up leaves it.
    void open_port(int port) {
        cport_nr = port;
        fake::ports[port].open = true;
        fake::ports[port].baud = kFirst;
    }
    // A fresh start, as after the start-up on this board: port 2 open, a box of that board on it.
    ScriptedBox& start_on_board(uint8_t board) {
        SetUp();
        boxes.clear();
        open_port(2);
        tarsellPcbVersion = board;
        ScriptedBox& box = add_box(2);
        box.board = board;
        return box;
    }
    std::vector<std::unique_ptr<ScriptedBox>> boxes;
    TempDir dir{true};  // discovery may write config.ini
};

// The probe of discovery: stop command, the purge on the saved port only, cartridge-mode query.
void probe(Flow& f, bool purge, int empty_polls) {
    f.bare(CMD_STOP);
    if (purge) {
        f.purge();
    }
    f.query(CMD_CART_MODE, empty_polls);
}

constexpr int kSilent = 25;

TEST_F(FlowEvents, DiscoveryWithItsFailedProbes) {
    struct Case {
        const char* what;
        std::function<void(FlowEvents&)> arrange;
        std::function<void(Flow&)> expect;
        uint8_t found;
        int port;
    } cases[] = {
        {"the box on the saved port", [](FlowEvents& t) { t.add_box(kDefaultPortIndex); },
         [](Flow& f) {
             f.open(kFirst);
             probe(f, true, 0);
         },
         1, kDefaultPortIndex},
        {"the box left at 1 700 000 on the saved port, answering at the third poll",
         [](FlowEvents& t) {
             ScriptedBox& box = t.add_box(kDefaultPortIndex);
             box.speed = kHigh;
             box.reply_after = 2;
         },
         [](Flow& f) {
             f.open(kFirst);
             probe(f, true, kSilent);
             f.close();
             f.open(kHigh);
             probe(f, true, 2);
         },
         1, kDefaultPortIndex},
        {"a silent saved port, two missing ports, a silent one, one answering 3, then the box",
         [](FlowEvents& t) {
             fake::ports[0].missing = true;
             fake::ports[1].missing = true;
             t.add_box(3).cart_mode = 3;
             ScriptedBox& box = t.add_box(4);
             box.cart_mode = 2;
             box.reply_after = 4;
         },
         [](Flow& f) {
             f.open(kFirst);
             probe(f, true, kSilent);
             f.close();
             f.open(kHigh);
             probe(f, true, kSilent);
             f.close();
             for (int port : {0, 1}) {
                 f.on_port(port);
                 f.open_fails(kFirst);
             }
             f.on_port(2);
             f.open(kFirst);
             probe(f, false, kSilent);
             f.close();
             f.on_port(3);
             f.open(kFirst);
             probe(f, false, 0);
             f.close();
             f.on_port(4);
             f.open(kFirst);
             probe(f, false, 4);
         },
         1, 4},
        {"no box: a missing saved port, one silent port in the scan",
         [](FlowEvents&) {
             for (int port = 0; port < RS232_PORTNR; port++) {
                 fake::ports[port].missing = port != 12;
             }
         },
         [](Flow& f) {
             f.open_fails(kFirst);
             for (int port = 0; port < RS232_PORTNR; port++) {
                 f.on_port(port);
                 if (port != 12) {
                     f.open_fails(kFirst);
                     continue;
                 }
                 f.open(kFirst);
                 probe(f, false, kSilent);
                 f.close();
             }
         },
         0, 12},
    };
    for (const auto& c : cases) {
        SetUp();
        boxes.clear();
        c.arrange(*this);
        testing::internal::CaptureStdout();
        const uint8_t found = com_test_port();
        testing::internal::GetCapturedStdout();
        Flow f(kDefaultPortIndex);
        c.expect(f);
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(cport_nr.load(), c.port) << c.what;
        EXPECT_TRUE(same_events(fake::joined_events(), f.events())) << c.what;
    }
}

TEST_F(FlowEvents, StartUpOnEachKindOfBoard) {
    struct Case {
        uint8_t board;
        int reply_after;
        int revision_unanswered;
    } cases[] = {
        {BOARD_REV_D, 0, 0}, {5, 1, 0},          {BOARD_LUMA, 0, 0}, {BOARD_KOVA_REV_B, 3, 0},
        {5, 0, 1},           {BOARD_LUMA, 2, 1}, {5, 0, 2}};
    for (const auto& c : cases) {
        SetUp();
        boxes.clear();
        ScriptedBox& box = add_box(kDefaultPortIndex);
        box.board = c.board;
        box.reply_after = c.reply_after;
        box.revision_unanswered = c.revision_unanswered;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = tool_start_up();
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // Two silent revision queries leave no code: the start-up ends after them.
        const bool no_code = c.revision_unanswered >= 2;
        const uint8_t code = no_code ? 0 : c.board;
        const std::string what = "board " + std::to_string(c.board) + ", " +
                                 std::to_string(c.revision_unanswered) +
                                 " revision queries unanswered";
        ASSERT_EQ(result, no_code ? 1 : 0) << what;
        EXPECT_EQ(out, no_code ? "Connected on COM port: 8 at " + kNoBoardRevision
                               : start_up_text(kDefaultPortIndex + 1, code, box.firmware))
            << what;

        const Board b = board_info(code);
        const int k = c.reply_after;
        Flow f(kDefaultPortIndex);
        f.open(kFirst);
        probe(f, true, k);
        f.bare(CMD_STOP);
        f.purge();
        f.query(CMD_CART_MODE, k);
        // A second revision query only after a silent first one.
        f.purge();
        f.query(CMD_BOARD_REVISION, c.revision_unanswered >= 1 ? kSilent : k);
        if (c.revision_unanswered >= 1) {
            f.revision_asked_again(c.revision_unanswered >= 2 ? kSilent : k);
        }
        if (no_code) {
            EXPECT_TRUE(same_events(fake::joined_events(), f.events())) << what;
            continue;
        }
        if (b.luma) {
            f.wake_up();
        }
        if (b.high_speed) {
            f.speed_switch();
        }
        f.purge();
        f.query(CMD_FIRMWARE_VERSION, k);
        f.bare(CMD_PRE_POWER);
        if (b.switches_power) {
            f.power_up(k);
        }
        f.purge();
        f.query(CMD_CART_MODE, k);
        f.pre_transfer();
        EXPECT_TRUE(same_events(fake::joined_events(), f.events())) << what;
    }
}

// The streamed read: stray input purged, address command, 0x83, a continue byte after every chunk
// but the last and before that chunk's LED step (when the LEDs show this read), the stop byte
// after the last step.
void read_events(Flow& f, bool luma, bool leds) {
    f.purge();
    f.hex(CMD_ADDRESS, SAVE_BASE);
    f.bare(CMD_STREAM_READ);
    for (int chunk = 1; chunk <= 512; chunk++) {
        if (chunk < 512) {
            f.stream_byte(CMD_CONTINUE, luma);
        }
        if (luma && leds && led_step_after_chunk(chunk) != 0) {
            f.led_step(led_step_after_chunk(chunk));
        }
    }
    f.stream_byte(CMD_STOP, luma);
}

Flow backup_events(int port, bool luma) {
    Flow f(port);
    read_events(f, luma, luma);
    return f;
}

// The framed write: stray input purged, the address command, then each frame (no pause: the
// next goes once the acknowledgement is in), and the LED step after the frame that brings it due.
void write_events(Flow& f, const Bytes& image, bool leds) {
    f.purge();
    f.hex(CMD_ADDRESS, SAVE_BASE);
    for (int chunk = 1; chunk <= 512; chunk++) {
        auto at = image.begin() + (chunk - 1) * 64;
        f.frame(Bytes(at, at + 64));
        if (leds && led_step_after_chunk(chunk) != 0) {
            f.led_step(led_step_after_chunk(chunk));
        }
    }
}

TEST_F(FlowEvents, BackupWithAndWithoutTheLedSteps) {
    for (uint8_t board : {uint8_t{5}, BOARD_LUMA}) {
        const ScriptedBox& box = start_on_board(board);
        Bytes image(SAVE_SIZE, 0);
        testing::internal::CaptureStdout();
        const SaveReadResult result = com_read_save_to_memory(image.data(), true);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, SAVE_READ_OK) << int(board);
        EXPECT_TRUE(image == box.save) << int(board);
        EXPECT_TRUE(
            same_events(fake::joined_events(), backup_events(2, board_is_luma(board)).events()))
            << int(board);
    }
}

TEST_F(FlowEvents, RestoreWithAndWithoutTheLedSteps) {
    for (uint8_t board : {uint8_t{5}, BOARD_LUMA}) {
        ScriptedBox& box = start_on_board(board);
        box.reply_after = 3;
        const Bytes image = pattern_image(SAVE_SIZE, 5);
        uint32_t acknowledged = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(com_write_save_image(image.data(), &acknowledged, true), SAVE_WRITE_OK);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(acknowledged, SAVE_SIZE);

        Flow f(2);
        write_events(f, image, board_info(board).luma);
        EXPECT_TRUE(same_events(fake::joined_events(), f.events())) << "board " << int(board);
    }
}

// The tools' checked flows after their start-up: every transfer but the first is preceded by
// 0x80 and its 200 ms, every read purges first, the LEDs show the backup's first read and the
// restore's write only, and nothing else goes out, also after a check that failed.
TEST_F(FlowEvents, CheckedBackupAndRestoreTransfers) {
    const Bytes image = pattern_image(SAVE_SIZE, 5);
    // The backup's two reads (the first with the LED steps); the restore's safety backup's two,
    // its write and its read-back.
    const auto backup = [](Flow& f, bool luma) {
        read_events(f, luma, true);
        f.pre_transfer();
        read_events(f, luma, false);
    };
    const auto safety_backup = [](Flow& f, bool luma) {
        read_events(f, luma, false);
        f.pre_transfer();
        read_events(f, luma, false);
    };
    const auto restore = [&](Flow& f, bool luma) {
        safety_backup(f, luma);
        f.pre_transfer();
        write_events(f, image, luma);
        f.pre_transfer();
        read_events(f, luma, false);
    };
    struct Case {
        const char* what;
        bool restore;
        int flip_in_read;
        int status;
        std::function<void(Flow&, bool luma)> expect;
    } cases[] = {
        {"backup", false, -1, 0, backup},
        {"backup whose second read differs", false, 1, 1, backup},
        {"restore", true, -1, 0, restore},
        {"restore whose safety backup's reads differ: nothing written", true, 1, 1, safety_backup},
        {"restore whose read-back differs", true, 2, 1, restore},
    };
    for (const auto& c : cases) {
        for (uint8_t board : {uint8_t{5}, BOARD_LUMA}) {
            const std::string what = std::string(c.what) + ", board " + std::to_string(board);
            ScriptedBox& box = start_on_board(board);
            box.flip_in_read = c.flip_in_read;
            const Bytes earlier = box.save;
            testing::internal::CaptureStdout();
            const int status = c.restore ? restore_flow(image.data(), "game.sav") : backup_flow();
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(status, c.status) << what << "\n" << out;
            Flow f(2);
            c.expect(f, board_info(board).luma);
            EXPECT_TRUE(same_events(fake::joined_events(), f.events())) << what;
            EXPECT_TRUE(box.save == (c.restore && c.flip_in_read != 1 ? image : earlier)) << what;
        }
    }
}

TEST_F(FlowEvents, CtrlCStopsTheDeviceAndPowersDownWhereThePowerIsSwitched) {
    for (uint8_t board : {uint8_t{0}, uint8_t{5}, uint8_t{89}, BOARD_LUMA, BOARD_KOVA_REV_B}) {
        SetUp();
        open_port(2);
        tarsellPcbVersion = board;
        tool_stop_device();
        Flow f(2);
        f.bare(CMD_STOP);
        f.purge();
        if (board_info(board).switches_power) {
            f.power_down();
        }
        EXPECT_TRUE(same_events(fake::joined_events(), f.events())) << "board " << int(board);
    }
}

// A device that stops taking bytes: the stop byte and the power-off are each tried once, the
// power-off's 500 ms is not waited, and what the device never took is dropped so that the close
// at exit does not wait for it. (The real driver bounds each try:
// Pty.WriteToAFarEndThatTakesNothingEndsAndMarksThePortStalled.)
TEST_F(FlowEvents, CtrlCOnADeviceThatTakesNothingGivesUpWithoutPausing) {
    struct Case {
        const char* what;
        std::function<void(fake::Port&)> arrange;
        bool stop_taken, power_off_taken;
    } cases[] = {
        {"takes no byte from the stop byte on", [](fake::Port& p) { p.stall_writes = 99; }, false,
         false},
        {"found stalled by the main flow already",
         [](fake::Port& p) {
             p.stalled = true;
             p.stall_writes = 99;
         },
         false, false},
        // The stop byte was taken but never left: the power-off then goes at once.
        {"the stop byte's drain gives up", [](fake::Port& p) { p.stall_drains = 1; }, true, true},
    };
    for (const auto& c : cases) {
        SetUp();
        open_port(2);
        tarsellPcbVersion = 5;
        c.arrange(fake::ports[2]);
        tool_stop_device();
        Flow f(2);
        if (c.stop_taken) {
            f.bare(CMD_STOP);
        } else {
            f.bare_not_taken();
        }
        f.purge();
        if (c.power_off_taken) {
            f.bare(CMD_POWER_OFF);
        } else {
            f.bare_not_taken();
        }
        EXPECT_TRUE(same_events(fake::joined_events(), f.events())) << c.what;
        EXPECT_EQ(fake::ports[2].tx_flushes, 1) << c.what << ": unsent output dropped";
    }
    SetUp();
    open_port(2);
    tarsellPcbVersion = 5;
    tool_stop_device();
    EXPECT_EQ(fake::ports[2].tx_flushes, 0) << "a device that takes its bytes keeps them";
}

#ifndef _WIN32
void report_dropped_output() {
    std::fprintf(stderr, "output dropped %d times before the close\n",
                 fake::ports[kDefaultPortIndex].tx_flushes);
}

// The process's end closes the port, and closing a terminal waits for its unsent output: up to
// 30 s on Linux with bytes a stalled reader never takes. Every exit on a stalled port drops that
// output first (seen at exit, where the close comes); a port that takes its bytes keeps them.
TEST_F(FlowEvents, ExitOnAStalledPortDropsTheUnsentOutputBeforeTheClose) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool stalled : {true, false}) {
        EXPECT_EXIT(
            {
                open_port(kDefaultPortIndex);
                fake::ports[kDefaultPortIndex].stalled = stalled;
                std::atexit(report_dropped_output);
                tool_exit(3);
            },
            ::testing::ExitedWithCode(3),
            stalled ? "output dropped 1 times before the close"
                    : "output dropped 0 times before the close")
            << (stalled ? "stalled" : "taking its bytes");
    }
}
#endif

}  // namespace
