// Ctrl+C at every stage: status 0 within 2 s, nothing more printed, no key wait, and the box saw
// the stop byte (and the power-off on boards 5-89) after the last complete command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tool_rig.h"

namespace {

// What the tool printed after Ctrl+C: progress marks already on their way are all it may add.
void expect_nothing_more(const std::string& before, const std::string& after) {
    ASSERT_EQ(after.compare(0, before.size(), before), 0) << after;
    EXPECT_EQ(after.substr(before.size()).find_first_not_of('#'), std::string::npos)
        << "printed after Ctrl+C: " << after.substr(before.size());
}

// Ctrl+C (or signal_number, which ends the tool with status) once ready() holds; returns the run
// once the box has taken in the tool's last bytes.
ToolResult interrupt_when(ToolProcess& tool, const tbsim::TarsellBox& box,
                          const std::function<bool()>& ready, std::string* printed,
                          int signal_number = SIGINT, int status = 0) {
    EXPECT_TRUE(tbsim::wait_until(ready, 30));
    // Output already written by the tool may still be in the pipe to the reader thread.
    usleep(50 * 1000);
    *printed = tool.out();
    tool.interrupt(signal_number);
    ToolResult r = tool.wait(10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.ended_at - tool.interrupted_at(), 2.0);
    EXPECT_EQ(r.status, status);
    settle(box);
    return r;
}

// A restore of a 32 KiB game.sav written into rig, answered y, stopped as interrupt_when does.
ToolResult interrupt_restore(ToolRig& rig, const tbsim::TarsellBox& box,
                             const std::function<bool()>& ready, std::string* printed,
                             int signal_number = SIGINT, int status = 0) {
    rig.write_file("game.sav", pattern_image(32768, 5));
    ToolProcess tool(restore_tool(), {"game.sav"}, rig.dir.path());
    tool.send("y\n\n");
    return interrupt_when(tool, box, ready, printed, signal_number, status);
}

Texts tail(const tbsim::TarsellBox& box, size_t n) {
    Texts all = command_texts(box);
    return Texts(all.end() - static_cast<long>(std::min(n, all.size())), all.end());
}

TEST(Interrupt, DuringDiscovery) {
    ToolRig rig;
    auto& port = rig.add_silent("ttyUSB7");
    ToolProcess tool(backup_tool(), {}, rig.dir.path());
    std::string printed;
    ToolResult r = interrupt_when(
        tool, port,
        [&] {
            return command_texts(port) == Texts{"0", "C"};
        },
        &printed);
    expect_nothing_more(printed, r.out);
    // The stop byte goes to whichever attempt is open by then: on a loaded machine the probe at
    // 1 000 000 may already have timed out, and the byte then goes out at 1 700 000.
    auto log = port.wire_log();
    auto last = std::find_if(log.rbegin(), log.rend(), [](const tbsim::WireEvent& e) {
        return e.dir == tbsim::Dir::HostToDevice;
    });
    ASSERT_NE(last, log.rend());
    EXPECT_EQ(last->byte, '0');
    EXPECT_EQ(r.out.find("Device not connected"), std::string::npos);
}

TEST(Interrupt, DuringStartUpPowersTheCartridgeDown) {
    ToolRig rig;
    auto& box = rig.add("ttyUSB7");
    ToolProcess tool(backup_tool(), {}, rig.dir.path());
    std::string printed;
    ToolResult r = interrupt_when(
        tool, box,
        [&] {
            Texts sent = command_texts(box);
            return std::find(sent.begin(), sent.end(), "3") != sent.end();
        },
        &printed);
    expect_nothing_more(printed, r.out);
    Texts after3 = commands_from(box, "3");
    ASSERT_GE(after3.size(), 3u);
    EXPECT_EQ(Texts(after3.end() - 2, after3.end()), (Texts{"0", "."}));
    EXPECT_FALSE(box.cart_powered());
    EXPECT_TRUE(rig.files("Wonderswan_").empty());
}

TEST(Interrupt, DuringABackupStopsTheStream) {
    for (int board : {5, 90}) {
        ToolRig rig;
        tbsim::Options options;
        options.board = board;
        // Paced like a real line, so that the backup is still running when Ctrl+C comes.
        options.wire_timing = true;
        auto& box = rig.add("ttyUSB7", options);
        ToolProcess tool(backup_tool(), {}, rig.dir.path());
        std::string printed;
        ToolResult r = interrupt_when(
            tool, box, [&] { return box.chunks_sent() >= 64; }, &printed);
        expect_nothing_more(printed, r.out);
        EXPECT_EQ(r.out.find("Completed"), std::string::npos);
        Texts last = tail(box, 2);
        if (board == 5) {
            EXPECT_EQ(last, (Texts{"0", "."}));
        } else {
            EXPECT_EQ(last.back(), "0") << "the LUMA board's power is not switched";
        }
        EXPECT_LT(box.chunks_sent(), 512u);
    }
}

TEST(Interrupt, DuringARestoreWaitingForAnAcknowledgement) {
    ToolRig rig;
    tbsim::Options options;
    options.faults.no_ack_after_frames = 100;
    auto& box = rig.add("ttyUSB7", options);
    std::string printed;
    ToolResult r = interrupt_restore(
        rig, box, [&] { return box.frames_stored() >= 101; }, &printed);
    expect_nothing_more(printed, r.out);
    // The frame was whole when the stop byte came: it parsed as a frame, then "0" and ".".
    Texts stream = commands_from(box, "84");
    ASSERT_EQ(stream.size(), 101u + 2);
    EXPECT_EQ(stream[100], "84");
    EXPECT_EQ(tail(box, 2), (Texts{"0", "."}));
}

// A closed terminal (SIGHUP) and a polite kill (SIGTERM) in the middle of the write: the device is
// stopped and powered down as Ctrl+C does, and the status tells which signal ended the run.
TEST(Interrupt, HangUpAndTerminationStopTheDeviceAsCtrlCDoes) {
    for (int signal_number : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        ToolRig rig;
        tbsim::Options options;
        // Paced like a real line, so that the write is still running when the signal comes.
        options.wire_timing = true;
        auto& box = rig.add("ttyUSB7", options);
        std::string printed;
        ToolResult r = interrupt_restore(
            rig, box, [&] { return box.frames_stored() >= 100; }, &printed, signal_number,
            128 + signal_number);
        expect_nothing_more(printed, r.out);
        EXPECT_LT(box.frames_stored(), 512u);
        EXPECT_EQ(tail(box, 2), (Texts{"0", "."}));
        EXPECT_FALSE(box.cart_powered());
    }
}

// Standard output a pipe that nobody reads: the flow waits in a write that never ends, holding
// the output's lock. A signal still stops the device and powers the cartridge down at once, and
// ends the run with its status.
TEST(Interrupt, OutputThatNobodyReadsNeverKeepsTheDeviceRunning) {
    // Where the start-up's lines end: the cartridge is powered, and the backup's first line waits.
    ToolRig reference;
    reference.add("ttyUSB7");
    const ToolResult whole = reference.backup("\n");
    const size_t room = whole.out.find("\nBacking up");
    ASSERT_NE(room, std::string::npos) << whole.out;
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        ToolRig rig;
        auto& box = rig.add("ttyUSB7");
        ToolLimits limits;
        limits.output_room = static_cast<long>(room);
        ToolProcess tool(backup_tool(), {}, rig.dir.path(), limits);
        tool.send("\n");
        // The flow has reached the write that waits, with the cartridge powered: the kernel shows
        // the main thread in a write to descriptor 1.
        const std::string syscall = "/proc/" + std::to_string(tool.pid()) + "/syscall";
        const std::string writing = std::to_string(SYS_write) + " 0x1 ";
        ASSERT_TRUE(tbsim::wait_until(
            [&] {
                std::ifstream in(syscall);
                std::string now;
                std::getline(in, now);
                return now.rfind(writing, 0) == 0;
            },
            30))
            << "never blocked in its write";
        EXPECT_TRUE(box.cart_powered());
        const size_t commands = command_texts(box).size();
        tool.interrupt(signal_number);
        ToolResult r = tool.wait(10);
        EXPECT_FALSE(r.timed_out) << "the signal waited for the output";
        EXPECT_LT(r.ended_at - tool.interrupted_at(), 2.0);
        EXPECT_EQ(r.status, signal_number == SIGINT ? 0 : 128 + signal_number);
        settle(box);
        EXPECT_EQ(tail(box, 2), (Texts{"0", "."}));
        EXPECT_EQ(command_texts(box).size(), commands + 2);
        EXPECT_FALSE(box.cart_powered());
    }
}

