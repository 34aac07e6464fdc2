// The names a backup and a restore's safety backup leave, on the file systems collectors keep
// saves on and when the calls of the naming fail, hang or are killed: on a FUSE exFAT and a
// fusefat mount of a loop device, where there are neither hard links nor RENAME_NOREPLACE, and
// with those calls' faults put in by the LD_PRELOAD shim of naming_faults.cpp. Each run's
// message must name the file where it really is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tool_rig.h"

namespace {

// The names of a run's backup file in the working folder as letters: G its good name, I its
// incomplete name, O the tool's own name for it (I's stem, a dot, 16 hex digits, ".sav"), sorted
// as the folder lists them; "?" for a name of none of these shapes.
std::string shapes(const Texts& names, const std::string& good) {
    const std::string stem = good.substr(0, good.size() - 4);
    const std::regex own(std::regex_replace(stem, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                         "_incomplete\\.[0-9a-f]{16}\\.sav");
    std::string letters;
    for (const auto& name : names) {
        letters += name == good                       ? "G"
                   : name == stem + "_incomplete.sav" ? "I"
                   : std::regex_match(name, own)      ? "O"
                                                      : "?";
    }
    std::sort(letters.begin(), letters.end());
    return letters;
}

// The good name that the run showed in its first line about the file.
std::string good_name_shown(const std::string& out, bool restore) {
    const std::string lead =
        restore ? "Keeping the cartridge's save in " : "Backing up Wonderswan save to ";
    const size_t at = out.find(lead);
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = out.find('\n', at);
    return out.substr(at + lead.size(), end - at - lead.size());
}

// Each name of names that is an O, in place of the letter, for the expected text.
std::string own_name_in(const Texts& names, const std::string& good) {
    for (const auto& name : names) {
        if (shapes({name}, good) == "O") {
            return name;
        }
    }
    return "";
}

struct Fault {
    const char* what;
    bool no_links;      // as on FUSE exFAT and fusefat
    const char* fault;  // WS_NAMING_FAULT, "" for none
    const char* left;   // the letters of the names left
    int status;         // the backup's; a restore exits 1 where the safety backup has no good name
    // The text after the second read's bar, with {G}, {I} and {O} for the names.
    const char* said;
};

const Fault kFaults[] = {
    {"none", false, "", "G", 0, "\n\nCompleted"},
    {"no links, no RENAME_NOREPLACE", true, "", "G", 0, "\n\nCompleted"},
    {"no links, and the rename of the tool's own name fails both ways", true,
     "rename *_incomplete.????????????????.sav 5", "O", 1,
     "\n\nThe backup is complete, but it could not be renamed to {G}: Input/output error\n"
     "The backup is in {O}.\n"},
    {"the incomplete name cannot be moved aside (read-only)", false,
     "renameat2 *_incomplete.sav 30", "GI", 0,
     "\n\nThe backup is in {G}, but its name {I} could not be removed: Read-only file system\n"
     "Both names hold the same backup; {G} is the one to keep.\n\n\nCompleted"},
    {"the tool's own name cannot be removed (I/O error)", false,
     "unlink *_incomplete.????????????????.sav 5", "GO", 0,
     "\n\nThe backup is in {G}, but its name {O} could not be removed: Input/output error\n"
     "Both names hold the same backup; {G} is the one to keep.\n\n\nCompleted"},
    {"killed at the move aside", false, "renameat2 *_incomplete.sav kill", "GI", -SIGKILL, ""},
    {"killed at the removal of the tool's own name", false,
     "unlink *_incomplete.????????????????.sav kill", "GO", -SIGKILL, ""},
    {"no links, killed at the rename to the good name", true,
     "rename *_incomplete.????????????????.sav kill", "O", -SIGKILL, ""},
};

// text with {G}, {I} and {O} replaced by the names they stand for.
std::string replaced(std::string text, const std::string& good, const std::string& own) {
    const std::string incomplete = good.substr(0, good.size() - 4) + "_incomplete.sav";
    const std::pair<std::string, std::string> marks[] = {
        {"{G}", good}, {"{I}", incomplete}, {"{O}", own}};
    for (const auto& [mark, name] : marks) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), name);
            at += name.size();
        }
    }
    return text;
}

ToolLimits with_faults(const Fault& f) {
    return preloaded(WS_NAMING_FAULTS_SHIM,
                     {std::string("WS_NAMING_NO_LINKS=") + (f.no_links ? "1" : "0"),
                      std::string("WS_NAMING_FAULT=") + f.fault});
}

void PrintTo(const Fault& f, std::ostream* out) {
    *out << f.what;
}

class Naming : public ::testing::TestWithParam<Fault> {};

