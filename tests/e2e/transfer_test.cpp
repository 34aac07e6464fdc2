// Backup and restore end to end against the virtual TarsellBox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tool_rig.h"

namespace {

bool named_incomplete(const std::string& name) {
    const std::string tail = "_incomplete.sav";
    return name.size() > tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// The one file a failed backup leaves: under its incomplete name, with no file under a good name.
std::string only_incomplete_backup(const ToolRig& rig) {
    std::string name = rig.only_backup();
    EXPECT_TRUE(named_incomplete(name))
        << "left behind: " << testing::PrintToString(rig.files("Wonderswan_"));
    return name;
}

TEST(Backup, CopiesTheSaveMemoryByteForByte) {
    ToolRig rig;
    auto& box = rig.add("ttyUSB7");
    ToolResult r = rig.backup("\n");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string name = rig.only_backup();
    ASSERT_FALSE(name.empty());
    // Wonderswan_YYYY-MM-DD_HH-MM-SS.sav in local time.
    ASSERT_EQ(name.size(), 34u);
    std::tm t{};
    EXPECT_NE(strptime(name.c_str(), "Wonderswan_%Y-%m-%d_%H-%M-%S.sav", &t), nullptr) << name;
    EXPECT_EQ(r.out.substr(r.out.find("\nBacking up")), backup_flow_text(name));
    Bytes file = rig.read_bytes(name);
    ASSERT_EQ(file.size(), 32768u);
    EXPECT_TRUE(file == first_bytes(box.window(), kSaveSize))
        << "byte i is device address 0x10000 + i";
    EXPECT_EQ(commands_from(box, "A10000"), transfers({one_read(), one_read()}))
        << "read twice, the second read after 0x80";
}

// Dirty contacts garble a read now and then: the backup's two reads then differ, and the file
// keeps its incomplete name with the first read in it.
// Also when the reads differ in the save's last byte alone.
TEST(Backup, SecondReadThatDiffersLeavesTheFileIncomplete) {
    for (uint32_t address : {0x17FC0u, 0x17FFFu}) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%05X", static_cast<unsigned>(address));
        SCOPED_TRACE(hex);
        ToolRig rig;
        tbsim::Options options;
        options.faults.flip_in_read = 1;
        options.faults.flip_address = address;
        auto& box = rig.add("ttyUSB7", options);
        const Bytes first = first_bytes(box.window(), kSaveSize);
        Bytes second = first;
        second[address - 0x10000] ^= 0xFF;
        ToolResult r = rig.backup("\n");
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string name = only_incomplete_backup(rig);
        const std::string bar = kProgressHeader + std::string(64, '#');
        EXPECT_EQ(
            r.out.substr(r.out.find("\nBacking up")),
            "\nBacking up Wonderswan save to " + good_backup_name(name) + "\n" + bar +
                kSecondReadLine + bar +
                backup_reads_differ_text(std::string("1 of 32768 bytes differ, the first at "
                                                     "address 0x") +
                                             hex + ".\n  0x" + hex + "-0x" + hex + "\n",
                                         reference_crc32(first), reference_crc32(second), name));
        EXPECT_TRUE(rig.read_bytes(name) == first) << "the first read, whole";
    }
}

TEST(Backup, ChunksInPiecesAndALateFirstChunkStillGiveAnExactFile) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        ToolRig rig;
        tbsim::Options options;
        options.faults.split_chunks = 6;
        options.faults.split_delay_us = 150;
        options.faults.first_chunk_delay_ms = 400;
        options.faults.seed = seed;
        auto& box = rig.add("ttyUSB7", options);
        ToolResult r = rig.backup("\n");
        ASSERT_EQ(r.status, 0) << seed << r.out;
        EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == first_bytes(box.window(), kSaveSize))
            << seed;
        EXPECT_EQ(box.chunks_sent(), 1024u) << "no chunk is asked for twice";
    }
}

// Gaps inside a chunk that outlast the block read's limit of 20 000 polls finding nothing (some
// milliseconds): the read comes back with part of the chunk, and the rest must be asked for as
// what is missing. Read again as a whole chunk, it would wait for bytes the box sends only after
// a continue byte.
TEST(Backup, ChunksCutByGapsLongerThanThePollLimitAreCompleted) {
    ToolRig rig;
    tbsim::Options options;
    options.faults.split_chunks = 3;
    options.faults.split_delay_us = 80000;
    options.faults.split_every = 64;  // chunks 0, 64, ... 448: two gaps in each of 8 chunks
    options.faults.seed = 5;
    auto& box = rig.add("ttyUSB7", options);
    ToolResult r = rig.backup("\n", 60);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == first_bytes(box.window(), kSaveSize));
    EXPECT_EQ(box.chunks_sent(), 1024u);
    EXPECT_EQ(commands_from(box, "A10000"), transfers({one_read(), one_read()}));
}

TEST(Backup, ExtraBytesInTheStreamAreNeverReportedComplete) {
    for (int after : {0, 200, 511}) {
        ToolRig rig;
        tbsim::Options options;
        options.faults.stray_in_stream_after_chunk = after;
        rig.add("ttyUSB7", options);
        ToolResult r = rig.backup("\n");
        EXPECT_EQ(r.status, 1) << after;
        EXPECT_EQ(r.out.find("Completed"), std::string::npos) << after;
        EXPECT_NE(r.out.find("The device sent more data than the save memory holds.\n" +
                             only_incomplete_backup(rig) + " is incomplete.\n"),
                  std::string::npos)
            << r.out;
    }
}

TEST(Backup, StrayBytesBeforeTheTransferDoNotShiftTheImage) {
    // Right after the 0x80 command, and late in the pause that follows it.
    for (int delay_ms : {0, 150}) {
        ToolRig rig;
        tbsim::Options options;
        options.faults.stray_after = "80";
        options.faults.stray_delay_ms = delay_ms;
        options.faults.stray_count = 2;
        auto& box = rig.add("ttyUSB7", options);
        ToolResult r = rig.backup("\n");
        ASSERT_EQ(r.status, 0) << delay_ms << r.out;
        EXPECT_EQ(r.out.substr(r.out.find("\nBacking up")), backup_flow_text(rig.only_backup()));
        EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == first_bytes(box.window(), kSaveSize))
            << delay_ms;
    }
}

