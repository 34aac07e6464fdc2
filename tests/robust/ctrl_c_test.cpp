// Campaign 2: Ctrl+C at a random instant. Each case draws a board, a tool (backup, restore, or
// verify against the save the cartridge holds), now and then a fault the tools live through (a
// board-revision reply missed once or late, stray bytes in the pause after 0x80), and one of: a
// run interrupted a random time after the start, after a random chunk or frame of any of its
// transfers (the backup's two reads, the restore's safety backup, write and read-back), or in the
// pause after the 0x80 that precedes a later transfer, a LUMA
// transfer interrupted a random time after one of its LED steps began (so that Ctrl+C often
// comes while the main flow is inside an LED command), or one of the waits for the user (the
// confirmation, the oversized-file warning, the final key wait, the drag-and-drop message, the
// refused file, the no-device message). Every case checks: exit status 0 within 2 s, nothing
// printed but what a run without Ctrl+C prints up to there (nothing at all at a prompt), every
// command on the wire whole with the stop byte after the last one, and the file or the memory
// never holding other bytes than the device's or the file's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "campaign.h"

namespace {

enum class Moment { AfterStart, AtChunk, InPause, InLedStep, Prompt };
enum class Prompt { Confirm, Oversized, FinalKey, NoFile, Refused, NoDevice };

const char* prompt_name(Prompt p) {
    switch (p) {
        case Prompt::Confirm:
            return "confirmation";
        case Prompt::Oversized:
            return "oversized-file warning";
        case Prompt::FinalKey:
            return "final key wait";
        case Prompt::NoFile:
            return "drag-and-drop message";
        case Prompt::Refused:
            return "refused file";
        default:
            return "no-device message";
    }
}

enum class Tool { Backup, Restore, Verify };

struct Plan {
    Tool tool = Tool::Backup;
    bool restore = false;
    int revision_silent = 0;
    int revision_late_ms = 0;
    int strays_after_80 = 0;
    int board = 1;
    Moment moment = Moment::AfterStart;
    Prompt prompt = Prompt::Confirm;
    int delay_us = 0;  // after the start, or after the chunk, frame, 0x80 or LED step
    int at = 0;        // chunk or frame count, or LED step (1-28)
    int transfer = 0;  // AtChunk: the transfer (0-based); InPause: the one the pause precedes