TEST_P(Naming, BackupLeavesTheNamesItSays) {
    const Fault& f = GetParam();
    ToolRig rig;
    rig.add("ttyUSB0");
    ToolResult r = run_tool(backup_tool(), {}, rig.dir.path(), "\n", 60, with_faults(f));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, f.status) << r.out;
    const std::string good = good_name_shown(r.out, false);
    ASSERT_FALSE(good.empty()) << r.out;
    const Texts names = rig.files("Wonderswan_");
    EXPECT_EQ(shapes(names, good), f.left) << testing::PrintToString(names);
    const std::string said = replaced(f.said, good, own_name_in(names, good));
    const size_t bar = r.out.rfind("#\n");
    ASSERT_NE(bar, std::string::npos) << r.out;
    if (f.status != -SIGKILL) {
        EXPECT_EQ(r.out.substr(bar + 1), said);
    }
    const Bytes window = first_bytes(rig.box("ttyUSB0").window(), 32768);
    for (const auto& name : names) {
        EXPECT_TRUE(rig.read_bytes(name) == window) << name << " is not the whole backup";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Naming, ::testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& param) {
                             return "Case" + std::to_string(param.index);
                         });

// The restore's safety backup meets the same: a name that cannot be removed is told and the
// restore goes on; a backup left under no good name writes nothing.
TEST(Naming, RestoreGoesOnOnlyOnceItsSafetyBackupHasItsGoodName) {
    const Fault* chosen[] = {&kFaults[1], &kFaults[2], &kFaults[3]};
    for (const Fault* f : chosen) {
        SCOPED_TRACE(f->what);
        ToolRig rig;
        auto& box = rig.add("ttyUSB0");
        const Bytes image = pattern_image(32768, 3);
        rig.write_file("game.sav", image);
        ToolResult r =
            run_tool(restore_tool(), {"game.sav"}, rig.dir.path(), "y\n\n", 60, with_faults(*f));
        EXPECT_FALSE(r.timed_out);
        const bool kept = f->status == 0;
        EXPECT_EQ(r.status, kept ? 0 : 1) << r.out;
        const std::string good = good_name_shown(r.out, true);
        ASSERT_FALSE(good.empty()) << r.out;
        const Texts names = rig.files("Wonderswan_");
        EXPECT_EQ(shapes(names, good), f->left) << testing::PrintToString(names);
        std::string said = replaced(f->said, good, own_name_in(names, good));
        said = said.substr(0, said.find("\n\n\nCompleted"));
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        EXPECT_EQ(box.frames_received() > 0, kept);
        EXPECT_EQ(r.out.find("Nothing was written to the cartridge.") != std::string::npos, !kept);
        EXPECT_EQ(r.out.find("\n\nCompleted") != std::string::npos, kept);
    }
}

// A naming that hangs (a network or FUSE folder that stopped answering) does not hold Ctrl+C for
// ever: the device is stopped and the cartridge powered down at once, the wait for the naming
// is bounded, and the names the backup may be under are said.
TEST(Naming, CtrlCDuringANamingThatHangsStopsTheDeviceAndSaysWhereTheBackupMayBe) {
    ToolRig rig;
    auto& box = rig.add("ttyUSB0");
    ToolProcess tool(backup_tool(), {}, rig.dir.path(),
                     with_faults({"hold", false, "linkat *.sav hold", "", 0, ""}));
    ASSERT_TRUE(tbsim::wait_until([&] { return rig.has_file("naming-held"); }, 30)) << tool.out();
    tool.interrupt(SIGINT);
    ToolResult r = tool.wait(30);
    EXPECT_FALSE(r.timed_out) << "Ctrl+C waited for the hung naming";
    EXPECT_LT(r.ended_at - tool.interrupted_at(), 15.0);
    EXPECT_EQ(r.status, 0);
    settle(box);
    const Texts commands = command_texts(box);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(Texts(commands.end() - 2, commands.end()), (Texts{"0", "."}));
    EXPECT_FALSE(box.cart_powered());
    const std::string good = good_name_shown(r.out, false);
    ASSERT_FALSE(good.empty()) << r.out;
    const Texts names = rig.files("Wonderswan_");
    EXPECT_EQ(shapes(names, good), "I");
    const std::string incomplete = good.substr(0, good.size() - 4) + "_incomplete.sav";
    const std::regex told("\nStopped while the backup was being renamed: it may be left under " +
                          incomplete + ", " + incomplete.substr(0, incomplete.size() - 4) +
                          "\\.[0-9a-f]{16}\\.sav or " + good + "\\.\n$");
    EXPECT_TRUE(std::regex_search(r.out, told)) << r.out;
}

