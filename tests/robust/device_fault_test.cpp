// Campaign 1: device faults. Each case draws a tool (backup, restore, or verify against a file or
// against a second read), a board, where the box sits and what config.ini says, a few faults a
// working box may show (chunks in pieces, late first chunk, latency, paced wire, strays before an
// acknowledgement, a link left at 1 700 000, a revision reply missed once or late, garbled or
// missing replies to the queries whose replies are only kept, stray bytes in the pause after
// 0x80 or at the restore's prompt) and at most one that breaks a transfer, in any of the run's
// transfers (the backup's two reads; the restore's two reads of its safety backup, its write and
// its read-back; the verify's one or two reads): strays in the stream or after a stop byte, a
// byte misread in one read, silence, hang-up after or inside a chunk or frame, the reader
// unplugged at a random instant, missing or wrong acknowledgements, a chip that acknowledges
// frames and keeps nothing or a byte wrong, a port that is no TarsellBox, a box left fast on a
// port other than the saved one. Then it checks invariants 1-5: the outcome the fault calls for,
// and never a wrong file or memory reported complete, a file under a good name that two agreeing
// reads did not give, a frame written before the earlier save was kept, nor a Match that is not
// one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "campaign.h"

namespace {

enum class Tool { Backup, Restore, Verify };

enum class Fatal {
    None,
    StrayInStream,
    StrayAfterStop,
    Silence,
    HangUpAfter,
    HangUpInside,
    Unplug,
    NoAck,
    WrongAck,
    NotADevice,
    FastElsewhere,
    ReadsDiffer,
    ChipKeepsNothing,
    ChipKeepsWrong
};

const char* fatal_name(Fatal f) {
    switch (f) {
        case Fatal::None:
            return "none";
        case Fatal::StrayInStream:
            return "stray byte in the stream";
        case Fatal::StrayAfterStop:
            return "stray byte after the stop byte";
        case Fatal::Silence:
            return "silence";
        case Fatal::HangUpAfter:
            return "hang-up after";
        case Fatal::HangUpInside:
            return "hang-up inside";
        case Fatal::Unplug:
            return "unplugged";
        case Fatal::NoAck:
            return "no acknowledgement after";
        case Fatal::WrongAck:
            return "wrong acknowledgement after";
        case Fatal::NotADevice:
            return "not a TarsellBox";
        case Fatal::ReadsDiffer:
            return "a byte misread in chunk";
        case Fatal::ChipKeepsNothing:
            return "a chip that keeps no frame";
        case Fatal::ChipKeepsWrong:
            return "a chip that keeps a byte wrong";
        default:
            return "left fast on another port";
    }
}

struct Plan {
    Tool tool = Tool::Backup;
    bool restore = false;
    bool verify_file = false;  // the verify compares with game.sav, else reads twice
    bool verify_same = false;  // game.sav holds what the box holds
    int board = 1;
    int device = 7;           // index of the box's port
    int saved = 7;            // index config.ini names (7 without the file)
    bool config = false;      // config.ini present
    bool mute_saved = false;  // a port that never answers on the saved index
    tbsim::Options options;
    Fatal fatal = Fatal::None;
    int transfer = 0;       // the run's transfer (0-based) where the fatal fault strikes
    int at = 0;             // chunk or frame count within it where the fatal fault strikes
    int unplug_ms = -1;     // Unplug: ms after the start, or -1 for one of these:
    std::string unplug_at;  // right after the start-up command of this text, or when empty at
                            // chunk or frame `at`