TEST(Backup, NeverReplacesAnEarlierFile) {
    ToolRig rig;
    rig.add("ttyUSB7");
    // Take the names of the next few seconds, as a second tool in the same folder would.
    std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    for (int s = 0; s < 8; s++) {
        std::time_t t = now + s;
        char name[80];
        std::strftime(name, sizeof name, "Wonderswan_%Y-%m-%d_%H-%M-%S.sav", std::localtime(&t));
        rig.write_file(name, "earlier");
        taken.push_back(name);
    }
    ToolResult r = rig.backup("\n");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const auto& name : taken) {
        EXPECT_EQ(rig.read_text(name), "earlier") << name;
    }
    auto names = rig.files("Wonderswan_");
    ASSERT_EQ(names.size(), taken.size() + 1);
    std::string made;
    for (const auto& n : names) {
        if (std::find(taken.begin(), taken.end(), n) == taken.end()) {
            made = n;
        }
    }
    EXPECT_EQ(made.substr(made.size() - 6), "_2.sav") << made;
    EXPECT_NE(r.out.find("Backing up Wonderswan save to " + made + "\n"), std::string::npos);
    EXPECT_EQ(rig.read_bytes(made).size(), 32768u);
}

TEST(Backup, FileThatCannotBeCreatedStopsBeforeTheTransfer) {
    ToolRig rig;
    auto& box = rig.add("ttyUSB7");
    ToolProcess tool(backup_tool(), {}, rig.dir.path());
    tool.send("\n");
    tool.close_input();
    // The port is open once the start-up ends; then take the working folder away, so that no
    // file can be created in it (root ignores permissions, not a missing folder).
    ASSERT_TRUE(tbsim::wait_until(
        [&] {
            auto c = command_texts(box);
            return !c.empty() && c.back() == "80";
        },
        20));
    std::filesystem::remove_all(rig.dir / "dev");
    ASSERT_EQ(rmdir(rig.dir.path().c_str()), 0);
    ToolResult r = tool.wait(20);
    mkdir(rig.dir.path().c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(": No such file or directory\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nCould not create Wonderswan_"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Backing up"), std::string::npos);
    EXPECT_EQ(command_texts(box).back(), "80") << "nothing of the transfer was sent";
}

TEST(Backup, WriteErrorIsReportedAndTheFileCalledIncomplete) {
    ToolRig rig;
    rig.add("ttyUSB7");
    ToolLimits full_disk;
    full_disk.file_size = 10000;
    ToolResult r = run_tool(backup_tool(), {}, rig.dir.path(), "\n", 60, full_disk);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("Completed"), std::string::npos);
    std::string name = only_incomplete_backup(rig);
    EXPECT_NE(r.out.find("Could not write " + name +
                         ": File too large\n"
                         "The backup in this file is incomplete.\n"),
              std::string::npos)
        << r.out;
}

TEST(Backup, UnpluggedDeviceEndsTheToolInsteadOfWaiting) {
    ToolRig rig;
    tbsim::Options options;
    options.faults.hangup_after_chunks = 100;
    rig.add("ttyUSB7", options);
    ToolResult r = rig.backup("\n", 30);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("The device was disconnected.\n" + only_incomplete_backup(rig) +
                         " is incomplete.\n"),
              std::string::npos)
        << r.out;
}

// However a backup ends early, the bytes it received are kept in order, under a name that says
// they are incomplete, and no file carries a good name.
TEST(Backup, EndedEarlyKeepsTheBytesReceivedUnderAnIncompleteName) {
    enum class End { Unplug, FullDisk, CtrlC, Kill };
    struct Case {
        const char* what;
        End end;
        int status;
    } cases[] = {{"unplugged", End::Unplug, 1},
                 {"full disk", End::FullDisk, 1},
                 {"Ctrl+C", End::CtrlC, 0},
                 {"killed", End::Kill, -SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        tbsim::Options options;
        ToolLimits limits;
        if (c.end == End::Unplug) {
            options.faults.hangup_after_chunks = 100;
        } else if (c.end == End::FullDisk) {
            limits.file_size = 10000;
        } else {
            // Paced like a real line, so that the backup is still running when it is stopped.
            options.wire_timing = true;
        }
        auto& box = rig.add("ttyUSB7", options);
        ToolProcess tool(backup_tool(), {}, rig.dir.path(), limits);
        tool.send("\n");
        tool.close_input();
        size_t sent_when_stopped = 0;
        if (c.end == End::CtrlC || c.end == End::Kill) {
            // 100 chunks: not a multiple of a stdio buffer, which a kill would lose.
            ASSERT_TRUE(tbsim::wait_until([&] { return box.chunks_sent() >= 100; }, 30));
            sent_when_stopped = box.chunks_sent();
            if (c.end == End::CtrlC) {
                tool.interrupt();
            } else {
                kill(tool.pid(), SIGKILL);
            }
        }
        ToolResult r = tool.wait(30);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.find("Completed"), std::string::npos);
        std::string name = only_incomplete_backup(rig);
        Bytes kept = rig.read_bytes(name);
        EXPECT_TRUE(kept == first_bytes(box.window(), kept.size()))
            << "not the device's bytes in order";
        switch (c.end) {
            case End::Unplug:
                EXPECT_EQ(box.chunks_sent(), 100u);
                EXPECT_EQ(kept.size(), 100u * 64);
                break;
            case End::FullDisk:
                EXPECT_EQ(kept.size(), 10000u) << "every byte up to the limit";
                break;
            default:
                // A chunk is written before the continue byte that asks for the next one, so
                // all but the chunk in flight are in the file, also after a kill.
                EXPECT_GE(kept.size(), (sent_when_stopped - 1) * 64);
                EXPECT_LE(kept.size(), box.chunks_sent() * 64);
                break;
        }
    }
}

TEST(Backup, FileThatTookTheGoodNameMeanwhileIsNeverReplaced) {
    ToolRig rig;
    tbsim::Options options;
    options.faults.first_chunk_delay_ms = 1500;
    auto& box = rig.add("ttyUSB7", options);
    ToolProcess tool(backup_tool(), {}, rig.dir.path());
    tool.send("\n");
    tool.close_input();
    ASSERT_TRUE(tool.wait_for_output(kProgressHeader, 20)) << tool.out();
    std::string out = tool.out();
    size_t at = out.find("save to ") + 8;
    std::string name = out.substr(at, out.find('\n', at) - at);
    std::string incomplete = name.substr(0, name.size() - 4) + "_incomplete.sav";
    EXPECT_FALSE(rig.has_file(name)) << "the good name is not used during the transfer";
    EXPECT_TRUE(rig.has_file(incomplete));
    rig.write_file(name, "earlier");
    ToolResult r = tool.wait(30);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.find(std::string(64, '#')) + 64),
              kSecondReadLine + kProgressHeader + std::string(64, '#') +
                  "\n\nThe backup is complete, but another file took the name " + name +
                  " meanwhile and was left alone.\nThe backup is in " + incomplete + ".\n");
    EXPECT_EQ(rig.read_text(name), "earlier");
    EXPECT_TRUE(rig.read_bytes(incomplete) == first_bytes(box.window(), kSaveSize));
}