// The same pipe, full while the main flow is away from standard output (in the start-up's board
// revision query, which the box leaves unanswered) with a partial line, "Connected on COM port:
// 8 at ", in its buffer: the exit must not wait to write that line either.
TEST(Interrupt, PartialLineForAFullPipeNeverKeepsTheToolRunning) {
    tbsim::Options options;
    options.faults.revision_silent = 2;
    ToolRig reference;
    reference.add("ttyUSB7", options);
    const ToolResult whole = reference.backup("\n");
    const size_t room = whole.out.find("Connected on COM port: 8 at ");
    ASSERT_NE(room, std::string::npos) << whole.out;
    ToolRig rig;
    auto& box = rig.add("ttyUSB7", options);
    ToolLimits limits;
    limits.output_room = static_cast<long>(room);
    ToolProcess tool(backup_tool(), {}, rig.dir.path(), limits);
    ASSERT_TRUE(tbsim::wait_until(
        [&] {
            const Texts sent = command_texts(box);
            return std::find(sent.begin(), sent.end(), "h") != sent.end();
        },
        30));
    tool.interrupt(SIGTERM);
    ToolResult r = tool.wait(10);
    EXPECT_FALSE(r.timed_out) << "the exit waited for the output";
    EXPECT_LT(r.ended_at - tool.interrupted_at(), 2.0);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    settle(box);
    EXPECT_EQ(command_texts(box).back(), "0");
}

