// Campaign 4: SIGKILL at a random instant of a backup or a restore: a crash, a killed console or a
// power cut of the host, where no handler runs. Each case draws the tool, a board, whether the box
// sits on the saved port or has to be found by the scan, and the instant: a time after the start,
// a time after a chunk or frame of any transfer (the backup's two reads; the restore's safety
// backup, write and read-back), or a time after the last read's last chunk (the file being
// finished, flushed and renamed). Then the working folder: a file with an ordinary backup name
// holds the complete, exact save the cartridge held before; one under its incomplete name is a
// prefix of it; a restore that got to write a frame has its safety backup under its good name;
// config.ini is as it was or names the port the scan found; nothing else is left but the
// rewrite's config.ini.new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "campaign.h"

namespace {

// The incomplete name is taken off the finished file by moving it to a name of the tool's own
// (X_incomplete.sav becomes X_incomplete.<16 hex digits>.sav) and removing it there: a kill
// between the two leaves that name on the file instead of the incomplete one. The incomplete name
// the own name was made from, or "" for another name.
std::string incomplete_of_own(const std::string& name) {
    const std::size_t tail = 21;  // a dot, 16 hex digits, ".sav"
    if (name.size() <= tail || name[name.size() - tail] != '.' ||
        name.compare(name.size() - 4, 4, ".sav") != 0 ||
        !std::all_of(name.end() - 20, name.end() - 4,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return "";
    }
    return name.substr(0, name.size() - tail) + ".sav";
}

bool same_inode(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

enum class Moment { AfterStart, AtChunk, AfterLastChunk };

struct Plan {
    bool restore = false;
    int board = 1;
    int device = 7;       // index of the box's port
    bool config = false;  // config.ini names the box's port; else the scan finds it
    Moment moment = Moment::AfterStart;
    int at = 0;                 // chunk or frame count within the transfer
    int transfer = 0;           // AtChunk: the transfer (0-based)
    size_t last_chunks = 1024;  // AfterLastChunk: the chunks streamed by then (1536: the restore's
                                // read-back too)
    int delay_us = 0;           // after the start, the chunk or the last chunk

    std::string describe() const {
        std::ostringstream s;
        s << (restore ? "restore" : "backup") << ", board " << board << ", box on "
          << port_name(device) << (config ? " named by config.ini" : " found by the scan")
          << ", SIGKILL ";
        switch (moment) {
            case Moment::AfterStart:
                s << delay_us / 1000 << " ms after the start";
                break;
            case Moment::AtChunk:
                s << delay_us << " us after " << (restore && transfer == 2 ? "frame " : "chunk ")
                  << at << " of transfer " << transfer;
                break;
            case Moment::AfterLastChunk:
                s << delay_us << " us after chunk " << last_chunks;
                break;
        }
        return s.str();
    }
};

Plan draw(std::mt19937_64& rng) {
    Plan p;
    p.restore = chance(rng, 0.4);
    p.board = one_of(rng, std::vector<int>{1, 4, 5, 37, 90, 101});
    p.config = chance(rng, 0.5);
    p.device = p.config ? pick(rng, 0, 29) : one_of(rng, std::vector<int>{7, 2, 15, 25});
    int roll = pick(rng, 0, 99);
    if (roll < 30) {
        p.moment = Moment::AfterStart;
        p.delay_us = pick(rng, 0, board_info(p.board).switches_power ? 1500 : 800) * 1000;
    } else if (roll < 65) {
        p.moment = Moment::AtChunk;
        p.at = pick(rng, 0, 511);
        p.transfer = pick(rng, 0, p.restore ? 3 : 1);
        p.delay_us = pick(rng, 0, 2000);
    } else {
        // The closing steps take a few milliseconds, the flush to the disk most of them.
        p.moment = Moment::AfterLastChunk;
        p.last_chunks = p.restore && chance(rng, 0.5) ? 1536 : 1024;
        p.delay_us = pick(rng, 0, 15000);
    }
    return p;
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
    auto& box = rig.add(port_name(p.device), options);
    const std::string config_before =
        p.config ? std::to_string(p.device + 1) + "\n1000000\n" : std::string();
    if (p.config) {
        rig.write_file("config.ini", config_before);
    }
    const Bytes window = first_bytes(box.window(), kSaveSize);
    if (p.restore) {
        rig.write_file("game.sav", pattern_image(kSaveSize, static_cast<uint32_t>(rng())));
    }

    // No key is sent for the final wait: the tool waits there, so the kill always finds it
    // running.
    ToolProcess tool(p.restore ? restore_tool() : backup_tool(),
                     p.restore ? Texts{"game.sav"} : Texts{}, rig.dir.path());
    if (p.restore) {
        tool.send("y\n");
    }
    switch (p.moment) {
        case Moment::AfterStart:
            break;
        case Moment::AtChunk:
            ASSERT_TRUE(tbsim::wait_until(
                [&] { return done_in_transfer(box, p.restore, p.transfer) >= p.at; }, 30));
            break;
        case Moment::AfterLastChunk:
            // The backup's file is finished after its second read; the restore's safety backup
            // after its second read too, before the write and the read-back.
            ASSERT_TRUE(tbsim::wait_until([&] { return box.chunks_sent() >= p.last_chunks; }, 30));
            break;
    }
    usleep(static_cast<useconds_t>(p.delay_us));
    ASSERT_EQ(kill(tool.pid(), SIGKILL), 0);
    ToolResult r = tool.wait(10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, -SIGKILL) << "ended by itself:\n" << r.out;

    // config.ini as it was (absent when there was none) or naming the port the scan found. A
    // kill during the rewrite after a scan may leave its temporary file, which the next run
    // removes before it writes (the bad-input campaign's leftover config.ini.new).
    const std::string after = rig.has_file("config.ini") ? rig.read_text("config.ini") : "";
    EXPECT_TRUE(after == config_before ||
                (!p.config && after == std::to_string(p.device + 1) + "\n1000000\n"))
        << "config.ini holds:\n"
        << after;
    for (const auto& entry : rig.files("")) {
        if (entry == "dev" || entry == "config.ini") {
            continue;
        }
        if (entry == "config.ini.new") {
            EXPECT_FALSE(p.config) << "config.ini.new where no scan ran";
            continue;
        }
        if (p.restore && entry == "game.sav") {
            continue;
        }
        ASSERT_EQ(entry.rfind("Wonderswan_", 0), 0u) << "left in the working folder: " << entry;
        EXPECT_EQ(entry.find("_before_restore") != std::string::npos, p.restore) << entry;
        const Bytes file = rig.read_bytes(entry);
        if (good_backup_name(entry) == entry) {
            EXPECT_TRUE(file == window) << entry << " has an ordinary backup name and holds "
                                        << file.size() << " bytes that are not the whole save";
        } else {
            EXPECT_LE(file.size(), kSaveSize) << entry;
            EXPECT_TRUE(file == first_bytes(window, file.size()))
                << entry << ": the bytes kept are not the device's";
        }
    }
    // The good name is a second link to the file the tool holds open, and the incomplete name is
    // then moved to the tool's own name and removed there: a kill between two of these leaves the
    // good name with the incomplete name, or with the own name, on the one whole file. Nothing
    // else can be left: the own name alone, or beside the incomplete one, only on a system
    // without a link to the open file, which these machines have.
    const Texts names = rig.files("Wonderswan_");
    std::string good, incomplete, own;
    for (const auto& n : names) {
        if (!incomplete_of_own(n).empty()) {
            EXPECT_TRUE(own.empty()) << testing::PrintToString(names);
            own = n;
        } else if (good_backup_name(n) == n) {
            EXPECT_TRUE(good.empty()) << testing::PrintToString(names);
            good = n;
        } else {
            EXPECT_TRUE(incomplete.empty()) << testing::PrintToString(names);
            incomplete = n;
        }
    }
    if (!own.empty()) {
        EXPECT_TRUE(incomplete.empty() && !good.empty() &&
                    good_backup_name(incomplete_of_own(own)) == good &&
                    same_inode(rig.dir / own, rig.dir / good))
            << testing::PrintToString(names);
    }
    if (!good.empty() && !incomplete.empty()) {
        EXPECT_TRUE(good_backup_name(incomplete) == good &&
                    same_inode(rig.dir / incomplete, rig.dir / good))
            << testing::PrintToString(names);
    }
    if (p.restore && box.frames_received() > 0) {
        EXPECT_FALSE(good.empty()) << "a frame was written before the earlier save was kept";
    }
}

class Kill : public ::testing::TestWithParam<int> {};

TEST_P(Kill, LeavesNoWrongBackupUnderAGoodName) {
    run_shard("kill", 96, GetParam(), run_case);
}

INSTANTIATE_TEST_SUITE_P(Shard, Kill, ::testing::Range(0, kShards));

}  // namespace