// Another program moves its own file over the backup's incomplete name during the transfer, or
// removes that name (`mv -f zeros X_incomplete.sav`): its file is left alone and never named as
// the backup, and the checked bytes go to a new file. A restore whose safety backup meets this
// writes nothing.
TEST(Backup, FileSwappedUnderTheIncompleteNameIsLeftAloneAndTheBackupWrittenAgain) {
    struct Case {
        const char* what;
        bool restore;
        bool remove;  // else replaced by a file of zeros
    } cases[] = {
        {"backup, replaced", false, false},
        {"backup, removed", false, true},
        {"restore's safety backup, replaced", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        tbsim::Options options;
        // Time to swap the file before the first chunk comes.
        options.faults.first_chunk_delay_ms = 1500;
        auto& box = rig.add("ttyUSB7", options);
        const Bytes earlier = first_bytes(box.window(), kSaveSize);
        rig.write_file("game.sav", pattern_image(32768, 5));
        ToolProcess tool(c.restore ? restore_tool() : backup_tool(),
                         c.restore ? Texts{"game.sav"} : Texts{}, rig.dir.path());
        tool.send(c.restore ? "y\n\n" : "\n");
        tool.close_input();
        const std::string lead = c.restore ? "Keeping the cartridge's save in " : "save to ";
        ASSERT_TRUE(tool.wait_for_output(lead, 20)) << tool.out();
        ASSERT_TRUE(tool.wait_for_output(kProgressHeader, 20)) << tool.out();
        std::string out = tool.out();
        const size_t at = out.find(lead) + lead.size();
        const std::string name = out.substr(at, out.find('\n', at) - at);
        const std::string incomplete = name.substr(0, name.size() - 4) + "_incomplete.sav";
        ASSERT_TRUE(rig.has_file(incomplete));
        const Bytes zeros(kSaveSize, 0);
        if (c.remove) {
            ASSERT_EQ(unlink((rig.dir / incomplete).c_str()), 0);
        } else {
            rig.write_file("zeros", zeros);
            ASSERT_EQ(rename((rig.dir / "zeros").c_str(), (rig.dir / incomplete).c_str()), 0);
        }
        ToolResult r = tool.wait(60);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.find("Completed"), std::string::npos);
        const std::string lead_out = "\n\nAnother program replaced " + incomplete +
                                     " during the transfer; it was left alone.\nThe backup is in ";
        const size_t told = r.out.find(lead_out);
        ASSERT_NE(told, std::string::npos) << r.out;
        const size_t copy_at = told + lead_out.size();
        const std::string copy = r.out.substr(copy_at, r.out.find(".\n", copy_at) - copy_at);
        EXPECT_EQ(r.out.substr(told - 64 - kProgressHeader.size() - kSecondReadLine.size()),
                  kSecondReadLine + kProgressHeader + std::string(64, '#') + lead_out + copy +
                      ".\n" + (c.restore ? kNothingWritten : ""));
        EXPECT_EQ(good_backup_name(copy), copy);
        EXPECT_NE(copy, name) << "the good name of the first file stays unused";
        EXPECT_TRUE(rig.read_bytes(copy) == earlier) << "the checked bytes, in a file of their own";
        Texts expected_files{copy};
        if (!c.remove) {
            EXPECT_TRUE(rig.read_bytes(incomplete) == zeros) << "the other program's file";
            expected_files.push_back(incomplete);
        }
        std::sort(expected_files.begin(), expected_files.end());
        Texts files = rig.files("Wonderswan_");
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, expected_files);
        EXPECT_EQ(box.frames_received(), 0u);
    }
}

TEST(Backup, SilentDeviceIsWaitedFor) {
    ToolRig rig;
    tbsim::Options options;
    options.faults.silence_after_chunks = 50;
    auto& box = rig.add("ttyUSB7", options);
    ToolProcess tool(backup_tool(), {}, rig.dir.path());
    tool.send("\n");
    ASSERT_TRUE(tbsim::wait_until([&] { return box.chunks_sent() >= 50; }, 20));
    usleep(1500 * 1000);
    tool.interrupt();
    ToolResult r = tool.wait(10);
    EXPECT_EQ(r.status, 0) << "still waiting when Ctrl+C came";
    EXPECT_EQ(r.out.find("Completed"), std::string::npos);
}

// A device that falls silent for good inside a transfer (a frozen firmware, a lost contact): once
// nothing has come for the bound, the tool does to it what Ctrl+C does (stop byte, power-off on a
// board that switches power) and ends as after a device that stopped taking bytes, saying where
// the save is.
enum class SilentRun { Backup, Restore, Verify };

struct SilentCase {
    const char* what;
    SilentRun run;
    int transfer;
    bool frames;      // the silence falls on the write's acknowledgements, after 100 frames
    std::string end;  // KEPT and INCOMPLETE stand for the file's names
};

void expect_silence_ends_the_run(const SilentCase& c) {
    SCOPED_TRACE(c.what);
    ToolRig rig;
    tbsim::Options options;
    options.faults.fault_transfer = c.transfer;
    if (c.frames) {
        options.faults.no_ack_after_frames = 100;
    } else {
        options.faults.silence_after_chunks = 100;
    }
    auto& box = rig.add("ttyUSB7", options);
    rig.write_file("game.sav", pattern_image(kSaveSize, 4));
    ToolResult r = c.run == SilentRun::Backup    ? rig.backup("\n", 60)
                   : c.run == SilentRun::Restore ? rig.restore({"game.sav"}, "y\n\n", 60)
                                                 : rig.verify({"game.sav"}, "\n", 60);
    ASSERT_FALSE(r.timed_out) << "still waiting for the silent device";
    EXPECT_EQ(r.status, c.run == SilentRun::Verify ? 2 : 1) << r.out;
    EXPECT_GE(r.seconds, kSilenceBoundSeconds) << "gave up before the bound";
    // The bound itself, on the wire: from the device's last byte to the stop byte.
    const std::vector<tbsim::WireEvent> wire = box.wire_log();
    double last_reply = -1, stop = -1;
    for (const auto& e : wire) {
        if (e.dir == tbsim::Dir::DeviceToHost) {
            last_reply = e.t;
        } else if (e.byte == '0' && last_reply >= 0 && stop < 0 && e.t - last_reply > 1) {
            stop = e.t;
        }
    }
    ASSERT_GE(stop, 0) << "no stop byte after a silence";
    EXPECT_GE(stop - last_reply, kSilenceBoundSeconds);
    // Generous for a loaded machine, and far below a bound of twice the time.
    EXPECT_LE(stop - last_reply, kSilenceBoundSeconds + 3);
    std::string end = c.end;
    const Texts files = rig.files("Wonderswan_");
    for (const auto& [mark, by] :
         {std::pair<std::string, std::string>{"KEPT", kept_save_name(r.out)},
          {"INCOMPLETE", files.empty() ? "" : files[0]}}) {
        const size_t at = end.find(mark);
        if (at != std::string::npos) {
            end.replace(at, mark.size(), by);
        }
    }
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    settle(box);
    Texts got = command_texts(box);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(Texts(got.end() - 2, got.end()), (Texts{"0", "."})) << "stopped and powered off";
}