// Started with SIGHUP ignored (nohup): the hang-up leaves the run alone, and the restore goes on
// to its end.
TEST(Interrupt, HangUpIgnoredAtTheStartIsLeftIgnored) {
    ToolRig rig;
    tbsim::Options options;
    options.wire_timing = true;
    auto& box = rig.add("ttyUSB7", options);
    const Bytes image = pattern_image(kSaveSize, 5);
    rig.write_file("game.sav", image);
    ToolLimits limits;
    limits.hangup_ignored = true;
    ToolProcess tool(restore_tool(), {"game.sav"}, rig.dir.path(), limits);
    tool.send("y\n\n\n");
    ASSERT_TRUE(tbsim::wait_until([&] { return box.frames_stored() >= 100; }, 30));
    tool.interrupt(SIGHUP);
    ToolResult r = tool.wait(60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(box.frames_stored(), 512u) << r.out;
    EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == image);
}

// Output piped into a program that has ended: the writes fail, and the run goes on to the same end
// and status as with its output read.
TEST(Interrupt, OutputThatCannotBeWrittenNeverStopsARun) {
    struct Case {
        const char* what;
        bool restore;
        int flip_in_read;  // the backup's reads differ
        int status;
    } cases[] = {
        {"restore", true, -1, 0},
        {"backup whose reads differ", false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        tbsim::Options options;
        options.faults.flip_in_read = c.flip_in_read;
        auto& box = rig.add("ttyUSB7", options);
        const Bytes earlier = first_bytes(box.window(), kSaveSize);
        const Bytes image = pattern_image(32768, 5);
        rig.write_file("game.sav", image);
        ToolLimits limits;
        limits.output_closed = true;
        ToolResult r = run_tool(c.restore ? restore_tool() : backup_tool(),
                                c.restore ? Texts{"game.sav"} : Texts{}, rig.dir.path(),
                                c.restore ? "y\n\n" : "\n", 60, limits);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        const Texts files = rig.files("Wonderswan_");
        ASSERT_EQ(files.size(), 1u);
        if (c.restore) {
            EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == image);
            EXPECT_TRUE(rig.read_bytes(files[0]) == earlier) << files[0];
            EXPECT_EQ(box.frames_stored(), 512u);
        } else {
            EXPECT_NE(good_backup_name(files[0]), files[0]) << "kept under its incomplete name";
            EXPECT_TRUE(rig.read_bytes(files[0]) == earlier);
        }
    }
}