    std::string describe() const {
        std::ostringstream s;
        s << (restore                ? "restore"
              : tool == Tool::Verify ? "verify"
                                     : "backup")
          << ", board " << board << " (revision silent " << revision_silent << ", late "
          << revision_late_ms << " ms; strays after 0x80 " << strays_after_80 << "), Ctrl+C ";
        switch (moment) {
            case Moment::AfterStart:
                s << delay_us / 1000 << " ms after the start";
                break;
            case Moment::AtChunk:
                s << delay_us << " us after " << (restore && transfer == 2 ? "frame " : "chunk ")
                  << at << " of transfer " << transfer;
                break;
            case Moment::InPause:
                s << delay_us << " us after the 0x80 before transfer " << transfer;
                break;
            case Moment::InLedStep:
                s << delay_us << " us after LED step " << at << " began";
                break;
            case Moment::Prompt:
                s << delay_us / 1000 << " ms into the " << prompt_name(prompt);
                break;
        }
        return s.str();
    }
};

Plan draw(std::mt19937_64& rng) {
    Plan p;
    p.tool = one_of(rng, std::vector<Tool>{Tool::Backup, Tool::Backup, Tool::Restore, Tool::Restore,
                                           Tool::Verify});
    p.restore = p.tool == Tool::Restore;
    p.board = one_of(rng, std::vector<int>{1, 4, 5, 37, 90, 90, 101});
    if (chance(rng, 0.1)) {
        p.revision_silent = 1;
    } else if (chance(rng, 0.1)) {
        p.revision_late_ms = pick(rng, 260, 400);
    }
    if (chance(rng, 0.15)) {
        p.strays_after_80 = pick(rng, 1, 3);
    }
    int roll = pick(rng, 0, 99);
    if (roll < 35) {
        p.moment = Moment::AfterStart;
        // The start-up of a board that switches speed and power takes about a second.
        int span = board_info(p.board).switches_power ? 1400 : 700;
        p.delay_us = pick(rng, 0, span) * 1000;
    } else if (roll < 55) {
        p.moment = Moment::AtChunk;
        p.at = pick(rng, 0, 511);
        p.transfer = pick(rng, 0, p.restore ? 3 : p.tool == Tool::Verify ? 0 : 1);
        p.delay_us = pick(rng, 0, 2000);
    } else if (roll < 62 && p.tool != Tool::Verify) {
        p.moment = Moment::InPause;
        p.transfer = pick(rng, 1, p.restore ? 3 : 1);
        p.delay_us = pick(rng, 0, 200) * 1000;
    } else if (roll < 75) {
        p.board = 90;
        p.moment = Moment::InLedStep;
        p.at = pick(rng, 1, 28);
        // One LED step: guard, 5 ms, mask, 5 ms, guard, 5 ms, 'B' and its LED 1 ms apart.
        p.delay_us = pick(rng, 0, 17000);
    } else {
        p.moment = Moment::Prompt;
        p.prompt =
            one_of(rng, std::vector<Prompt>{Prompt::Confirm, Prompt::Confirm, Prompt::Oversized,
                                            Prompt::FinalKey, Prompt::FinalKey, Prompt::NoFile,
                                            Prompt::Refused, Prompt::NoDevice});
        p.restore = p.restore || p.prompt == Prompt::Confirm || p.prompt == Prompt::Oversized ||
                    p.prompt == Prompt::NoFile || p.prompt == Prompt::Refused;
        if (p.restore) {
            p.tool = Tool::Restore;
        }
        p.delay_us = pick(rng, 0, 100) * 1000;
    }
    return p;
}

// The text the wait for the user follows; it is on the console once the tool waits there.
std::string prompt_text(const Plan& p) {
    switch (p.prompt) {
        case Prompt::Confirm:
            return "abort.\n>";
        case Prompt::Oversized:
            return "continue the restore.\n";
        case Prompt::FinalKey:
            return p.tool == Tool::Verify ? "\nCRC32 " : "Completed";
        case Prompt::NoFile:
            return "program***\n";
        case Prompt::Refused:
            return kFileNotFound;
        default:
            return kNoDevice;
    }
}

void run_case(const CaseId& id) {
    std::mt19937_64 rng = case_rng(id);
    Plan p = draw(rng);
    SCOPED_TRACE(id.replay() + "\n" + p.describe());
    std::printf("[case %d] %s\n", id.index, p.describe().c_str());

    ToolRig rig;
    tbsim::Options options;
    options.board = p.board;
    options.faults.seed = static_cast<uint32_t>(rng());
    options.faults.revision_silent = p.revision_silent;
    options.faults.revision_late_ms = p.revision_late_ms;
    if (p.strays_after_80 > 0) {
        options.faults.stray_after = "80";
        options.faults.stray_count = p.strays_after_80;
        options.faults.stray_delay_ms = static_cast<int>(rng() % 100);
    }
    bool device = !(p.moment == Moment::Prompt && p.prompt == Prompt::NoDevice);
    auto& box = device ? rig.add("ttyUSB7", options) : rig.add_silent("ttyUSB7");
    const Bytes before = first_bytes(box.window(), 32768);
    Bytes file = pattern_image(p.prompt == Prompt::Oversized && p.moment == Moment::Prompt
                                   ? 32768 + static_cast<size_t>(pick(rng, 1, 5000))
                                   : 32768,
                               static_cast<uint32_t>(rng()));
    if (p.tool == Tool::Verify) {
        file = before;
    }
    rig.write_file("game.sav", file);
    std::vector<std::string> args;
    if (p.tool == Tool::Verify) {
        args.push_back("game.sav");
    } else if (p.restore && !(p.moment == Moment::Prompt && p.prompt == Prompt::NoFile)) {
        args.push_back(p.moment == Moment::Prompt && p.prompt == Prompt::Refused ? "gone.sav"
                                                                                 : "game.sav");
    }
    ToolProcess tool(p.restore                ? restore_tool()
                     : p.tool == Tool::Verify ? verify_tool()
                                              : backup_tool(),
                     args, rig.dir.path());
    // The confirmation is answered unless the case waits at a prompt before it; the final key
    // wait never is, so that the tool is still running whenever Ctrl+C comes.
    if (p.restore && (p.moment != Moment::Prompt || p.prompt == Prompt::FinalKey)) {
        tool.send("y\n");
    }

    std::string printed;
    switch (p.moment) {
        case Moment::AfterStart:
            // Counted from the banner, which follows the handler's installation: a Ctrl+C before
            // main has run ends any program by the signal's default action.
            ASSERT_TRUE(tool.wait_for_output("#\n", 30)) << tool.out();
            usleep(static_cast<useconds_t>(p.delay_us));
            break;
        case Moment::AtChunk:
            ASSERT_TRUE(tbsim::wait_until(
                [&] { return done_in_transfer(box, p.restore, p.transfer) >= p.at; }, 30));
            usleep(static_cast<useconds_t>(p.delay_us));
            break;
        case Moment::InPause:
            // The start-up's 0x80 is the first; the one before transfer N the (N + 1)th.
            ASSERT_TRUE(tbsim::wait_until(
                [&] {
                    const Texts c = command_texts(box);
                    return std::count(c.begin(), c.end(), "80") > p.transfer;
                },
                30));
            usleep(static_cast<useconds_t>(p.delay_us));
            break;
        case Moment::InLedStep:
            ASSERT_TRUE(tbsim::wait_until(
                [&] {
                    int masks = 0;
                    for (const auto& c : command_texts(box)) {
                        masks += c[0] == '#';
                    }
                    // Each step sends the guard twice (before the mask and before the blink),
                    // the last step only once.
                    return masks >= 2 * p.at - 1;
                },
                30));
            usleep(static_cast<useconds_t>(p.delay_us));
            break;
        case Moment::Prompt:
            ASSERT_TRUE(tool.wait_for_output(prompt_text(p), 30)) << tool.out();
            usleep(static_cast<useconds_t>(p.delay_us) + 50 * 1000);
            printed = tool.out();
            break;
    }
    tool.interrupt();
    ToolResult r = tool.wait(10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_LT(r.ended_at - tool.interrupted_at(), 2.0) << "Ctrl+C took too long";
    expect_clean_stderr(r);
    // The box reads nothing while it holds back a late reply or its strays (at most 100 ms after
    // 0x80): what came meanwhile is parsed after.
    usleep(static_cast<useconds_t>(p.revision_late_ms + (p.strays_after_80 ? 100 : 0)) * 1000);
    settle(box);

    if (p.moment == Moment::Prompt) {
        EXPECT_EQ(r.out, printed) << "printed after Ctrl+C";
    } else {
        std::string full =
            p.restore ? restore_text(8, p.board, 12, "game.sav", kept_save_name(r.out))
            : p.tool == Tool::Verify
                ? verify_match_text(8, p.board, 12, "game.sav", reference_crc32(before))
                : backup_text(8, p.board, 12, rig.only_backup());
        EXPECT_EQ(full.compare(0, r.out.size(), r.out), 0)
            << "printed what a run without Ctrl+C would not:\n"
            << r.out;
    }
    if (device) {
        expect_interrupted_wire(box, p.board);
        if (p.restore) {
            expect_restore_invariant(r, rig, box, restored_image(file), before, true);
        } else if (p.tool == Tool::Verify) {
            expect_verify_invariant(r, box, &file, true);
        } else {
            expect_backup_invariant(r, rig, box, true);
        }
    } else {
        EXPECT_TRUE(no_transfer_sent(box));
    }
    if (board_info(p.board).switches_power && !box.commands().empty() &&
        box.commands().back().text == ".") {
        EXPECT_FALSE(box.cart_powered());
    }
}

class CtrlC : public ::testing::TestWithParam<int> {};

TEST_P(CtrlC, EndsAtOnceAndCleanly) {
    run_shard("ctrl-c", 200, GetParam(), run_case);
}

INSTANTIATE_TEST_SUITE_P(Shard, CtrlC, ::testing::Range(0, kShards));

}  // namespace
