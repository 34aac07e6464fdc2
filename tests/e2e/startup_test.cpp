// Start-up, discovery and identification, run end to end: a testbed tool in its own folder, the
// virtual TarsellBox behind dev/ttyUSBn. The restore tool declining at its prompt ends right after
// the start-up, so the box's commands are exactly the start-up's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tool_rig.h"

namespace {

// Runs the restore tool on a valid file and declines: start-up only.
ToolResult start_up_only(ToolRig& rig) {
    rig.write_file("game.sav", pattern_image(kSaveSize, 1));
    return rig.restore({"game.sav"}, "n\n\n");
}

TEST(StartUp, NoConfigFileFirstTriesPortEight) {
    ToolRig rig;
    rig.add("ttyUSB7");
    ToolResult r = start_up_only(rig);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kConfigNotFound);
    EXPECT_EQ(r.out.find(kRestoreBanner), 0u);
    EXPECT_NE(r.out.find("Connected on COM port: 8 at 1.7M Baud\n"), std::string::npos) << r.out;
    EXPECT_FALSE(rig.has_file("config.ini")) << "a device on the default port writes no file";
}

TEST(StartUp, SavedPortIsUsedAndTheFileLeftAlone) {
    ToolRig rig;
    rig.add("ttyUSB2");
    rig.add("ttyUSB0");
    rig.write_file("config.ini", "3\n9600\n");
    ToolResult r = start_up_only(rig);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Connected on COM port: 3 at "), std::string::npos) << r.out;
    EXPECT_TRUE(rig.box("ttyUSB0").commands().empty()) << "the saved port answered first";
    EXPECT_EQ(rig.read_text("config.ini"), "3\n9600\n");
    // The 9600 is ignored: the first attempt is at 1 000 000 baud.
    auto log = rig.box("ttyUSB2").wire_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().host_speed, 1000000u);
}

TEST(StartUp, ScanFindsTheDeviceAndSavesItsPort) {
    ToolRig rig;
    rig.add_silent("ttyUSB1");
    rig.add("ttyUSB4");
    ToolResult r = start_up_only(rig);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Connected on COM port: 5 at "), std::string::npos) << r.out;
    EXPECT_EQ(rig.read_text("config.ini"), "5\n1000000\n");
    // The scan probes without purging: stop command, then the query.
    EXPECT_EQ(Texts(command_texts(rig.box("ttyUSB1"))), (Texts{"0", "C"}));
}

TEST(StartUp, BoardLeftAtHighSpeedIsFoundOnTheSavedPort) {
    ToolRig rig;
    tbsim::Options fast;
    fast.initial_speed = 1700000;
    auto& box = rig.add("ttyUSB7", fast);
    ToolResult r = start_up_only(rig);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Connected on COM port: 8 at 1.7M Baud\n"), std::string::npos) << r.out;
    EXPECT_FALSE(rig.has_file("config.ini"));
    // The probe at 1 000 000 is line noise to the board; the one at 1 700 000 is understood, and
    // the high-speed command is sent again.
    EXPECT_EQ(command_texts(box),
              (Texts{"0", "C", "0", "C", "h", ">", "V", "3", "]", "/", "C", "80"}));
    bool noise = false;
    for (const auto& e : box.wire_log()) {
        noise = noise || (e.garbage && e.host_speed == 1000000);
    }
    EXPECT_TRUE(noise);
}