    std::string describe() const {
        const auto& f = options.faults;
        std::ostringstream s;
        s << (restore                ? "restore"
              : tool == Tool::Backup ? "backup"
              : verify_file          ? (verify_same ? "verify, same file" : "verify, other file")
                                     : "verify, two reads")
          << ", board " << board << ", box on " << port_name(device)
          << (config ? ", config.ini names " + port_name(saved) : "")
          << (mute_saved ? ", silent port on the saved index" : "")
          << "; fault: " << fatal_name(fatal) << " " << at << " of transfer " << transfer
          << " (unplug " << unplug_ms << " ms, at \"" << unplug_at << "\")"
          << "; split " << f.split_chunks << "/" << f.split_delay_us << " us, first chunk +"
          << f.first_chunk_delay_ms << " ms, latency " << options.latency_us << " us, paced "
          << options.wire_timing << ", strays before ack " << f.stray_before_ack << ", start speed "
          << options.initial_speed << ", powered " << options.cart_powered << ", query replies "
          << f.query_reply_garbage << " on \"" << f.garbled_queries << "\" after \""
          << f.garble_after << "\", mode reply " << f.cart_mode_reply << ", revision silent "
          << f.revision_silent << " late " << f.revision_late_ms << " ms, strays " << f.stray_count
          << " after \"" << f.stray_after << "\" #" << f.stray_nth << " +" << f.stray_delay_ms
          << " ms, hang-up inside after " << f.hangup_inside_bytes << " bytes";
        return s.str();
    }
};

Plan draw(std::mt19937_64& rng) {
    Plan p;
    p.tool = one_of(rng, std::vector<Tool>{Tool::Backup, Tool::Backup, Tool::Restore, Tool::Restore,
                                           Tool::Verify});
    p.restore = p.tool == Tool::Restore;
    p.verify_file = p.tool == Tool::Verify && chance(rng, 0.7);
    p.verify_same = p.verify_file && chance(rng, 0.6);
    p.board = one_of(rng, std::vector<int>{1, 2, 4, 5, 37, 89, 90, 100, 101, 3, 150});
    auto& o = p.options;
    auto& f = o.faults;
    o.board = p.board;
    o.firmware = pick(rng, 0, 255);
    f.seed = static_cast<uint32_t>(rng());

    int place = pick(rng, 0, 9);
    if (place >= 6) {
        p.device = pick(rng, 0, 29);
    }
    if (place == 6 || place == 7) {
        p.config = true;
        p.saved = p.device;
    } else if (place == 9 && p.device != 7) {
        p.mute_saved = true;
    }

    if (chance(rng, 0.4)) {
        f.split_chunks = pick(rng, 2, 8);
        f.split_delay_us = pick(rng, 0, 300);
    }
    if (chance(rng, 0.2)) {
        f.first_chunk_delay_ms = pick(rng, 1, 300);
    }
    if (chance(rng, 0.3)) {
        o.latency_us = static_cast<unsigned>(pick(rng, 0, 1500));
    }
    o.wire_timing = chance(rng, 0.25);
    if (p.restore && chance(rng, 0.3)) {
        f.stray_before_ack = pick(rng, 1, 6);
    }
    if (board_info(p.board).switches_power && chance(rng, 0.3)) {
        o.cart_powered = true;
    }
    // A board left at 1 700 000 by an earlier run is found again on the saved port only.
    if (board_info(p.board).high_speed && p.device == p.saved && chance(rng, 0.3)) {
        o.initial_speed = 1700000;
    }
    // Replies of 0 or garbage to the revision and firmware queries. Only on boards that do not
    // switch cartridge power: a board 5-89 taken for another never gets its cartridge powered,
    // and then serves 0xFF and drops writes, which no host can tell from an erased save (see
    // docs/reliability.md).
    if (!board_info(p.board).switches_power && chance(rng, 0.15)) {
        f.query_reply_garbage = pick(rng, 1, 3);
        // A revision code of 0, or none, ends the start-up before any transfer (a start-up test
        // of its own shows it): those replies go to the firmware-version query alone.
        if (f.query_reply_garbage != 1) {
            f.garbled_queries = "V";
        }
    } else if (chance(rng, 0.1)) {
        // The second cartridge-mode query's reply is only kept; the power-state query's is
        // garbled only on a slot powered already, which a wrong "unpowered" can only power again.
        f.query_reply_garbage = pick(rng, 1, 3);
        f.garble_after = "3";
        f.garbled_queries = o.cart_powered ? "C]" : "C";
    }
    // A board-revision reply missed once, or come just past the query's time-out: asked again,
    // the board is served like any other.
    if (chance(rng, 0.1)) {
        f.revision_silent = 1;
    } else if (chance(rng, 0.1)) {
        f.revision_late_ms = pick(rng, 260, 400);
    }
    // Stray bytes where no transfer runs: in the pause after 0x80, which for the restore goes on
    // while it waits at its prompt. Early in the pause, so that a loaded machine cannot move them
    // past the purge before the transfer (there they would shift the image, loudly).
    if (chance(rng, 0.15)) {
        f.stray_after = "80";
        f.stray_count = pick(rng, 1, 3);
        f.stray_delay_ms = pick(rng, 0, 100);
    }

    int roll = pick(rng, 0, 99);
    if (roll >= 25) {
        std::vector<Fatal> kinds{Fatal::StrayInStream, Fatal::Silence,    Fatal::HangUpAfter,
                                 Fatal::HangUpInside,  Fatal::Unplug,     Fatal::Unplug,
                                 Fatal::Unplug,        Fatal::NotADevice, Fatal::FastElsewhere,
                                 Fatal::StrayAfterStop};
        if (p.restore) {
            kinds.insert(kinds.end(), {Fatal::NoAck, Fatal::WrongAck, Fatal::ReadsDiffer,
                                       Fatal::ChipKeepsNothing, Fatal::ChipKeepsWrong});
        } else if (!p.verify_file) {
            // A misread against a file is a true mismatch of what was read: the verify's own
            // campaign cases check that one.
            kinds.push_back(Fatal::ReadsDiffer);
        }
        p.fatal = one_of(rng, kinds);
    }
    p.at = pick(rng, 0, 511);
    // The transfer it strikes in: the restore's frames are its third (2); its reads the others.
    const int transfers = p.restore ? 4 : p.verify_file ? 1 : 2;
    p.transfer = pick(rng, 0, transfers - 1);
    const bool frame_fault = p.fatal == Fatal::NoAck || p.fatal == Fatal::WrongAck ||
                             p.fatal == Fatal::ChipKeepsNothing || p.fatal == Fatal::ChipKeepsWrong;
    const bool read_fault = p.fatal == Fatal::StrayInStream || p.fatal == Fatal::ReadsDiffer;
    if (p.restore && frame_fault) {
        p.transfer = 2;
    } else if (p.restore && read_fault && p.transfer == 2) {
        p.transfer = one_of(rng, std::vector<int>{0, 1, 3});
    }
    f.fault_transfer = p.transfer;
    switch (p.fatal) {
        case Fatal::StrayInStream:
            f.stray_in_stream_after_chunk = p.at;
            break;
        case Fatal::Silence:
            f.silence_after_chunks = p.at;
            break;
        case Fatal::HangUpAfter:
            f.hangup_after_chunks = p.at;
            break;
        case Fatal::HangUpInside:
            f.hangup_inside = p.at;
            f.hangup_inside_bytes = pick(rng, 0, 63);
            break;
        case Fatal::StrayAfterStop:
            // The discovery's probe and the start-up send a stop byte each: the third ends the
            // first read, and each later read's stop byte is one more.
            f.stray_after = "0";
            f.stray_nth = 3 + (p.transfer == 3 ? 2 : p.transfer);
            f.stray_count = pick(rng, 1, 3);
            f.stray_delay_ms = pick(rng, 0, 20);
            break;
        case Fatal::NoAck:
            f.no_ack_after_frames = p.at;
            break;
        case Fatal::WrongAck:
            f.wrong_ack_after_frames = p.at;
            break;
        case Fatal::Unplug: {
            int mode = pick(rng, 0, 3);
            if (mode == 0) {
                p.unplug_ms = pick(rng, 0, 1500);
            } else if (mode <= 2) {
                // The start-up commands this board gets, each the start of a different wait.
                std::vector<std::string> steps{"h", "V", "3", "80"};
                if (board_info(p.board).high_speed) {
                    steps.push_back(">");
                }
                if (board_info(p.board).switches_power) {
                    steps.push_back("]");
                }
                p.unplug_at = one_of(rng, steps);
            }
            break;
        }
        case Fatal::NotADevice:
            f.cart_mode_reply = one_of(rng, std::vector<int>{-1, 0, 3, 255});
            break;
        case Fatal::ReadsDiffer:
            // Reads are counted apart from the write: the restore's read-back is its third.
            f.flip_in_read = p.transfer == 3 ? 2 : p.transfer;
            f.flip_address = 0x10000u + static_cast<uint32_t>(p.at * 64 + pick(rng, 0, 63));
            break;
        case Fatal::ChipKeepsNothing:
            f.writes_lost = true;
            break;
        case Fatal::ChipKeepsWrong:
            f.write_flip_address = 0x10000u + static_cast<uint32_t>(pick(rng, 0, 32767));
            break;
        case Fatal::FastElsewhere:
            o.initial_speed = 1700000;
            p.mute_saved = false;
            if (p.device == p.saved) {
                p.device = (p.saved + 1 + pick(rng, 0, 28)) % 30;
            }
            break;
        default:
            break;
    }
    return p;
}

// Text from the first occurrence of marker on.
std::string from(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    return at == std::string::npos ? "" : text.substr(at);
}

void expect_prefix(const std::string& out, const std::string& full) {
    EXPECT_EQ(full.compare(0, out.size(), out), 0)
        << "printed what a run without faults would not:\n"
        << out;
}

// A case's working folder as the plan lays it out, and what was there before the tool ran.
struct Scene {
    ToolRig rig;
    tbsim::TarsellBox* box = nullptr;
    std::set<int> linked;       // indexes with a box behind them, answering or not
    std::string config_before;  // "" without config.ini
    Bytes image;                // the restore file
    Bytes before;               // the box's save memory before the run
};

void lay_out(const Plan& p, std::mt19937_64& rng, Scene& s) {
    s.box = &s.rig.add(port_name(p.device), p.options);
    s.linked = {p.device};
    if (p.mute_saved) {
        s.rig.add_silent(port_name(p.saved));
        s.linked.insert(p.saved);
    }
    if (p.config) {
        s.config_before = std::to_string(p.saved + 1) + "\n1000000\n";
        s.rig.write_file("config.ini", s.config_before);
    }
    s.image = pattern_image(kSaveSize, static_cast<uint32_t>(rng()));
    s.before = first_bytes(s.box->window(), kSaveSize);
    if (p.restore || p.verify_file) {
        s.rig.write_file("game.sav", p.verify_same ? s.before : s.image);
    }
}

// Runs the tool while the plan's fatal fault strikes. A device stuck for good is left with
// Ctrl+C, as a user would (*interrupted is then set); an unplugged one must end the tool by
// itself.
void run_through_fault(const Plan& p, Scene& s, ToolResult* r, bool* interrupted) {
    tbsim::TarsellBox& box = *s.box;
    ToolProcess tool(p.restore                ? restore_tool()
                     : p.tool == Tool::Backup ? backup_tool()
                                              : verify_tool(),
                     p.restore || p.verify_file ? std::vector<std::string>{"game.sav"}
                                                : std::vector<std::string>{},
                     s.rig.dir.path());
    tool.send(p.restore ? "y\n\n" : "\n");
    tool.close_input();

    // Chunks or frames done in the transfer the fault strikes in, once it has begun.
    const bool writing = p.restore && p.transfer == 2;
    auto done = [&] { return done_in_transfer(box, p.restore, p.transfer); };
    switch (p.fatal) {
        case Fatal::Silence:
        case Fatal::NoAck:
        case Fatal::WrongAck: {
            // Stuck for good: the tool waits for the device, as it should, until Ctrl+C. The frame
            // that gets no answer is received; the chunk that does not come is not counted.
            const long reached = p.at + (writing ? 1 : 0);
            ASSERT_TRUE(tbsim::wait_until([&] { return done() >= reached; }, 30));
            usleep(300 * 1000);
            tool.interrupt();
            *r = tool.wait(10);
            *interrupted = true;
            EXPECT_LT(r->ended_at - tool.interrupted_at(), 2.0) << "Ctrl+C took too long";
            break;
        }
        case Fatal::Unplug: {
            if (p.unplug_ms >= 0) {
                usleep(static_cast<useconds_t>(p.unplug_ms) * 1000);
            } else if (!p.unplug_at.empty()) {
                tbsim::wait_until(
                    [&] {
                        auto c = command_texts(box);
                        return std::find(c.begin(), c.end(), p.unplug_at) != c.end();
                    },
                    30);
            } else {
                tbsim::wait_until([&] { return done() >= p.at; }, 30);
            }
            // An unplugged reader's device node goes away with it. Without this the freed
            // pseudo-terminal number could be taken by another test's box before the tool
            // reopens the port, and the tool would find that box behind the old name.
            std::remove((s.rig.dir / ("dev/" + port_name(p.device))).c_str());
            box.hang_up();
            double unplugged = now_seconds();
            *r = tool.wait(20);
            EXPECT_LT(r->ended_at - unplugged, 2.0) << "still running 2 s after the unplug";
            break;
        }
        default:
            *r = tool.wait(30);
    }
}

// Invariants 1, 2 and 5: never a wrong file or memory reported complete, nor a wrong Match.
void expect_transfer_invariant(const Plan& p, const Scene& s, const ToolResult& r,
                               bool interrupted) {
    if (p.tool == Tool::Verify) {
        const Bytes file = s.rig.read_bytes("game.sav");
        expect_verify_invariant(r, *s.box, p.verify_file ? &file : nullptr, interrupted);
        return;
    }
    // A stray byte shifts what follows it in the first read's file, a misread byte is wrong
    // there; the tool calls the file incomplete.
    size_t trusted = kSaveSize;
    if (p.transfer == 0 && p.fatal == Fatal::StrayInStream) {
        trusted = 64 * (static_cast<size_t>(p.at) + 1);
    } else if (p.transfer == 0 && p.fatal == Fatal::ReadsDiffer) {
        trusted = p.options.faults.flip_address - 0x10000u;
    }
    if (p.restore) {
        const bool chip_keeps =
            p.fatal != Fatal::ChipKeepsNothing && p.fatal != Fatal::ChipKeepsWrong;
        expect_restore_invariant(r, s.rig, *s.box, s.image, s.before, interrupted, chip_keeps,
                                 trusted);
        return;
    }
    expect_backup_invariant(r, s.rig, *s.box, interrupted, trusted);
}

// The closing lines of a run that a transfer's failure ended, given the verify's text for it
// (failure): the backup names the file that keeps what came; the restore adds, while keeping
// the earlier save, that nothing was written, and after it, where that save is.
std::string failure_end(const Plan& p, const std::string& failure, const std::string& name) {
    if (p.tool == Tool::Verify) {
        return failure;
    }
    // After the second read failed, the file holds the whole first read, unchecked.
    const std::string file =
        p.transfer == 1 ? unchecked_read_line(name) : name + " is incomplete.\n";
    if (!p.restore) {
        return failure + file;
    }
    if (p.transfer <= 1) {
        return failure + file + kNothingWritten;
    }
    return failure + (p.transfer == 3 ? kReadBackUnchecked : "") + earlier_save_line(name);
}

// Invariant 3: the outcome the fault calls for. Returns whether the tool found the device.
bool expect_outcome(const Plan& p, const Scene& s, const ToolResult& r, const std::string& name) {
    const bool completed = r.out.find("Completed") != std::string::npos;
    const bool verify = p.tool == Tool::Verify;
    // The status of a run that the fault ended: the verify's "could not compare" is 2.
    const int failed = verify ? 2 : 1;
    const bool garbled = p.options.faults.query_reply_garbage != 0;
    const std::string banner = p.restore                ? kRestoreBanner
                               : p.tool == Tool::Backup ? kBackupBanner
                                                        : kVerifyBanner;
    const std::string normal =
        banner + discovery_lines(p.saved, p.device, s.linked) +
        (p.restore ? from(restore_text(p.device + 1, p.board, p.options.firmware, "game.sav",
                                       kept_save_name(r.out)),
                          "Connected")
         : verify
             ? start_up_text(p.device + 1, p.board, p.options.firmware)
             : from(backup_text(p.device + 1, p.board, p.options.firmware, name), "Connected"));
    const std::string tail_marker = p.restore ? "\nGoing to write" : "\nBacking up";
    const std::string extra = "\n\nThe device sent more data than the save memory holds.\n";
    switch (p.fatal) {
        case Fatal::None:
            if (verify) {
                const bool differs = p.verify_file && !p.verify_same;
                EXPECT_EQ(r.status, differs ? 1 : 0) << r.out;
                if (!garbled) {
                    EXPECT_EQ(r.out.compare(0, normal.size(), normal), 0) << r.out;
                }
            } else {
                EXPECT_EQ(r.status, 0) << r.out;
                if (garbled) {
                    EXPECT_EQ(from(r.out, tail_marker), from(normal, tail_marker));
                } else {
                    EXPECT_EQ(r.out, normal);
                }
            }
            EXPECT_EQ(r.err, p.config ? "" : kConfigNotFound);
            return true;
        case Fatal::StrayInStream:
            EXPECT_EQ(r.status, failed);
            EXPECT_NE(r.out.find(failure_end(p, extra, name)), std::string::npos) << r.out;
            return true;
        case Fatal::ReadsDiffer:
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(kVerifyMismatchLead), std::string::npos) << r.out;
            if (p.restore && p.transfer == 3) {
                EXPECT_NE(r.out.find("The cartridge does not hold the restored save. Its earlier "
                                     "save is in " +
                                     name + ".\n"),
                          std::string::npos)
                    << r.out;
            } else if (!verify) {
                EXPECT_NE(
                    r.out.find("The two reads differ: clean the cartridge's contacts and back "
                               "up again.\nThe first read is in " +
                               name + ".\n" + (p.restore ? kNothingWritten : "")),
                    std::string::npos)
                    << r.out;
                EXPECT_NE(good_backup_name(name), name) << "reads that differ under a good name";
            }
            if (p.restore) {
                EXPECT_EQ(s.box->frames_received(), p.transfer == 3 ? 512u : 0u);
            }
            return true;
        case Fatal::ChipKeepsNothing:
        case Fatal::ChipKeepsWrong:
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("The cartridge does not hold the restored save. Its earlier save "
                                 "is in " +
                                 name + ".\n"),
                      std::string::npos)
                << r.out;
            return true;
        case Fatal::StrayAfterStop:
            // Bytes after the stop byte are more than the save holds; they may come too late
            // for the tool to see them.
            if (r.out.find(extra) != std::string::npos) {
                EXPECT_EQ(r.status, failed);
            } else {
                EXPECT_TRUE(completed || r.status != failed) << r.out;
            }
            return true;
        case Fatal::HangUpAfter:
        case Fatal::HangUpInside: {
            EXPECT_EQ(r.status, failed);
            const std::string failure =
                p.restore && p.transfer == 2
                    ? "\n\nThe device was disconnected after " + std::to_string(64 * p.at) +
                          " of 32768 bytes.\nThe save on the cartridge is incomplete.\n"
                    : "\n\nThe device was disconnected.\n";
            EXPECT_NE(r.out.find(failure_end(p, failure, name)), std::string::npos) << r.out;
            return true;
        }
        case Fatal::Silence:
        case Fatal::NoAck:
        case Fatal::WrongAck:
            EXPECT_FALSE(completed);
            if (!garbled && verify) {
                EXPECT_EQ(r.out.compare(0, normal.size(), normal), 0) << r.out;
            } else if (!garbled) {
                expect_prefix(r.out, normal);
            }
            if (p.restore) {
                const size_t stored = p.transfer == 2 ? static_cast<size_t>(p.at) +
                                                            (p.fatal == Fatal::Silence ? 0 : 1)
                                      : p.transfer == 3 ? 512
                                                        : 0;
                EXPECT_EQ(s.box->frames_stored(), stored);
            }
            return true;
        case Fatal::Unplug:
            // The verify's ends that compared are checked by invariant 5.
            if (!completed && (verify ? r.status == 2 : true)) {
                EXPECT_EQ(r.status, failed) << r.out;
                bool told = r.out.find(kNoDevice) != std::string::npos ||
                            r.out.find("The device was disconnected") != std::string::npos;
                EXPECT_TRUE(told) << "no word of the unplugged device:\n" << r.out;
            }
            return false;
        case Fatal::NotADevice:
        case Fatal::FastElsewhere:
            EXPECT_EQ(r.status, failed);
            EXPECT_NE(r.out.find(kNoDevice), std::string::npos) << r.out;
            EXPECT_TRUE(no_transfer_sent(*s.box));
            EXPECT_TRUE(name.empty()) << "a backup file without a device";
            return false;
    }
    return false;
}