// A file system image on a loop device, mounted through FUSE on the folder where, with the
// device folder on a tmpfs over its dev/, the tools run. ok() is false, with the reason in why,
// where the machine has no FUSE, no loop devices, no right to mount or not the programs.
class FuseFolder {
   public:
    FuseFolder(const std::string& base, const std::string& kind) : base_(base) {
        const std::string image = base + "/fs.img";
        const bool exfat = kind == "exfat";
        const char* mkfs = exfat ? "mkfs.exfat" : "mkfs.fat";
        const char* daemon = exfat ? "mount.exfat-fuse" : "fusefat";
        if (access("/dev/fuse", R_OK | W_OK) != 0 || access("/dev/loop-control", R_OK) != 0 ||
            geteuid() != 0) {
            why_ = "no FUSE or loop devices, or not root";
            return;
        }
        if (!run(std::string("command -v ") + mkfs + " && command -v " + daemon +
                 " && command -v losetup")) {
            why_ = std::string(mkfs) + ", " + daemon + " or losetup missing";
            return;
        }
        mkdir((base + "/mnt").c_str(), 0755);
        if (!run("truncate -s 8M " + image + " && " + mkfs + " " + image)) {
            why_ = "the image could not be made";
            return;
        }
        FILE* found = popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
        char line[64] = "";
        if (found) {
            if (!std::fgets(line, sizeof line, found)) {
                line[0] = '\0';
            }
            pclose(found);
        }
        loop_ = std::string(line).substr(0, std::strcspn(line, "\n"));
        if (loop_.empty()) {
            why_ = "no free loop device";
            return;
        }
        const std::string mount_command = exfat ? "mount.exfat-fuse " + loop_ + " " + folder()
                                                : "fusefat -o rw+ " + loop_ + " " + folder();
        if (!run(mount_command)) {
            why_ = "the FUSE mount failed";
            return;
        }
        mounted_ = true;
        mkdir((folder() + "/dev").c_str(), 0755);
        devices_ = mount("tmpfs", (folder() + "/dev").c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!devices_) {
            why_ = "no tmpfs for the device folder";
        }
    }
    ~FuseFolder() {
        if (devices_) {
            umount2((folder() + "/dev").c_str(), MNT_DETACH);
        }
        if (mounted_) {
            run("fusermount -u " + folder() + " || umount -l " + folder());
        }
        if (!loop_.empty()) {
            run("losetup -d " + loop_);
        }
    }
    FuseFolder(const FuseFolder&) = delete;
    FuseFolder& operator=(const FuseFolder&) = delete;

    bool ok() const {
        return devices_;
    }
    const std::string& why() const {
        return why_;
    }
    std::string folder() const {
        return base_ + "/mnt";
    }

   private:
    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string base_;
    std::string loop_;
    std::string why_;
    bool mounted_ = false;
    bool devices_ = false;
};

Texts files_in(const std::string& folder, const std::string& prefix) {
    Texts names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class OnFuse : public ::testing::TestWithParam<std::string> {};

// On FUSE exFAT and fusefat a backup ends under its good name alone, and a restore of it keeps
// the cartridge's save under its own good name, as on any other file system.
TEST_P(OnFuse, BackupAndRestoreEndUnderTheirGoodNames) {
    TempDir base;
    FuseFolder fs(base.path(), GetParam());
    if (!fs.ok()) {
        GTEST_SKIP() << GetParam() << ": " << fs.why();
    }
    tbsim::TarsellBox box{tbsim::Options{}};
    box.link(fs.folder() + "/dev/ttyUSB0");
    ToolResult backup = run_tool(backup_tool(), {}, fs.folder(), "\n", 60);
    EXPECT_EQ(backup.status, 0) << backup.out;
    const std::string good = good_name_shown(backup.out, false);
    EXPECT_EQ(files_in(fs.folder(), "Wonderswan_"), Texts{good});
    EXPECT_TRUE(backup.out.size() >= 11 &&
                backup.out.compare(backup.out.size() - 11, 11, "\n\nCompleted") == 0)
        << backup.out;
    ToolResult restore = run_tool(restore_tool(), {good}, fs.folder(), "y\n\n", 60);
    EXPECT_EQ(restore.status, 0) << restore.out;
    const std::string kept = good_name_shown(restore.out, true);
    Texts both{good, kept};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(files_in(fs.folder(), "Wonderswan_"), both);
    const auto content = [&](const std::string& name) {
        std::ifstream in(fs.folder() + "/" + name, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(content(good).size(), 32768u);
    EXPECT_TRUE(content(kept) == content(good)) << kept << " is not the save the cartridge held";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OnFuse, ::testing::Values("exfat", "fusefat"));

}  // namespace