TEST(StartUp, BoardLeftAtHighSpeedOnAnotherPortIsNotFound) {
    ToolRig rig;
    tbsim::Options fast;
    fast.initial_speed = 1700000;
    rig.add("ttyUSB3", fast);
    ToolResult r = rig.backup("\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(kNoDevice), std::string::npos);
    EXPECT_TRUE(rig.files("Wonderswan_").empty());
}

TEST(StartUp, OnlyCartridgeModesOneAndTwoMarkADevice) {
    struct Case {
        int mode;
        int status;
    } cases[] = {{0, 1}, {3, 1}, {255, 1}, {1, 0}, {2, 0}};
    for (const auto& c : cases) {
        ToolRig rig;
        tbsim::Options options;
        options.cart_mode = c.mode;
        auto& box = rig.add("ttyUSB7", options);
        ToolResult r = start_up_only(rig);
        EXPECT_EQ(r.status, c.status) << c.mode;
        if (c.status == 1) {
            EXPECT_NE(r.out.find(kNoDevice), std::string::npos) << c.mode;
            // Three probes on freshly opened ports: 1 000 000, 1 700 000 (line noise to a
            // board at 1 000 000, so no commands) and the scan's.
            EXPECT_EQ(command_texts(box), (Texts{"0", "C", "0", "C"})) << c.mode;
            // The box notices the hang-up on its own poll, a moment after the tool has exited.
            EXPECT_TRUE(tbsim::wait_until([&] { return !box.slave_open(); }, 5))
                << "the port was closed again";
        }
    }
}

TEST(StartUp, BoardRevisionsDecideSpeedLabelAndCommands) {
    struct Case {
        int code;
        const char* line;
        Texts commands;
    } cases[] = {
        {4,
         "1M Baud\nPCB version: revD, Firmware version: 12\n",
         {"0", "C", "0", "C", "h", "V", "3", "C", "80"}},
        {5,
         "1.7M Baud\nPCB version: revE, Firmware version: 12\n",
         {"0", "C", "0", "C", "h", ">", "V", "3", "]", "/", "C", "80"}},
        {89,
         "1.7M Baud\nPCB version: revE, Firmware version: 12\n",
         {"0", "C", "0", "C", "h", ">", "V", "3", "]", "/", "C", "80"}},
        {90,
         "1M Baud\nPCB version: LUMA, Firmware version: 12\n",
         {"0", "C", "0", "C", "h", "!", "V", "3", "C", "80"}},
        {100,
         "1M Baud\nPCB version: Kova, Firmware version: 12\n",
         {"0", "C", "0", "C", "h", "V", "3", "C", "80"}},
        {101,
         "1.7M Baud\nPCB version: Kova revB, Firmware version: 12\n",
         {"0", "C", "0", "C", "h", ">", "V", "3", "C", "80"}},
        {97,
         "1M Baud\nPCB version: unknown, Firmware version: 12\n",
         {"0", "C", "0", "C", "h", "V", "3", "C", "80"}},
    };
    for (const auto& c : cases) {
        ToolRig rig;
        tbsim::Options options;
        options.board = c.code;
        auto& box = rig.add("ttyUSB7", options);
        ToolResult r = start_up_only(rig);
        EXPECT_EQ(r.status, 0) << c.code;
        EXPECT_NE(r.out.find(std::string("Connected on COM port: 8 at ") + c.line),
                  std::string::npos)
            << c.code << "\n"
            << r.out;
        EXPECT_EQ(command_texts(box), c.commands) << c.code;
        bool fast = std::string(c.line).find("1.7M") == 0;
        EXPECT_EQ(box.link_speed(), fast ? 1700000u : 1000000u) << c.code;
        for (const auto& e : box.wire_log()) {
            EXPECT_FALSE(e.garbage && e.dir == tbsim::Dir::DeviceToHost) << c.code;
        }
        EXPECT_EQ(box.cart_powered(), c.code == 5 || c.code == 89) << c.code;
    }
}

// A board 5-89 that misses one revision reply is asked once more, and so is still moved to the
// high speed and powered: otherwise its unpowered slot would serve a blank save. A first reply
// that comes late, after the second query's answer and the purge behind it, must answer no
// later query: read as the firmware version, and the firmware version as the power state, it
// leaves the cartridge unpowered.
TEST(StartUp, RevisionQueryWithoutReplyIsAskedOnceMore) {
    struct Case {
        const char* board;
        int code, silent, late_ms;
        unsigned usb_latency_timer_ms;
    } cases[] = {
        {"answers only the second time", 37, 1, 0, 0},
        {"answers the first time just too late", 37, 0, 300, 0},
        // The adapter holds each short reply for its timer, and the board while it does:
        // the late reply arrives after the purge that follows the second query.
        {"answers the first time too late, through a USB adapter's 16 ms timer", 5, 0, 300, 16}};
    for (const auto& c : cases) {
        ToolRig rig;
        tbsim::Options options;
        options.board = c.code;
        options.unpowered_slot = tbsim::UnpoweredSlot::ErasedAcknowledged;
        options.usb_latency_timer_ms = c.usb_latency_timer_ms;
        options.faults.revision_silent = c.silent;
        options.faults.revision_late_ms = c.late_ms;
        auto& box = rig.add("ttyUSB7", options);
        ToolResult r = rig.backup("\n");
        ASSERT_EQ(r.status, 0) << c.board << r.out;
        std::string want = backup_text(8, c.code, 12, rig.only_backup());
        // Behind the 16 ms timer the transfer is slow, and the tool says so after its result.
        if (c.usb_latency_timer_ms == 16) {
            EXPECT_FALSE(r.slow_hint.empty()) << c.board;
        }
        EXPECT_EQ(r.out, want) << c.board;
        Texts got = command_texts(box);
        ASSERT_GE(got.size(), 13u) << c.board;
        EXPECT_EQ(Texts(got.begin(), got.begin() + 13),
                  (Texts{"0", "C", "0", "C", "h", "h", ">", "V", "3", "]", "/", "C", "80"}))
            << c.board;
        EXPECT_TRUE(box.cart_powered()) << c.board;
        EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == first_bytes(box.window(), kSaveSize))
            << c.board << ": a backup of the powered cartridge, not of a blank slot";
    }
}