// Invariant 4: config.ini as it was, or the numbers of the port the scan found; and nothing else
// left in the working folder.
void expect_folder(const Plan& p, const Scene& s, bool found, const std::string& name) {
    const std::string found_config = std::to_string(p.device + 1) + "\n1000000\n";
    const bool scanned = p.device != p.saved;
    std::string config_after = s.rig.has_file("config.ini") ? s.rig.read_text("config.ini") : "";
    if (p.fatal == Fatal::Unplug) {
        EXPECT_TRUE(config_after == s.config_before || (scanned && config_after == found_config))
            << config_after;
    } else {
        EXPECT_EQ(config_after, found && scanned ? found_config : s.config_before);
    }
    for (const auto& entry : s.rig.files("")) {
        bool expected = entry == "dev" || entry == "config.ini" || entry == name ||
                        ((p.restore || p.verify_file) && entry == "game.sav");
        EXPECT_TRUE(expected) << "left in the working folder: " << entry;
    }
}

void run_case(const CaseId& id) {
    std::mt19937_64 rng = case_rng(id);
    Plan p = draw(rng);
    SCOPED_TRACE(id.replay() + "\n" + p.describe());
    std::printf("[case %d] %s\n", id.index, p.describe().c_str());

    Scene s;
    lay_out(p, rng, s);
    ToolResult r;
    bool interrupted = false;
    run_through_fault(p, s, &r, &interrupted);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    settle(*s.box);
    const std::string name = s.rig.only_backup();
    expect_transfer_invariant(p, s, r, interrupted);
    bool found = expect_outcome(p, s, r, name);
    expect_folder(p, s, found, name);
}

class DeviceFaults : public ::testing::TestWithParam<int> {};

TEST_P(DeviceFaults, InvariantsHold) {
    run_shard("device-faults", 240, GetParam(), run_case);
}

INSTANTIATE_TEST_SUITE_P(Shard, DeviceFaults, ::testing::Range(0, kShards));

}  // namespace