TEST(SilentDevice, InABackupIsStoppedAndTheFileNamed) {
    const SilentCase cases[] = {
        {"first read", SilentRun::Backup, 0, false,
         kStoppedResponding + "INCOMPLETE is incomplete.\n"},
        {"second read", SilentRun::Backup, 1, false,
         kStoppedResponding + unchecked_read_line("INCOMPLETE")},
    };
    for (const auto& c : cases) {
        expect_silence_ends_the_run(c);
    }
}

TEST(SilentDevice, InARestoreIsStoppedAndTheEarlierSaveNamed) {
    const SilentCase cases[] = {
        {"waiting for an acknowledgement", SilentRun::Restore, 2, true,
         kStoppedResponding +
             "The save on the cartridge is incomplete: 6400 of 32768 bytes were written.\n" +
             earlier_save_line("KEPT")},
        {"reading back", SilentRun::Restore, 3, false,
         kStoppedResponding + kReadBackUnchecked + earlier_save_line("KEPT")},
    };
    for (const auto& c : cases) {
        expect_silence_ends_the_run(c);
    }
}

TEST(SilentDevice, InAVerifyIsStopped) {
    expect_silence_ends_the_run({"verify", SilentRun::Verify, 0, false, kStoppedResponding});
}

// A device that keeps sending, though slowly, is not silent: the bound runs from its last byte,
// not from the start of the chunk or of the acknowledgement's wait. A first chunk in three pieces
// 3 s apart, and an acknowledgement held 7 s with a byte that is none every 2 s, are waited for.
TEST(SilentDevice, BytesThatKeepComingRestartTheBound) {
    struct Case {
        const char* what;
        bool restore;
        void (*fault)(tbsim::Faults&);
    } cases[] = {
        {"a chunk in three pieces", false,
         [](tbsim::Faults& f) {
             f.split_chunks = 3;
             f.split_delay_us = 3000000;
             f.split_every = 100000;  // the first chunk alone
         }},
        {"an acknowledgement held", true,
         [](tbsim::Faults& f) {
             f.fault_transfer = 2;
             f.held_ack_frame = 100;
             f.held_ack_ms = 7000;
             f.held_ack_stray_ms = 2000;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig rig;
        tbsim::Options options;
        c.fault(options.faults);
        auto& box = rig.add("ttyUSB7", options);
        const Bytes image = pattern_image(kSaveSize, 6);
        rig.write_file("game.sav", image);
        ToolResult r = c.restore ? rig.restore({"game.sav"}, "y\n\n\n", 60) : rig.backup("\n", 60);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("\n\nCompleted"), std::string::npos) << r.out;
        if (c.restore) {
            EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == image);
        } else {
            EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == first_bytes(box.window(), kSaveSize));
        }
    }
}

// A chunk that starts late, but well within the bound, is waited for as ever.
TEST(SilentDevice, ChunkThatComesWithinTheBoundChangesNothing) {
    ToolRig rig;
    tbsim::Options options;
    options.faults.first_chunk_delay_ms = static_cast<int>(kSilenceBoundSeconds * 1000 / 2);
    auto& box = rig.add("ttyUSB7", options);
    ToolResult r = rig.backup("\n", 60);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, backup_text(8, 5, 12, rig.only_backup()));
    EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == first_bytes(box.window(), kSaveSize));
}

// The guard command's text: the first command of the first LED step, which the stream must
// carry right after the first chunk's continue byte (backup) or frame (restore).
std::string first_guard(const Texts& stream, size_t at) {
    return at < stream.size() && stream[at].size() == 8 && stream[at][0] == '#' ? stream[at] : "";
}