// Ctrl+C in each of the restore's four transfers: the safety backup keeps the name it had
// reached, incomplete while it was being read, good and whole once the write had begun.
TEST(Interrupt, DuringEachOfTheRestoresTransfers) {
    struct Case {
        const char* what;
        size_t transfer;  // 0-based
        std::function<bool(const tbsim::TarsellBox&)> reached;
        bool kept;
    } cases[] = {
        {"keeping the save, first read", 0,
         [](const tbsim::TarsellBox& b) { return b.chunks_sent() >= 100; }, false},
        {"keeping the save, second read", 1,
         [](const tbsim::TarsellBox& b) { return b.chunks_sent() >= 512 + 100; }, false},
        {"writing", 2, [](const tbsim::TarsellBox& b) { return b.frames_stored() >= 100; }, true},
        {"reading back", 3,
         [](const tbsim::TarsellBox& b) { return b.chunks_sent() >= 1024 + 100; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        tbsim::Options options;
        // Paced like a real line, so that the transfer is still running when Ctrl+C comes.
        options.wire_timing = true;
        auto& box = rig.add("ttyUSB7", options);
        const Bytes earlier = first_bytes(box.window(), kSaveSize);
        std::string printed;
        ToolResult r = interrupt_restore(
            rig, box, [&] { return c.reached(box); }, &printed);
        expect_nothing_more(printed, r.out);
        EXPECT_EQ(box.transfers(), c.transfer + 1) << "Ctrl+C came in another transfer";
        EXPECT_EQ(tail(box, 2), (Texts{"0", "."}));
        const Texts files = rig.files("Wonderswan_");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(good_backup_name(files[0]) == files[0], c.kept) << files[0];
        if (c.kept) {
            EXPECT_TRUE(rig.read_bytes(files[0]) == earlier);
        }
    }
}

TEST(Interrupt, AtThePromptAndAtTheFinalKeyWait) {
    {
        ToolRig rig;
        auto& box = rig.add("ttyUSB7");
        rig.write_file("game.sav", pattern_image(32768, 5));
        ToolProcess tool(restore_tool(), {"game.sav"}, rig.dir.path());
        std::string printed;
        ToolResult r = interrupt_when(
            tool, box, [&] { return tool.out().find(">") != std::string::npos; }, &printed);
        EXPECT_EQ(r.out, printed);
        EXPECT_EQ(commands_from(box, "80"), (Texts{"80", "0", "."}));
    }
    {
        ToolRig rig;
        auto& box = rig.add("ttyUSB7");
        ToolProcess tool(backup_tool(), {}, rig.dir.path());
        std::string printed;
        ToolResult r = interrupt_when(
            tool, box, [&] { return tool.out().find("Completed") != std::string::npos; }, &printed);
        EXPECT_EQ(r.out, printed);
        EXPECT_EQ(tail(box, 3), (Texts{"0", "0", "."})) << "stream's stop byte, then Ctrl+C's";
        EXPECT_EQ(rig.read_bytes(rig.files("Wonderswan_").at(0)).size(), 32768u);
    }
}

// Every other signal whose default would end the tool (Ctrl+\ sends SIGQUIT): the device is
// stopped and the cartridge powered down as Ctrl+C does, and the status is 128 + its number. Each
// signal at one stage, the stages rotating through the table; SIGQUIT and the first real-time
// signal at all three.
enum class Stage { BackupRead, RestoreWrite, VerifyRead };

struct EndingSignal {
    const char* name;
    int number;
    Stage stage;
};

std::vector<EndingSignal> ending_signals() {
    const std::vector<std::pair<const char*, int>> all = {
        {"QUIT", SIGQUIT},     {"USR1", SIGUSR1},     {"USR2", SIGUSR2},   {"ALRM", SIGALRM},
        {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},     {"XCPU", SIGXCPU},   {"POLL", SIGPOLL},
        {"PWR", SIGPWR},       {"STKFLT", SIGSTKFLT}, {"RTMIN", SIGRTMIN}, {"RTMAX", SIGRTMAX},
    };
    const Stage stages[] = {Stage::BackupRead, Stage::RestoreWrite, Stage::VerifyRead};
    std::vector<EndingSignal> table;
    for (size_t i = 0; i < all.size(); i++) {
        const bool every_stage = all[i].second == SIGQUIT || all[i].second == SIGRTMIN;
        for (size_t s = 0; s < 3; s++) {
            if (every_stage || s == i % 3) {
                table.push_back({all[i].first, all[i].second, stages[s]});
            }
        }
    }
    return table;
}

const char* stage_name(Stage stage) {
    return stage == Stage::BackupRead     ? "backup"
           : stage == Stage::RestoreWrite ? "restoreWrite"
                                          : "verify";
}

// One word, which the test's name in ctest then carries: QUIT_backup.
void PrintTo(const EndingSignal& s, std::ostream* out) {
    *out << s.name << "_" << stage_name(s.stage);
}

class SignalThatEndsTheRun : public ::testing::TestWithParam<EndingSignal> {};

TEST_P(SignalThatEndsTheRun, StopsTheDeviceAsCtrlCDoes) {
    const EndingSignal& s = GetParam();
    ToolRig rig;
    tbsim::Options options;
    // Paced like a real line, so that the transfer is still running when the signal comes.
    options.wire_timing = true;
    auto& box = rig.add("ttyUSB7", options);
    std::string printed;
    ToolResult r;
    if (s.stage == Stage::RestoreWrite) {
        r = interrupt_restore(
            rig, box, [&] { return box.frames_stored() >= 100; }, &printed, s.number,
            128 + s.number);
        EXPECT_LT(box.frames_stored(), 512u);
    } else {
        ToolProcess tool(s.stage == Stage::BackupRead ? backup_tool() : verify_tool(), {},
                         rig.dir.path());
        r = interrupt_when(
            tool, box, [&] { return box.chunks_sent() >= 100; }, &printed, s.number,
            128 + s.number);
        EXPECT_EQ(box.transfers(), 1u) << "the signal came in another transfer";
    }
    expect_nothing_more(printed, r.out);
    EXPECT_EQ(tail(box, 2), (Texts{"0", "."}));
    EXPECT_FALSE(box.cart_powered());
    const Texts files = rig.files("Wonderswan_");
    if (s.stage == Stage::VerifyRead) {
        EXPECT_TRUE(files.empty());
    } else {
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(good_backup_name(files[0]) == files[0], s.stage == Stage::RestoreWrite)
            << files[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Interrupt, SignalThatEndsTheRun, ::testing::ValuesIn(ending_signals()));

// A file size limit (ulimit -f) is no signal that ends the run: the write past it fails as on a
// full disk, and the backup, and the restore's safety backup, end by their own rules.
TEST(Interrupt, FileSizeLimitFailsTheWriteInsteadOfKillingTheTool) {
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "backup");
        ToolRig rig;
        auto& box = rig.add("ttyUSB7");
        const Bytes earlier = first_bytes(box.window(), kSaveSize);
        rig.write_file("game.sav", pattern_image(kSaveSize, 5));
        ToolLimits limits;
        limits.file_size = 16384;
        ToolResult r = run_tool(restore ? restore_tool() : backup_tool(),
                                restore ? Texts{"game.sav"} : Texts{}, rig.dir.path(),
                                restore ? "y\n\n" : "\n", 60, limits);
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string name = rig.only_backup();
        ASSERT_NE(good_backup_name(name), name) << "kept under its incomplete name";
        EXPECT_NE(r.out.find("\n\nCould not write " + name + ": File too large\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(rig.read_bytes(name) == first_bytes(earlier, 16384));
        settle(box);
        EXPECT_EQ(box.frames_received(), 0u);
        EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == earlier);
    }
}

}  // namespace