// A board that gave no revision code after the second asking, or gave 0, is never told to power
// its slot: the start-up ends there, before any further command, so that no transfer reads the
// unpowered slot's 0xFF as the save (and the restore keeps no blank "earlier save"). A reply 0
// is an answer and is not asked again.
TEST(StartUp, BoardThatReportsNoRevisionEndsTheStartUp) {
    enum class Run { Backup, Restore, Verify };
    struct Case {
        const char* board;
        int code, silent, late_ms;
        Run run;
        Texts commands;
    } cases[] = {
        {"answers 0", 0, 0, 0, Run::Restore, {"0", "C", "0", "C", "h"}},
        {"answers both times too late", 5, 0, 600, Run::Backup, {"0", "C", "0", "C", "h", "h"}},
        {"never answers", 5, 2, 0, Run::Verify, {"0", "C", "0", "C", "h", "h"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board);
        ToolRig rig;
        tbsim::Options options;
        options.board = c.code;
        options.faults.revision_silent = c.silent;
        options.faults.revision_late_ms = c.late_ms;
        auto& box = rig.add("ttyUSB7", options);
        rig.write_file("game.sav", pattern_image(kSaveSize, 1));
        ToolResult r = c.run == Run::Backup    ? rig.backup("\n")
                       : c.run == Run::Restore ? rig.restore({"game.sav"}, "y\n\n")
                                               : rig.verify({"game.sav"}, "\n");
        const std::string banner = c.run == Run::Backup    ? kBackupBanner
                                   : c.run == Run::Restore ? kRestoreBanner
                                                           : kVerifyBanner;
        EXPECT_EQ(r.status, c.run == Run::Verify ? 2 : 1);
        EXPECT_EQ(r.out, banner + "Connected on COM port: 8 at " + kNoBoardRevision);
        // The late box parses the second query only once its late reply has gone out.
        tbsim::wait_until([&] { return command_texts(box).size() >= c.commands.size(); }, 5);
        settle(box);
        EXPECT_EQ(command_texts(box), c.commands);
        EXPECT_FALSE(box.cart_powered());
        EXPECT_TRUE(rig.files("Wonderswan_").empty());
    }
}

TEST(StartUp, FirmwareVersionIsPrintedUnsigned) {
    ToolRig rig;
    tbsim::Options options;
    options.firmware = 200;
    rig.add("ttyUSB7", options);
    ToolResult r = start_up_only(rig);
    EXPECT_NE(r.out.find("Firmware version: 200\n"), std::string::npos) << r.out;
}

TEST(StartUp, NoDeviceShowsOnlyTheDriversMessages) {
    ToolRig rig;
    rig.add_silent("ttyUSB7");
    rig.add_silent("ttyUSB4");
    ToolResult r = rig.backup("\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kConfigNotFound);
    std::string expected = kBackupBanner;
    // Index 7 opens twice (both speeds) and again in the scan, index 4 in the scan; the 28 other
    // indexes have no device.
    for (int i = 0; i < 28; i++) {
        expected += kCannotOpenPort;
    }
    EXPECT_EQ(r.out, expected + kNoDevice);
    EXPECT_FALSE(rig.has_file("config.ini"));
    EXPECT_TRUE(rig.files("Wonderswan_").empty());
}

TEST(StartUp, IllegalSavedPortFallsBackToTheScan) {
    ToolRig rig;
    rig.add("ttyUSB0");
    rig.write_file("config.ini", "0\n1000000\n");
    ToolResult r = start_up_only(rig);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(kRestoreBanner + "illegal comport number\nConnected on COM port: 1 at "),
              0u)
        << r.out;
    EXPECT_EQ(rig.read_text("config.ini"), "1\n1000000\n");
}

// A corrupt config.ini whose port answers all the same (the one number it holds, or the default
// port) is written again once the device is found there, so the complaint does not come back.
TEST(StartUp, CorruptConfigIsMendedOnceTheDeviceIsFound) {
    const struct {
        const char* config;
        const char* port;
        const char* mended;
    } cases[] = {
        {"3\nfast\n", "ttyUSB2", "3\n1000000\n"},
        {"junk", "ttyUSB7", "8\n1000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        ToolRig rig;
        rig.add(c.port);
        rig.add("ttyUSB0");
        rig.write_file("config.ini", c.config);
        ToolResult r = start_up_only(rig);
        EXPECT_EQ(r.err, kConfigCorrupt);
        EXPECT_NE(r.out.find(std::string("Connected on COM port: ") + c.mended[0]),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(rig.box("ttyUSB0").commands().empty());
        EXPECT_EQ(rig.read_text("config.ini"), c.mended);
        EXPECT_EQ(start_up_only(rig).err, "") << "complained about again";
    }
}

// The reader unplugged right after the board-revision query: the port is gone, and the user is
// told so, not that the board gave no revision.
TEST(StartUp, ReaderUnpluggedAtTheRevisionQueryIsReportedAsDisconnected) {
    ToolRig rig;
    tbsim::Options options;
    options.faults.hangup_after_command = "h";
    rig.add("ttyUSB7", options);
    ToolResult r = start_up_only(rig);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              kRestoreBanner + "Connected on COM port: 8 at \nThe device was disconnected.\n");
}

// A tool started with standard streams closed (a launcher, cron, ">&-"): the port must not take
// their numbers. Else the console's lines reach the device as commands (a UTF-8 name's 0x84
// starts a write frame), and the restore's question reads its answer from the device.
TEST(StartUp, ClosedStandardStreamsNeverReachTheDevice) {
    enum class Run { Backup, Restore, Verify };
    struct Case {
        const char* what;
        Run run;
        std::vector<int> closed;
        int status;
    } cases[] = {
        {"verify, output and errors closed", Run::Verify, {1, 2}, 0},
        {"backup, output and errors closed", Run::Backup, {1, 2}, 0},
        {"verify, output closed", Run::Verify, {1}, 0},
        {"backup, errors closed", Run::Backup, {2}, 0},
        // The answer is the end of the null device's input: declined.
        {"restore, input closed", Run::Restore, {0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        auto& box = rig.add("ttyUSB7");
        const Bytes earlier = first_bytes(box.window(), kSaveSize);
        const std::string file = "\xd1\x84.sav";  // U+0444, whose UTF-8 holds 0x84
        rig.write_file(file, c.run == Run::Verify ? earlier : pattern_image(kSaveSize, 3));
        ToolLimits limits;
        limits.closed_streams = c.closed;
        const bool reads_input = c.closed != std::vector<int>{0};
        ToolResult r = run_tool(c.run == Run::Backup    ? backup_tool()
                                : c.run == Run::Restore ? restore_tool()
                                                        : verify_tool(),
                                c.run == Run::Backup ? Texts{} : Texts{file}, rig.dir.path(),
                                reads_input ? "y\n\n" : "", 60, limits);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        settle(box);
        EXPECT_EQ(box.frames_received(), 0u);
        EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == earlier);
        for (const auto& command : command_texts(box)) {
            EXPECT_TRUE(command.size() == 1 || command == "80" || command == "83" ||
                        command[0] == 'A')
                << "not a command of the tools: " << command;
        }
        if (c.run == Run::Backup) {
            const std::string name = rig.only_backup();
            EXPECT_EQ(good_backup_name(name), name);
            EXPECT_TRUE(rig.read_bytes(name) == earlier);
        }
    }
}

// The same seen from inside, while the restore waits at its prompt: standard output and errors,
// closed at the start, are the null device open for writing (where a print fails, the run goes on
// all the same, but the tool's own text must go somewhere), and the port is none of 0-2.
TEST(StartUp, ClosedStandardStreamsAreTheNullDeviceOpenForWriting) {
    ToolRig rig;
    rig.add("ttyUSB7");
    rig.write_file("game.sav", pattern_image(kSaveSize, 3));
    ToolLimits limits;
    limits.closed_streams = {1, 2};
    ToolProcess tool(restore_tool(), {"game.sav"}, rig.dir.path(), limits);
    const std::string proc = "/proc/" + std::to_string(tool.pid());
    const std::string reading = std::to_string(SYS_read) + " 0x0 ";
    ASSERT_TRUE(tbsim::wait_until(
        [&] {
            std::ifstream in(proc + "/syscall");
            std::string now;
            std::getline(in, now);
            return now.rfind(reading, 0) == 0;
        },
        30))
        << "never waited at its prompt";
    auto target = [&](int fd) {
        char link[4096];
        const ssize_t n = readlink((proc + "/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
    };
    for (int fd : {1, 2}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(target(fd), "/dev/null");
        std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
        std::string line;
        long flags = -1;
        while (std::getline(info, line)) {
            if (line.rfind("flags:", 0) == 0) {
                flags = std::stol(line.substr(6), nullptr, 8);
            }
        }
        EXPECT_EQ(flags & O_ACCMODE, O_WRONLY) << "flags " << std::oct << flags;
    }
    char* pty = realpath((rig.dir / "dev/ttyUSB7").c_str(), nullptr);
    ASSERT_NE(pty, nullptr);
    int port = -1;
    for (int fd = 0; fd < 64 && port < 0; fd++) {
        port = target(fd) == pty ? fd : -1;
    }
    std::free(pty);
    EXPECT_GE(port, 3);
    tool.send("n\n\n");
    tool.close_input();
    ToolResult r = tool.wait(30);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