TEST(Backup, LumaBoardShowsTheProgressOnItsLeds) {
    ToolRig rig;
    tbsim::Options options;
    options.board = 90;
    auto& box = rig.add("ttyUSB7", options);
    ToolResult r = rig.backup("\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(rig.read_bytes(rig.only_backup()) == first_bytes(box.window(), kSaveSize));
    Texts stream = commands_from(box, "83");
    const std::string guard = first_guard(stream, 2);
    ASSERT_FALSE(guard.empty()) << "no LED step after the first chunk's continue byte";
    // After each chunk: the continue byte (none after the last), then the chunk's LED step: 29
    // masks and 27 blinks in all; the stop byte after the last step. The second read shows
    // nothing on the LEDs.
    Texts first{"83"};
    for (int chunk = 1; chunk <= 512; chunk++) {
        if (chunk < 512) {
            first.push_back("1");
        }
        Texts led = led_commands_after(chunk, guard);
        first.insert(first.end(), led.begin(), led.end());
    }
    first.push_back("0");
    EXPECT_EQ(stream, transfers({first, one_read()}));
}

class Restore : public ::testing::Test {
   protected:
    ToolRig rig;
    Bytes image = pattern_image(32768, 7);
};

// The safety backup a restore made, under its good name: Wonderswan_<stamp>_before_restore.sav,
// as the restore printed it, and no other file of the run's.
std::string only_kept_save(const ToolRig& rig, const ToolResult& r) {
    const std::string kept = kept_save_name(r.out);
    std::tm t{};
    const char* end = strptime(kept.c_str(), "Wonderswan_%Y-%m-%d_%H-%M-%S", &t);
    EXPECT_TRUE(end != nullptr && std::string(end) == "_before_restore.sav") << kept;
    EXPECT_EQ(rig.files("Wonderswan_"), Texts{kept});
    return kept;
}

// The commands of a restore from its first transfer on: the safety backup's two reads, the
// write (frames given as the box parses them, LED steps included), the read-back.
Texts restore_transfers(const Texts& write) {
    return transfers({one_read(), one_read(), write, one_read()});
}

Texts plain_write() {
    Texts w{"A10000"};
    w.insert(w.end(), 512, "84");
    return w;
}

TEST_F(Restore, KeepsTheEarlierSaveWritesInAcknowledgedFramesAndReadsBack) {
    tbsim::Options options;
    // A slow acknowledgement: a frame sent before the previous "1" would reach the box first.
    options.latency_us = 1500;
    auto& box = rig.add("ttyUSB7", options);
    const Bytes earlier = first_bytes(box.window(), kSaveSize);
    rig.write_file("game.sav", image);
    ToolResult r = rig.restore({"game.sav"}, "y\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == image);
    const std::string kept = only_kept_save(rig, r);
    EXPECT_TRUE(rig.read_bytes(kept) == earlier) << "the safety backup holds the earlier save";
    EXPECT_EQ(r.out.substr(r.out.find("\nGoing")), restore_flow_text("game.sav", kept));
    EXPECT_EQ(commands_from(box, "A10000"), restore_transfers(plain_write()));
    // On the wire: 65-byte frames, each after the acknowledgement of the one before. The host
    // sends no 0x84 but the frames' (reads carry only commands and "1"/"0").
    auto log = box.wire_log();
    size_t start = 0;
    while (start < log.size() &&
           !(log[start].dir == tbsim::Dir::HostToDevice && log[start].byte == 0x84)) {
        start++;
    }
    ASSERT_LT(start, log.size());
    size_t host = 0;
    size_t acks = 0;
    for (size_t i = start; i < log.size() && host < 512u * 65; i++) {
        if (log[i].dir == tbsim::Dir::DeviceToHost) {
            acks += log[i].byte == '1';
            continue;
        }
        if (host % 65 == 0) {
            ASSERT_EQ(log[i].byte, 0x84) << "frame " << host / 65;
            ASSERT_EQ(acks, host / 65) << "frame " << host / 65 << " before its go-ahead";
        }
        host++;
    }
    EXPECT_EQ(host, 512u * 65);
    EXPECT_EQ(box.early_frames(), 0u);
}

// A chip that acknowledges every frame and keeps nothing, or keeps a byte wrong: the read-back
// tells, and the earlier save is named and whole in its file.
TEST_F(Restore, ChipThatDoesNotKeepTheFramesIsAMismatch) {
    struct Case {
        const char* what;
        bool writes_lost;
        uint32_t flip;
        std::string report;
    } cases[] = {
        {"keeps nothing", true, 0,
         "2 of 32768 bytes differ, the first at address 0x10010.\n"
         "  0x10010-0x10010\n  0x17FF0-0x17FF0\n"},
        {"keeps one byte wrong", false, 0x12345,
         "1 of 32768 bytes differ, the first at address 0x12345.\n  0x12345-0x12345\n"},
        {"keeps its last byte wrong", false, 0x17FFF,
         "1 of 32768 bytes differ, the first at address 0x17FFF.\n  0x17FFF-0x17FFF\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig fresh;
        tbsim::Options options;
        options.faults.writes_lost = c.writes_lost;
        options.faults.write_flip_address = c.flip;
        auto& box = fresh.add("ttyUSB7", options);
        // The cartridge holds the image but for two bytes, so that a write that keeps nothing
        // differs there only.
        Bytes earlier = image;
        earlier[0x10] ^= 0x5A;
        earlier[0x7FF0] ^= 0x5A;
        box.set_chip(earlier);
        fresh.write_file("game.sav", image);
        ToolResult r = fresh.restore({"game.sav"}, "y\n\n");
        EXPECT_EQ(r.status, 1) << r.out;
        const Bytes cartridge = first_bytes(box.window(), kSaveSize);
        const std::string kept = only_kept_save(fresh, r);
        EXPECT_EQ(r.out.substr(r.out.find("\n\nChecking the cartridge\n")),
                  "\n\nChecking the cartridge\n" + kProgressHeader + std::string(64, '#') +
                      restore_mismatch_text(c.report, reference_crc32(cartridge),
                                            reference_crc32(image), kept));
        EXPECT_TRUE(fresh.read_bytes(kept) == earlier);
        EXPECT_EQ(box.frames_received(), 512u);
    }
}

// A slot that reads all 0xFF (no cartridge in it, or one not powered) gives a blank safety
// backup: the warning comes once, right after its second read, and no message calls that file
// the earlier save, which restored would erase a real one.
TEST_F(Restore, BlankSafetyBackupIsWarnedAboutOnceAndNotCalledTheEarlierSave) {
    for (bool writes_lost : {false, true}) {
        SCOPED_TRACE(writes_lost ? "the chip keeps nothing" : "the chip keeps the write");
        ToolRig fresh;
        tbsim::Options options;
        options.faults.writes_lost = writes_lost;
        auto& box = fresh.add("ttyUSB7", options);
        box.set_chip(Bytes(65536, 0xFF));
        fresh.write_file("game.sav", image);
        ToolResult r = fresh.restore({"game.sav"}, "y\n\n");
        EXPECT_EQ(r.status, writes_lost ? 1 : 0) << r.out;
        const std::string kept = only_kept_save(fresh, r);
        EXPECT_TRUE(fresh.read_bytes(kept) == Bytes(kSaveSize, 0xFF));
        std::string want = restore_flow_text("game.sav", kept);
        const std::string restoring = "\n\nRestoring save from ";
        want.insert(want.find(restoring), blank_read_warning("FF"));
        if (writes_lost) {
            // Up to the read-back's bar as ever; the read-back is blank too, and the run's one
            // warning has been given.
            want.erase(want.rfind("\n\nCompleted"));
            EXPECT_EQ(r.out.substr(r.out.find("\nGoing"), want.size()), want);
            EXPECT_EQ(r.out.substr(r.out.find("\nGoing") + want.size(), kVerifyMismatchLead.size()),
                      kVerifyMismatchLead);
            const std::string end = "The cartridge does not hold the restored save. " +
                                    blank_earlier_save_line("FF", kept);
            ASSERT_GE(r.out.size(), end.size());
            EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
            EXPECT_EQ(r.out.find("Warning"), r.out.rfind("Warning"));
        } else {
            EXPECT_EQ(r.out.substr(r.out.find("\nGoing")), want);
        }
    }
}

// The safety backup follows the backup's rules: a file that took its good name during the reads
// is left alone, and then nothing is written.
TEST_F(Restore, SafetyBackupWhoseGoodNameWasTakenMeanwhileWritesNothing) {
    tbsim::Options options;
    options.faults.first_chunk_delay_ms = 1500;
    auto& box = rig.add("ttyUSB7", options);
    const Bytes earlier = first_bytes(box.window(), kSaveSize);
    rig.write_file("game.sav", image);
    ToolProcess tool(restore_tool(), {"game.sav"}, rig.dir.path());
    tool.send("y\n\n");
    tool.close_input();
    ASSERT_TRUE(tool.wait_for_output(kProgressHeader, 20)) << tool.out();
    const std::string kept = kept_save_name(tool.out());
    ASSERT_FALSE(kept.empty()) << tool.out();
    const std::string incomplete = kept.substr(0, kept.size() - 4) + "_incomplete.sav";
    EXPECT_FALSE(rig.has_file(kept)) << "the good name is not used during the reads";
    rig.write_file(kept, "earlier");
    ToolResult r = tool.wait(30);
    EXPECT_EQ(r.status, 1);
    const std::string end = "\n\nThe backup is complete, but another file took the name " + kept +
                            " meanwhile and was left alone.\nThe backup is in " + incomplete +
                            ".\n" + kNothingWritten;
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    EXPECT_EQ(rig.read_text(kept), "earlier");
    EXPECT_TRUE(rig.read_bytes(incomplete) == earlier);
    EXPECT_EQ(box.frames_received(), 0u);
}

// Root ignores a folder's mode, so the folder is made read-only for the tool's opens alone.
TEST_F(Restore, SafetyBackupThatCannotBeMadeStopsBeforeTheFirstFrame) {
    auto& box = rig.add("ttyUSB7");
    const Bytes earlier = box.window();
    rig.write_file("game.sav", image);
    ToolResult r = run_tool(restore_tool(), {"game.sav"}, rig.dir.path(), "y\n\n", 60,
                            opens_denied(WS_DENY_OPEN_SHIM, "Wonderswan_*", EROFS));
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string tail = r.out.substr(r.out.find(">") + 1);
    std::tm t{};
    const char* rest =
        strptime(tail.c_str(), "\nCould not create Wonderswan_%Y-%m-%d_%H-%M-%S", &t);
    ASSERT_NE(rest, nullptr) << tail;
    EXPECT_EQ(std::string(rest),
              "_before_restore_incomplete.sav: Read-only file system\n" + kNothingWritten);
    EXPECT_EQ(commands_from(box, "80"), Texts{"80"}) << "nothing sent after the prompt";
    EXPECT_TRUE(box.window() == earlier);
    EXPECT_TRUE(rig.files("Wonderswan_").empty());
}

// The reader unplugged in each of the restore's four transfers, and just before the write: the
// message of that moment, and where the earlier save is (or that nothing was written).
TEST_F(Restore, UnpluggedInEachTransferSaysWhereTheEarlierSaveIs) {
    struct Case {
        const char* what;
        int transfer;
        std::string end;  // the closing lines; KEPT and INCOMPLETE stand for the file's names
        bool kept;        // the safety backup has its good name
    } cases[] = {
        {"keeping the save, first read", 0,
         "\n\nThe device was disconnected.\nINCOMPLETE is incomplete.\n" + kNothingWritten, false},
        // The first read is whole in the file: only its check is missing.
        {"keeping the save, second read", 1,
         "\n\nThe device was disconnected.\n" + unchecked_read_line("INCOMPLETE") + kNothingWritten,
         false},
        // In the pause before the write (-1: at the third 0x80, not within a transfer).
        {"before the first frame", -1, "\n\nThe device was disconnected.\n" + kNothingWritten,
         true},
        {"writing", 2,
         "\n\nThe device was disconnected after 6400 of 32768 bytes.\n"
         "The save on the cartridge is incomplete.\n" +
             earlier_save_line("KEPT"),
         true},
        {"reading back", 3,
         "\n\nThe device was disconnected.\n" + kReadBackUnchecked + earlier_save_line("KEPT"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRig fresh;
        tbsim::Options options;
        if (c.transfer < 0) {
            options.faults.hangup_after_command = "80";
            options.faults.hangup_after_nth = 3;
        } else {
            options.faults.fault_transfer = c.transfer;
            options.faults.hangup_after_chunks = 100;
        }
        auto& box = fresh.add("ttyUSB7", options);
        const Bytes earlier = first_bytes(box.window(), kSaveSize);
        fresh.write_file("game.sav", image);
        ToolResult r = fresh.restore({"game.sav"}, "y\n\n", 30);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.find("Completed"), std::string::npos);
        const Texts files = fresh.files("Wonderswan_");
        ASSERT_EQ(files.size(), 1u) << r.out;
        const std::string good = good_backup_name(files[0]);
        EXPECT_EQ(files[0] == good, c.kept) << files[0];
        std::string end = c.end;
        for (const auto& [mark, by] :
             {std::pair<std::string, std::string>{"KEPT", good}, {"INCOMPLETE", files[0]}}) {
            const size_t at = end.find(mark);
            if (at != std::string::npos) {
                end.replace(at, mark.size(), by);
            }
        }
        ASSERT_GE(r.out.size(), end.size());
        EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
        if (c.kept) {
            EXPECT_TRUE(fresh.read_bytes(good) == earlier);
        }
        EXPECT_EQ(box.frames_received(), c.transfer == 2 ? 100u : c.transfer == 3 ? 512u : 0u);
    }
}

TEST_F(Restore, StrayBytesBeforeTheTransferAreNotTakenForAnAcknowledgement) {
    tbsim::Options options;
    options.faults.stray_after_80 = 3;
    options.latency_us = 1500;
    auto& box = rig.add("ttyUSB7", options);
    rig.write_file("game.sav", image);
    ToolResult r = rig.restore({"game.sav"}, "y\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == image);
    EXPECT_EQ(box.frames_stored(), 512u);
    EXPECT_EQ(box.early_frames(), 0u) << "a stray '1' was taken for an acknowledgement";
}

TEST_F(Restore, DeclinedAnswersSendNothing) {
    struct Case {
        const char* input;
    } cases[] = {{"n\n\n"}, {"Y\n\n"}, {""}, {"\nyes\n\n"}};
    for (const auto& c : cases) {
        ToolRig fresh;
        auto& box = fresh.add("ttyUSB7");
        fresh.write_file("game.sav", image);
        ToolResult r = fresh.restore({"game.sav"}, c.input);
        EXPECT_EQ(r.status, 0) << c.input;
        EXPECT_EQ(r.out.substr(r.out.size() - 1), ">") << "nothing printed after the prompt";
        EXPECT_EQ(command_texts(box).back(), "80") << c.input;
        EXPECT_EQ(box.frames_stored(), 0u);
    }
}

TEST_F(Restore, OversizedFileIsWarnedAboutAndCutToTheSaveSize) {
    auto& box = rig.add("ttyUSB7");
    Bytes big = pattern_image(32769, 9);
    rig.write_file("big.sav", big);
    rig.write_file("exact.sav", image);
    ToolResult r = rig.restore({"big.sav"}, "go on\ny\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nbig.sav \nFile size is larger than the available save space of 32KB."
                         "\nThis might be ok depending on the game. Press any key to continue "
                         "the restore.\n\nGoing to write save from big.sav..."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == first_bytes(big, kSaveSize));
    ToolResult exact = rig.restore({"exact.sav"}, "y\n\n");
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.out.find("File size is larger"), std::string::npos);
}

TEST_F(Restore, FileBeyondTwoGigabytesStillDrawsTheWarning) {
    rig.add("ttyUSB7");
    int fd = open((rig.dir / "huge.sav").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (4ll << 30) + 5), 0);
    close(fd);
    ToolResult r = rig.restore({"huge.sav"}, "\n\nn\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("File size is larger than the available save space"), std::string::npos);
}

TEST_F(Restore, ShortFilesFillAMirroredChip) {
    tbsim::Options options;
    options.chip_size = 8192;
    auto& box = rig.add("ttyUSB7", options);
    Bytes chip = pattern_image(8192, 3);
    rig.write_file("chip.sav", chip);
    const Bytes earlier = first_bytes(box.window(), kSaveSize);
    ToolResult r = rig.restore({"chip.sav"}, "y\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 11), "\n\nCompleted") << "read back equal";
    EXPECT_TRUE(box.chip() == chip) << "the 8 KiB chip ends up holding the file";
    EXPECT_TRUE(rig.read_bytes(only_kept_save(rig, r)) == earlier)
        << "the earlier save, mirrored through the window";
}

TEST_F(Restore, ShortFileOfAnOddSizeIsPaddedWithErasedBytes) {
    auto& box = rig.add("ttyUSB7");
    Bytes part = pattern_image(10000, 4);
    rig.write_file("part.sav", part);
    ToolResult r = rig.restore({"part.sav"}, "y\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes want = part;
    want.resize(32768, 0xFF);
    EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == want);
}

TEST_F(Restore, UnusableFilesAreRefusedBeforeTheDeviceIsTouched) {
    rig.write_file("empty.sav", "");
    rig.write_file("one.sav", "A");
    rig.write_file("short.sav", pattern_image(kSmallestSave - 1, 2));
    rig.write_file("a.sav", image);
    mkdir((rig.dir / "folder.sav").c_str(), 0755);
    struct Case {
        std::string arg, message;
    } cases[] = {
        {"missing.sav", refused_file_text("missing.sav", kFileNotFound)},
        // A file where a folder should be (ENOTDIR): no such file either.
        {"a.sav/x.sav", refused_file_text("a.sav/x.sav", kFileNotFound)},
        {"folder.sav", refused_file_text("folder.sav", kNotASaveFile)},
        {"empty.sav", refused_file_text("empty.sav", kEmptySaveFile)},
        // Repeated through the window, one byte would become the whole save.
        {"one.sav", refused_file_text("one.sav", too_small_file(1))},
        {"short.sav", refused_file_text("short.sav", too_small_file(kSmallestSave - 1))},
    };
    auto& box = rig.add("ttyUSB7");
    for (const auto& c : cases) {
        ToolResult r = rig.restore({c.arg}, "\n");
        EXPECT_EQ(r.status, 1) << c.arg;
        EXPECT_EQ(r.out, kRestoreBanner + c.message) << c.arg;
        EXPECT_EQ(r.err, "") << "refused before config.ini is even read";
    }
    EXPECT_TRUE(box.wire_log().empty());
}

// A file that is there but cannot be opened is not "not found": the reason is given.
TEST_F(Restore, FileThatCannotBeOpenedIsRefusedWithTheReason) {
    auto& box = rig.add("ttyUSB7");
    rig.write_file("locked.sav", image);
    const ToolLimits denied = opens_denied(WS_DENY_OPEN_SHIM, "locked.sav", EACCES);
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "restore");
        ToolResult r = run_tool(verify ? verify_tool() : restore_tool(), {"locked.sav"},
                                rig.dir.path(), "\n", 60, denied);
        EXPECT_EQ(r.status, verify ? 2 : 1);
        EXPECT_EQ(r.out, (verify ? kVerifyBanner : kRestoreBanner) +
                             refused_file_text("locked.sav", unopened_file("Permission denied")));
    }
    EXPECT_TRUE(box.wire_log().empty());
}

// A backup that failed or was interrupted keeps its incomplete name (or, killed while it was being
// named, the tool's own name for it): such a file may hold part of a read, and the user is told so
// before answering. Any other name gets no warning (the copies' names: SaveFiles in the unit
// tests).
TEST_F(Restore, FileNamedAsAnIncompleteBackupIsWarnedAboutBeforeThePrompt) {
    rig.add("ttyUSB7");
    const struct {
        std::string name;
        bool warned;
    } cases[] = {
        {"Wonderswan_2026-12-25_10-00-00_incomplete.sav", true},
        // Longer than the name shown, which is cut at 99 bytes.
        {std::string(120, 'W') + "_incomplete.sav", true},
        {"WONDERSWAN_2026-12-25_10-00-00_INCOMPLETE.SAV", true},
        // A browser's copy of a second download.
        {"Wonderswan_2026-12-25_10-00-00_incomplete (1).sav", true},
        // The name the tool gives a file for a moment while it names it, which a kill leaves.
        {"Wonderswan_2026-12-25_10-00-00_incomplete.0123456789abcdef.sav", true},
        {"incomplete.sav", false},
        {"Wonderswan_2026-12-25_10-00-00_incomplete (x).sav", false},
        {"Wonderswan_2026-12-25_10-00-00_incomplete.sav.bak", false},
    };
    for (const auto& [name, warned] : cases) {
        SCOPED_TRACE(name);
        rig.write_file(name, image);
        ToolResult r = rig.restore({name}, "n\n\n");
        EXPECT_EQ(r.status, 0) << r.out;
        const size_t at = r.out.find("\nGoing to write save from ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string before =
            "Firmware version: 12\n" + (warned ? "\n" + kIncompleteNameWarning : std::string());
        ASSERT_GE(at, before.size());
        EXPECT_EQ(r.out.substr(at - before.size(), before.size()), before) << r.out;
    }
}

// A file whose bytes all hold one value is a blank chip's image, no save: it is named before the
// prompt, as the backup names a read of one value. A single other byte is a save.
TEST_F(Restore, FileOfOneValueThroughoutIsWarnedAboutBeforeThePrompt) {
    rig.add("ttyUSB7");
    Bytes almost(kSaveSize, 0xFF);
    almost.back() = 0xFE;
    const struct {
        std::string name;
        Bytes content;
        std::string before;  // what is printed between the start-up and "Going to write"
    } cases[] = {
        {"erased.sav", Bytes(kSaveSize, 0xFF),
         "\n" + blank_file_warning(32768, "erased.sav", 0xFF)},
        // Mirrored through the window, an 8 KiB file of zeros is a whole save of zeros.
        {"zeros.sav", Bytes(kSmallestSave, 0x00),
         "\n" + blank_file_warning(8192, "zeros.sav", 0x00)},
        {"x_incomplete.sav", Bytes(kSaveSize, 0xFF),
         "\n" + kIncompleteNameWarning + "\n" +
             blank_file_warning(32768, "x_incomplete.sav", 0xFF)},
        {"almost.sav", almost, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.write_file(c.name, c.content);
        ToolResult r = rig.restore({c.name}, "n\n\n");
        EXPECT_EQ(r.status, 0) << r.out;
        const size_t at = r.out.find("\nGoing to write save from ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string before = "Firmware version: 12\n" + c.before;
        ASSERT_GE(at, before.size());
        EXPECT_EQ(r.out.substr(at - before.size(), before.size()), before) << r.out;
    }
}

// Several files dropped at once: which one was meant cannot be told, and none is used.
TEST_F(Restore, MoreThanOneFileIsRefusedBeforeTheDeviceIsTouched) {
    auto& box = rig.add("ttyUSB7");
    rig.write_file("a.sav", image);
    rig.write_file("b.sav", image);
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "restore");
        ToolResult r = run_tool(verify ? verify_tool() : restore_tool(), {"a.sav", "b.sav"},
                                rig.dir.path(), "y\n\n");
        EXPECT_EQ(r.status, verify ? 2 : 1);
        EXPECT_EQ(r.out, (verify ? kVerifyBanner : kRestoreBanner) + kGiveOneFile);
    }
    EXPECT_TRUE(box.wire_log().empty());
}

// A name's control characters reach the console as visible escapes: a name with a terminal's
// cursor-up and erase-line sequences would otherwise wipe the incomplete-backup warning off the
// screen before the prompt. The file keeps its name.
TEST_F(Restore, ControlCharactersOfANameAreShownAsEscapes) {
    auto& box = rig.add("ttyUSB7");
    const Bytes earlier = first_bytes(box.window(), kSaveSize);
    const std::string name = "a\x1b[1A\x1b[2K\r\n\t\x7f\xc2\x9b_incomplete.sav";
    const std::string shown = "a\\x1b[1A\\x1b[2K\\r\\n\\t\\x7f\\xc2\\x9b_incomplete.sav";
    rig.write_file(name, earlier);
    const struct {
        const char* what;
        bool verify;
        std::string arg, input;
        std::vector<std::string> lines;
    } cases[] = {
        {"restore",
         false,
         name,
         "y\n\n",
         {"\n" + kIncompleteNameWarning, "\nGoing to write save from " + shown + "...",
          "\n\nRestoring save from " + shown + "\n"}},
        {"verify",
         true,
         name,
         "\n",
         {"\nComparing the cartridge with " + shown + "\n",
          "\n\nMatch: the cartridge holds " + shown + ".\n"}},
        {"missing",
         false,
         "missing" + name,
         "\n",
         {refused_file_text("missing" + shown, kFileNotFound)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r =
            run_tool(c.verify ? verify_tool() : restore_tool(), {c.arg}, rig.dir.path(), c.input);
        for (const auto& line : c.lines) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
        }
        const bool raw = std::any_of(r.out.begin(), r.out.end(), [](char ch) {
            const unsigned char b = static_cast<unsigned char>(ch);
            return (b < 0x20 && b != '\n') || b == 0x7F;
        });
        EXPECT_FALSE(raw) << r.out;
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
    }
    EXPECT_TRUE(rig.read_bytes(name) == earlier);
}

TEST_F(Restore, WithoutAFileAsksForOneAndTouchesNoPort) {
    auto& box = rig.add("ttyUSB7");
    ToolResult r = rig.restore({}, "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              kRestoreBanner + "\n*** Please drag and drop your rom file to this program***\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(box.wire_log().empty());
}

TEST_F(Restore, DisplayNameIsTheLastPathComponent) {
    rig.add("ttyUSB7");
    mkdir((rig.dir / "saves").c_str(), 0755);
    rig.write_file("saves/game.sav", image);
    ToolResult r = rig.restore({"saves/game.sav"}, "n\n\n");
    EXPECT_NE(r.out.find("\nGoing to write save from game.sav..."), std::string::npos) << r.out;
}

TEST_F(Restore, LumaBoardStepsItsLedsAfterAcknowledgements) {
    tbsim::Options options;
    options.board = 90;
    auto& box = rig.add("ttyUSB7", options);
    rig.write_file("game.sav", image);
    ToolResult r = rig.restore({"game.sav"}, "y\n\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(first_bytes(box.window(), kSaveSize) == image);
    Texts stream = commands_from(box, "84");
    const std::string guard = first_guard(stream, 1);
    ASSERT_FALSE(guard.empty()) << "no LED step after the first frame";
    // Each frame, then the LED step it brings due: 29 masks and 27 blinks in all. The reads
    // before and after the write show nothing on the LEDs.
    Texts write{"A10000"};
    for (int chunk = 1; chunk <= 512; chunk++) {
        write.push_back("84");
        Texts led = led_commands_after(chunk, guard);
        write.insert(write.end(), led.begin(), led.end());
    }
    EXPECT_EQ(commands_from(box, "A10000"), restore_transfers(write));
}

}  // namespace
